/*
 * Words the gap between two times given in seconds, cutting off the remainder: 7199 gives "1 h".
 */
#include "text/span.hpp"

#include <fmt/format.h>

namespace tandrel::text {

std::string span(std::uint64_t then, std::uint64_t now) {
  // Clamped because the unsigned subtraction would wrap to a huge span.
  const std::uint64_t s = now > then ? now - then : 0;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  if (s < 86400) return fmt::format("{} h", s / 3600);
  return fmt::format("{} days", s / 86400);
}

}  // namespace tandrel::text
