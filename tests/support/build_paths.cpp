/*
 * Turns two macros from this file's compile line into strings, each built once on first call.
 */
#include "support/build_paths.hpp"

namespace tandrel::testing {

const std::string& source_dir() {
  static const std::string dir = TANDREL_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = TANDREL_BINARY_DIR;
  return dir;
}

}  // namespace tandrel::testing
