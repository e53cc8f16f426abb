// One sync per directory: a lock file in the sync directory's state folder
// (.tandrel/lock), held with flock for as long as this object lives. The
// kernel lets go of it when the process ends, however it ends, so a crash
// never leaves a stale lock behind.
#pragma once

#include <expected>
#include <filesystem>

#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync {

// The lock file is also the sync directory's marker. Nothing makes it again
// while the program runs, so when it is gone the directory was removed,
// replaced or unmounted under the program: nothing may then be deleted on
// the ship, written into the directory or saved there until it is back.
bool holds_marker(Disk& disk, const std::filesystem::path& sync_dir);
// What is told while the marker is gone.
IoError sync_dir_gone(const std::filesystem::path& sync_dir);

class DirLock {
 public:
  // Takes the lock of `sync_dir` (creating .tandrel when missing). Fails
  // with "Another Tandrel is already syncing {dir}" when another process
  // (or another lock in this one) holds it.
  static std::expected<DirLock, IoError> acquire(const std::filesystem::path& sync_dir);

  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  DirLock(int fd, std::filesystem::path dir) : fd_(fd), dir_(std::move(dir)) {}

  int fd_ = -1;
  std::filesystem::path dir_;
};

}  // namespace tandrel::sync
