// The room sync/disk: the only way to touch files (this door and its POSIX form,
// crash-safe writes, how the directory compares names, the directory lock, linked
// directories, conflict copies). Includes sync/core only.
// What each room may include: src/layers.txt.
//
// Disk: the one door between the sync engine and the file system of the sync
// directory. Every look, read, write, rename and removal goes through it, so
// tests can put a fault-injecting wrapper in front of the real one.
// Operations never follow a symbolic link in the last component. Failures
// are IoError values naming the path concerned.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/io_error.hpp"

namespace tandrel::sync {

struct Entry {
  enum class Kind { File, Directory, Other };  // Other: symbolic links, devices, ...
  Kind kind = Kind::Other;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // permission bits

  // Whether both name one entry (e.g. two spellings of one name on a
  // case-insensitive file system).
  bool same_as(const Entry& other) const { return device == other.device && inode == other.inode; }
};

struct DirEntry {
  std::string name;
  Entry::Kind kind = Entry::Kind::Other;
};

class Disk {
 public:
  virtual ~Disk() = default;

  // The entry at `path` itself (a symbolic link is not followed).
  virtual std::expected<Entry, IoError> status(const std::filesystem::path& path) = 0;
  // The names in a directory, without "." and "..".
  virtual std::expected<std::vector<DirEntry>, IoError> list(const std::filesystem::path& dir) = 0;
  virtual std::expected<std::string, IoError> read(const std::filesystem::path& path) = 0;

  // The most a note (a Markdown file) read through this disk may hold, in
  // MiB; 0: no bound but memory's. A larger one is only looked at: read()
  // fails as IoError::too_large without reading it. The ship's texts above
  // it are not written either (the writers ask).
  virtual std::uint64_t note_cap_mib() const { return 0; }

  // Creates `path` (exclusively, or truncating when `exclusive` is false) and
  // writes `data`, flushed to disk before returning.
  virtual std::expected<void, IoError> write_new(const std::filesystem::path& path,
                                                 std::string_view data, bool exclusive) = 0;
  virtual std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                                std::uint32_t mode) = 0;
  // Creates a directory and any missing parents (mode 0777 before the umask).
  virtual std::expected<void, IoError> create_directories(const std::filesystem::path& dir) = 0;

  // Renames, replacing whatever is at `to`.
  virtual std::expected<void, IoError> rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) = 0;
  // Renames unless something is at `to`: then fails with EEXIST, changing nothing.
  virtual std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) = 0;
  // Swaps two existing entries in one step. Fails with is_unsupported() where
  // the file system cannot.
  virtual std::expected<void, IoError> exchange(const std::filesystem::path& a,
                                                const std::filesystem::path& b) = 0;

  virtual std::expected<void, IoError> remove_file(const std::filesystem::path& path) = 0;
  // Removes an empty directory only.
  virtual std::expected<void, IoError> remove_directory(const std::filesystem::path& dir) = 0;

  // Flushes a directory's entries (completed renames) to disk.
  virtual std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) = 0;

  // Bulk writing: write_new without the flush, for many files made durable
  // together by one sync_filesystem before anything records them. The
  // defaults, for disks other than the real one, fall back on write_new and
  // on flushing `dir` alone.
  virtual std::expected<void, IoError> write_new_unflushed(const std::filesystem::path& path,
                                                           std::string_view data, bool exclusive) {
    return write_new(path, data, exclusive);
  }
  // Flushes everything written so far on the file system holding `dir`.
  virtual std::expected<void, IoError> sync_filesystem(const std::filesystem::path& dir) {
    return sync_directory(dir);
  }

  // Makes everything done so far through this disk durable, `dir`'s entries
  // included, whatever a wrapper lets wait: for text that exists nowhere
  // else (a conflict copy, a file put back). A disk that flushes as it goes
  // only needs to flush `dir`.
  virtual std::expected<void, IoError> make_durable(const std::filesystem::path& dir) {
    return sync_directory(dir);
  }
};

// The real file system (POSIX calls).
//
// Built for a sync directory (`root`), it reaches only what lies below it:
// each path is resolved from the root's descriptor without following any
// symbolic link below the root (a link there fails with ELOOP), and a path
// that is not below the root fails with IoError::outside(), and one whose
// whole length passes the system's limit with ENAMETOOLONG (nothing else
// could open it). The root's own
// path, and what lies above it, is followed as the operating system does.
// Without a root, paths are used as given.
class PosixDisk final : public Disk {
 public:
  // How paths below the root are resolved: openat2 where the kernel lets
  // it, else a walk one component at a time; `Walk` always walks.
  enum class Resolution { Best, Walk };

  PosixDisk() = default;
  explicit PosixDisk(std::filesystem::path root, Resolution how = Resolution::Best);
  // The same, reading no note file larger than `note_cap_mib` MiB (0: any):
  // such a file is looked at (fstat) and never read past the cap + 1 byte,
  // however it grows meanwhile.
  PosixDisk(std::filesystem::path root, std::uint64_t note_cap_mib,
            Resolution how = Resolution::Best);
  ~PosixDisk() override;
  PosixDisk(const PosixDisk&) = delete;
  PosixDisk& operator=(const PosixDisk&) = delete;

  std::expected<Entry, IoError> status(const std::filesystem::path& path) override;
  std::expected<std::vector<DirEntry>, IoError> list(const std::filesystem::path& dir) override;
  std::expected<std::string, IoError> read(const std::filesystem::path& path) override;
  std::uint64_t note_cap_mib() const override { return note_cap_mib_; }
  std::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view data,
                                         bool exclusive) override;
  std::expected<void, IoError> set_mode(const std::filesystem::path& path,
                                        std::uint32_t mode) override;
  std::expected<void, IoError> create_directories(const std::filesystem::path& dir) override;
  std::expected<void, IoError> rename(const std::filesystem::path& from,
                                      const std::filesystem::path& to) override;
  std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) override;
  std::expected<void, IoError> exchange(const std::filesystem::path& a,
                                        const std::filesystem::path& b) override;
  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override;
  std::expected<void, IoError> remove_directory(const std::filesystem::path& dir) override;
  std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) override;
  std::expected<void, IoError> write_new_unflushed(const std::filesystem::path& path,
                                                   std::string_view data, bool exclusive) override;
  std::expected<void, IoError> sync_filesystem(const std::filesystem::path& dir) override;

  // Where a path is reached from: a directory descriptor (or AT_FDCWD) and
  // a name in it; `below` when the name lies below the root.
  struct Place;

 private:
  std::expected<Place, IoError> place(const std::filesystem::path& path);
  // Opens `path` itself with `flags` (and `mode` when creating).
  std::expected<int, IoError> open_at(const std::filesystem::path& path, int flags,
                                      unsigned mode = 0);
  std::expected<int, IoError> open_dir(const std::filesystem::path& dir, int flags);
  // A descriptor of the root, kept while the root's path still leads to it.
  std::expected<int, IoError> root_fd(const std::filesystem::path& asked);

  std::filesystem::path root_;  // lexically normal; empty: not rooted
  std::uint64_t note_cap_mib_ = 0;
  // Set once the kernel turns down openat2 (too old, or a seccomp filter):
  // then each directory is walked one component at a time.
  std::atomic<bool> walk_only_{false};
  std::mutex root_mutex_;
  int root_fd_ = -1;
  std::uint64_t root_device_ = 0, root_inode_ = 0;
  // Descriptors of roots since replaced: closed with the disk, as an
  // operation on another thread may still use one.
  std::vector<int> retired_;
};

// The process's POSIX disk without a root, for paths outside any sync
// directory. One instance serves everyone.
Disk& posix_disk();

}  // namespace tandrel::sync
