/*
 * Formats a failure by kind; only OS failures consult errno text.
 */
#include "sync/core/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tandrel::sync {

std::string IoError::display() const {
  if (kind == Kind::TooLarge) return fmt::format("{} is larger than {} MiB", detail, cap_mib);
  if (kind != Kind::Os) return detail;
  std::string text = fmt::format("{} (os error {})", std::strerror(code), code);
  // Without a path the text ends after the code, with no dangling colon.
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return text;
}

}  // namespace tandrel::sync
