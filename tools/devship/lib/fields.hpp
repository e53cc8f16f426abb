// Reading the agent's JSON input (seed files and actions) field by field.
// Each reader throws Refused with the text the caller sees.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace devship {

using Json = nlohmann::json;

// A refused action or a bad fixture.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `where` names the object in the refusal text ("create-note", "a seeded note").
const Json& field(const Json& obj, std::string_view key, std::string_view where);
std::uint64_t u64(const Json& obj, std::string_view key, std::string_view where);
// Absent or null: none.
std::optional<std::uint64_t> optional_u64(const Json& obj, std::string_view key,
                                          std::string_view where);
std::string text(const Json& obj, std::string_view key, std::string_view where);
std::string nonempty_text(const Json& obj, std::string_view key, std::string_view where);
bool boolean(const Json& obj, std::string_view key, std::string_view where);
// A fixture object may only carry the keys its reader knows: a typo in a seed
// file should fail loudly rather than seed something else.
void only_keys(const Json& obj, std::initializer_list<std::string_view> keys,
               std::string_view where);

// "~zod/work" -> ("~zod", "work"); both parts non-empty, no further "/".
std::optional<std::pair<std::string, std::string>> split_flag(std::string_view flag);

// Wall-clock milliseconds, the agent's timestamps.
std::uint64_t now_ms();

}  // namespace devship
