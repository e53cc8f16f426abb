// IoError: what a file operation of the sync engine can fail with. An OS
// failure keeps its errno and the path it concerned; data that cannot be
// read or written as JSON/UTF-8 is "invalid data" or "other".
#pragma once

#include <string>

namespace tandrel::sync {

struct IoError {
  enum class Kind { Os, InvalidData, Other };

  Kind kind = Kind::Other;
  int code = 0;        // Os: the errno value
  std::string detail;  // Os: the path concerned (may be empty); otherwise the message

  static IoError os(int code, std::string path) { return {Kind::Os, code, std::move(path)}; }
  static IoError invalid_data(std::string message) {
    return {Kind::InvalidData, 0, std::move(message)};
  }
  static IoError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }

  // "No such file or directory (os error 2): /path" for OS failures, the
  // message alone for the others.
  std::string display() const;
};

}  // namespace tandrel::sync
