/*
 * Implements the Disk operations with POSIX calls, turning a failed call's errno into an IoError
 * that carries a path. File data becomes durable in one of two ways: write_new flushes the file
 * before closing it, while write_new_unflushed leaves that to a later sync_filesystem, which can
 * serve a whole batch. The renames do not flush either, so a caller that needs one to survive a
 * crash follows it with sync_directory. Callers share the single instance that posix_disk returns.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sync/disk.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

// The default argument reads errno at the call, so nothing that can change errno may run between
// the failing call and this one. In a return statement it is read before a local Fd closes.
std::unexpected<IoError> os_error(const stdfs::path& path, int code = errno) {
  return std::unexpected(IoError::os(code, path.string()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so a failing close (e.g. delayed write error) is seen.
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a file that another thread has opened since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data: of 10 bytes, a return of 4 leaves 6 for the next
    // round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// fsync, or on macOS the flush that reaches the medium (plain fsync there
// stops at the drive's cache).
int flush(int fd) {
#if defined(__APPLE__)
  // A file system that refuses F_FULLFSYNC still gets the plain fsync below.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

Entry::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Entry::Kind::File;
  if (S_ISDIR(mode)) return Entry::Kind::Directory;
  return Entry::Kind::Other;
}

}  // namespace

std::expected<Entry, IoError> PosixDisk::status(const stdfs::path& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so even a dangling one is found, and kind_of reports it
  // as Other.
  if (::lstat(path.c_str(), &st) != 0) return os_error(path);
  return Entry{.kind = kind_of(st.st_mode),
               .device = static_cast<std::uint64_t>(st.st_dev),
               .inode = static_cast<std::uint64_t>(st.st_ino),
               .mode = static_cast<std::uint32_t>(st.st_mode & 07777)};
}

std::expected<std::vector<DirEntry>, IoError> PosixDisk::list(const stdfs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return os_error(dir);
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(handle)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    auto kind = Entry::Kind::Other;
    if (e->d_type == DT_REG) kind = Entry::Kind::File;
    if (e->d_type == DT_DIR) kind = Entry::Kind::Directory;
    if (e->d_type == DT_UNKNOWN) {
      if (auto st = status(dir / name)) kind = st->kind;
    }
    out.push_back(DirEntry{std::string(name), kind});
  }
  const int code = errno;
  ::closedir(handle);
  if (code != 0) return os_error(dir, code);
  return out;
}

std::expected<std::string, IoError> PosixDisk::read(const stdfs::path& path) {
  // O_NOFOLLOW makes a symbolic link as the last component an error, so no text is read through it
  // from elsewhere.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return os_error(path);
  std::string out;
  struct stat st;
  // The size is only a hint for the buffer; the loop goes on until read returns 0, so a file that
  // grows meanwhile is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, IoError> PosixDisk::write_new(const stdfs::path& path, std::string_view data,
                                                  bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return os_error(path);
  // The chain stops at the first failure, so errno belongs to the step that failed. The file then
  // stays on disk, perhaps half written.
  if (!write_all(fd.get(), data) || flush(fd.get()) != 0 || fd.close() != 0) {
    return os_error(path);
  }
  return {};
}

std::expected<void, IoError> PosixDisk::set_mode(const stdfs::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_error(path);
  return {};
}

std::expected<void, IoError> PosixDisk::create_directories(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::os(ec.value(), dir.string()));
  return {};
}

std::expected<void, IoError> PosixDisk::rename(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(to);
  return {};
}

std::expected<void, IoError> PosixDisk::rename_no_replace(const stdfs::path& from,
                                                          const stdfs::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two can mean that the flag or the call is not supported, which leads to the fallback;
  // other errors, such as EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS) return os_error(to);
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return os_error(to);
#endif
  // A file system without an exclusive rename: check, then rename.
  if (status(to)) return os_error(to, EEXIST);
  return rename(from, to);
}

std::expected<void, IoError> PosixDisk::exchange(const stdfs::path& a, const stdfs::path& b) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // Lack of support is reported as EINVAL on each platform, so a caller has one code to test
  // before falling back to a plain rename.
  if (errno == ENOSYS) return os_error(b, EINVAL);
  return os_error(b);
#elif defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return {};
  return os_error(b, errno == ENOTSUP ? EINVAL : errno);
#else
  return os_error(b, EINVAL);
#endif
}

std::expected<void, IoError> PosixDisk::remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0) return os_error(path);
  return {};
}

std::expected<void, IoError> PosixDisk::remove_directory(const stdfs::path& dir) {
  // rmdir refuses a directory that still has entries, so a file saved there meanwhile is not lost.
  if (::rmdir(dir.c_str()) != 0) return os_error(dir);
  return {};
}

std::expected<void, IoError> PosixDisk::sync_directory(const stdfs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(dir);
  if (flush(fd.get()) != 0) return os_error(dir);
  return {};
}

std::expected<void, IoError> PosixDisk::write_new_unflushed(const stdfs::path& path,
                                                            std::string_view data, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return os_error(path);
  if (!write_all(fd.get(), data) || fd.close() != 0) return os_error(path);
  return {};
}

std::expected<void, IoError> PosixDisk::sync_filesystem(const stdfs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(dir);
#if defined(__linux__)
  // Covers the whole file system that holds dir, not just the files below it.
  if (::syncfs(fd.get()) != 0) return os_error(dir);
#else
  // No per-file-system flush here: flush everything, then the medium's cache.
  ::sync();
  if (flush(fd.get()) != 0) return os_error(dir);
#endif
  return {};
}

Disk& posix_disk() {
  // Built on the first call, which C++ guarantees happens once even with several threads.
  static PosixDisk disk;
  return disk;
}

}  // namespace tandrel::sync
