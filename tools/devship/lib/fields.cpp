/*
 * Readers that turn parsed JSON into plain C++ values and throw Refused, naming the key and the
 * object, when the input doesn't fit. The required readers go through field() for the lookup and
 * then check the type, so a missing key and a wrong type give different messages. The key check,
 * the flag splitter and the clock stand on their own.
 */
#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace devship {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The result refers into `obj`, so it must not outlive it. A non-object `obj` has no keys to find
// and is reported as a missing field.
const Json& field(const Json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Refused(fmt::format("missing field `{}` in {}", key, where));
  return *it;
}

std::uint64_t u64(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A Json built from a signed C++ integer is stored as signed even when it is positive, so 5 may
  // arrive here instead of above. -1 and 3.0 both fall through to the refusal.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  throw Refused(fmt::format("field `{}` in {} must be a non-negative integer", key, where));
}

std::optional<std::uint64_t> optional_u64(const Json& obj, std::string_view key,
                                          std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // Only absence and null are forgiven; a present "7" or -1 still throws.
  return u64(obj, key, where);
}

std::string text(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (!v.is_string()) throw Refused(fmt::format("field `{}` in {} must be a string", key, where));
  return v.get<std::string>();
}

std::string nonempty_text(const Json& obj, std::string_view key, std::string_view where) {
  std::string s = text(obj, key, where);
  if (s.empty()) throw Refused(fmt::format("field `{}` in {} must not be empty", key, where));
  return s;
}

bool boolean(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = field(obj, key, where);
  if (!v.is_boolean()) throw Refused(fmt::format("field `{}` in {} must be a boolean", key, where));
  return v.get<bool>();
}

void only_keys(const Json& obj, std::initializer_list<std::string_view> keys,
               std::string_view where) {
  if (!obj.is_object()) throw Refused(fmt::format("{} must be an object", where));
  for (const auto& [key, value] : obj.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw Refused(fmt::format("unknown key `{}` in {}", key, where));
  }
}

std::optional<std::pair<std::string, std::string>> split_flag(std::string_view flag) {
  auto slash = flag.find('/');
  // Refuses "work", "/work" and "~zod/"; the next check refuses "~zod/work/x".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == flag.size())
    return std::nullopt;
  if (flag.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(flag.substr(0, slash)), std::string(flag.substr(slash + 1))};
}

}  // namespace devship
