/*
 * Reads whole files and puts new content in place so that a crash leaves either the old file or
 * the new one under the target name. A write goes through StagedFile: stage() fills and flushes a
 * temporary file, then replace() or place_new() renames it and flushes the directory so the rename
 * itself survives. The placed_ flag decides whether the destructor still has a temporary file to
 * remove. System call failures come back as IoError values built from errno.
 */
#include "sync/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "text/utf8.hpp"

namespace tandrel::sync::files {
namespace {

// The default argument reads errno at the call, before the caller's Fd or StagedFile destructors
// run and could overwrite it.
IoError os_error(const stdfs::path& path, int code = errno) {
  return IoError::os(code, path.string());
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
    // Cleared even when close fails, so the destructor cannot close a number that another thread
    // may have been given since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  std::random_device rd;
  // Two 32-bit draws fill the high and low halves: draws of 1 and 2 give 0000000100000002.
  const std::uint64_t value = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{:016x}", value);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool exists(const stdfs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::string, IoError> read_bytes(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(path));
  std::string out;
  struct stat st;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(path));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, IoError> read_text(const stdfs::path& path) {
  auto bytes = read_bytes(path);
  if (bytes && !text::utf8::is_valid(*bytes)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::expected<void, IoError> create_directories(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // Judged by the error code, because the call also returns false when the directory already
  // exists.
  if (ec) return std::unexpected(IoError::os(ec.value(), dir.string()));
  return {};
}

std::expected<void, IoError> sync_directory(const stdfs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(dir));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(dir));
  return {};
}

std::expected<void, IoError> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean the flag or the call is not supported here; anything else, EEXIST
  // included, is final.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(to));
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return std::unexpected(os_error(to));
#endif
  // A file system without an exclusive rename: check, then rename.
  if (files::exists(to)) return std::unexpected(IoError::os(EEXIST, to.string()));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(to));
  return {};
}

std::expected<StagedFile, IoError> StagedFile::stage(const stdfs::path& dir, std::string_view data,
                                                     std::string_view temp_name) {
  stdfs::path temp;
  int raw = -1;
  if (!temp_name.empty()) {
    temp = dir / temp_name;
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } else {
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
      temp = dir / fmt::format("{}{}", kTempPrefix, random_suffix());
      // O_EXCL makes a name already taken fail with EEXIST, which draws another suffix, up to 16
      // tries; other errors end the loop at once.
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (raw < 0 && errno != EEXIST) break;
    }
  }
  if (raw < 0) return std::unexpected(os_error(temp));
  // Owns the file before the first byte is written, so a failed write, flush or close removes it
  // on return.
  StagedFile staged(temp);
  Fd fd(raw);
  if (!write_all(fd.get(), data) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    return std::unexpected(os_error(temp));
  }
  return staged;
}

std::expected<void, IoError> StagedFile::replace(const stdfs::path& target) {
  struct stat st;
  // The rename brings the temporary file's own mode along, so the target's is copied first:
  // 0100640 masked with 07777 gives 0640.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::chmod(temp_.c_str(), st.st_mode & 07777);
  }
  if (::rename(temp_.c_str(), target.c_str()) != 0) return std::unexpected(os_error(target));
  // Set before the directory flush: an error from that flush means the target has already been
  // replaced.
  placed_ = true;
  return sync_directory(target.parent_path());
}

std::expected<void, IoError> StagedFile::place_new(const stdfs::path& target) {
  if (auto renamed = rename_no_replace(temp_, target); !renamed) return renamed;
  placed_ = true;
  return sync_directory(target.parent_path());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), placed_(other.placed_) {
  // The moved-from object must not unlink the file its successor now owns.
  other.placed_ = true;
}

StagedFile::~StagedFile() {
  if (!placed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, IoError> write_atomic(const stdfs::path& target, std::string_view data) {
  auto staged = StagedFile::stage(target.parent_path(), data);
  if (!staged) return std::unexpected(staged.error());
  return staged->replace(target);
}

}  // namespace tandrel::sync::files
