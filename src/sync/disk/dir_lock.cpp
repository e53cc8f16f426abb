/*
 * Takes an exclusive flock on a file in the sync directory's state folder and wraps the descriptor
 * in a move-only object. The state folder is made first, then the file is opened through a
 * descriptor of that folder, then locked. Closing the descriptor gives up the lock, so one object
 * at a time may own it.
 */
#include "sync/disk/dir_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/own_names.hpp"
#include "sync/disk/files.hpp"

namespace tandrel::sync {
namespace {

std::filesystem::path lock_file(const std::filesystem::path& sync_dir) {
  return sync_dir / fs::kStateDirName / "lock";
}

}  // namespace

// Any failed look counts as no marker, and so does a link or directory at that path.
bool holds_marker(Disk& disk, const std::filesystem::path& sync_dir) {
  const auto found = disk.status(lock_file(sync_dir));
  return found && found->kind == Entry::Kind::File;
}

IoError sync_dir_gone(const std::filesystem::path& sync_dir) {
  return IoError::other(fmt::format(
      "{} lost its {} folder (removed, replaced or unmounted): nothing is synced until it is back",
      sync_dir.string(), fs::kStateDirName));
}

std::expected<DirLock, IoError> DirLock::acquire(const std::filesystem::path& sync_dir) {
  const auto dir = sync_dir / fs::kStateDirName;
  // Made or found below the sync directory, never through a link: what the
  // program keeps stays inside.
  PosixDisk below(sync_dir);
  if (auto made = below.create_directories(dir); !made) {
    if (const auto there = below.status(dir); there && there->kind == Entry::Kind::Other) {
      return std::unexpected(IoError::other(fmt::format(
          "{} is a symbolic link; remove it or choose another sync directory", dir.string())));
    }
    return std::unexpected(made.error());
  }
  const auto path = lock_file(sync_dir);
  // The lock is the flock, not the file: the file stays between runs. Both
  // opened without following a link, so nothing is made elsewhere.
  const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (parent < 0) return std::unexpected(IoError::os(errno, dir.string()));
  const int fd = ::openat(parent, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Saved at once, as the close that follows may overwrite errno.
  const int code = errno;
  ::close(parent);
  if (fd < 0) return std::unexpected(IoError::os(code, path.string()));
  // LOCK_NB refuses instead of waiting. Each acquire opens the file anew, so a second one in the
  // same process conflicts too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          IoError::other("Another Tandrel is already syncing " + sync_dir.string()));
    }
    return std::unexpected(IoError::os(err, path.string()));
  }
  return DirLock(fd, sync_dir);
}

// The source is left with -1, so its destructor cannot close the descriptor and drop the lock
// moved here.
DirLock::DirLock(DirLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tandrel::sync
