#include "devship/pace.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

namespace devship {
namespace {

// "40ms" or "200us" (a bare "0" too); none when it is anything else.
std::optional<std::chrono::microseconds> duration(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  std::string_view unit(end, text.data() + text.size() - end);
  // An hour of cost per action is already absurd; the cap keeps the sums far from overflow.
  constexpr std::uint64_t kMaxUs = 3'600'000'000;
  std::uint64_t us = 0;
  if (unit == "ms" && n <= kMaxUs / 1000)
    us = n * 1000;
  else if (unit == "us" && n <= kMaxUs)
    us = n;
  else if (unit.empty() && n == 0)
    us = 0;
  else
    return std::nullopt;
  return std::chrono::microseconds(us);
}

std::string show(std::chrono::microseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}ms", d.count() / 1000);
  return fmt::format("{}us", d.count());
}

}  // namespace

std::expected<Pace, std::string> parse_pace(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(fmt::format(
        "bad pace \"{}\": want ACTION[,PERKB/kb] such as 40ms or 40ms,200us/kb (units ms, us)",
        text));
  };
  if (text == "off") return Pace{};
  auto comma = text.find(',');
  auto action = duration(text.substr(0, comma));
  if (!action) return bad();
  Pace pace{*action, {}};
  if (comma != std::string_view::npos) {
    auto rest = text.substr(comma + 1);
    if (!rest.ends_with("/kb")) return bad();
    auto per_kb = duration(rest.substr(0, rest.size() - 3));
    if (!per_kb) return bad();
    pace.per_kb = *per_kb;
  }
  return pace;
}

std::string describe(const Pace& pace) {
  if (!pace.on()) return "perfect ship";
  return fmt::format("paced ship ({} an action, {}/KB)", show(pace.per_action), show(pace.per_kb));
}

std::chrono::microseconds cost(const Pace& pace, std::size_t actions, std::size_t bytes) {
  // Bytes are charged pro rata, so a 100-byte poke still costs a little.
  auto per_kb = static_cast<long double>(pace.per_kb.count()) * bytes / 1024;
  return pace.per_action * static_cast<long>(actions) +
         std::chrono::microseconds(static_cast<long>(per_kb));
}

}  // namespace devship
