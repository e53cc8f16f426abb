#include "refusal.hpp"

#include <fmt/format.h>

#include <functional>

namespace devship {

std::string refusal_trace(std::string_view cause, std::string_view app) {
  // Spots that vary with the cause, as a real trace points at the failed check.
  auto line = 100 + std::hash<std::string_view>{}(cause) % 400;
  std::string out(cause);
  if (!out.ends_with('\n')) out += '\n';
  out += fmt::format("/app/{}/hoon:<[{} 5].[{} 47]>\n", app, line, line);
  out += "/sys/vane/gall/hoon:<[1.371 9].[1.371 37]>\n";
  return out;
}

}  // namespace devship
