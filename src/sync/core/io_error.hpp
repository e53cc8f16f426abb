// IoError: what a file operation of the sync engine can fail with. An OS
// failure keeps its errno and the path it concerned; data that cannot be
// read or written as JSON/UTF-8 is "invalid data" or "other"; a note file
// past the configured cap is "too large" and is not read.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

namespace tandrel::sync {

struct IoError {
  enum class Kind { Os, InvalidData, Other, TooLarge };

  Kind kind = Kind::Other;
  int code = 0;        // Os: the errno value
  std::string detail;  // Os, TooLarge: the path concerned (may be empty); otherwise the message
  std::uint64_t cap_mib = 0;  // TooLarge: the cap the file is over

  static IoError os(int code, std::string path) { return {Kind::Os, code, std::move(path)}; }
  static IoError invalid_data(std::string message) {
    return {Kind::InvalidData, 0, std::move(message)};
  }
  static IoError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }
  // A note file larger than the cap of `cap_mib` MiB: looked at, not read.
  static IoError too_large(std::string path, std::uint64_t cap_mib) {
    return {Kind::TooLarge, 0, std::move(path), cap_mib};
  }
  // A path a disk built for a sync directory does not reach.
  static IoError outside(const std::string& path) {
    return other("Not below the sync directory: " + path);
  }

  // OS failures by errno, so callers need not compare codes.
  bool is_exists() const { return is_os(EEXIST); }
  bool is_not_found() const { return is_os(ENOENT); }
  bool is_not_empty() const { return is_os(ENOTEMPTY) || is_os(EEXIST); }
  // The file system cannot do the operation (e.g. swap two entries).
  bool is_unsupported() const { return is_os(EINVAL) || is_os(ENOTSUP) || is_os(ENOSYS); }
  bool is_os(int errno_value) const { return kind == Kind::Os && code == errno_value; }
  bool is_too_large() const { return kind == Kind::TooLarge; }

  // "No such file or directory (os error 2): /path" for OS failures, the
  // message alone for the others; "/path is larger than 16 MiB" when too large.
  std::string display() const;
};

}  // namespace tandrel::sync
