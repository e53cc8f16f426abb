// Strict JSON reading shared by every record the program reads (agent records,
// the configuration file, the sync state): one value and nothing after it,
// duplicate keys refused, required and optional keys, exact unsigned 64-bit
// integers, and fixed error messages such as "missing field `id`".
//
// The field readers throw ReadError; callers at a module boundary turn it into
// their own error value with `read()` below.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::json {

using Json = nlohmann::json;

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParseError {
  enum class Kind { Syntax, DuplicateKey };
  Kind kind = Kind::Syntax;
  std::string message;
};

// How deep arrays and objects may nest in a value parse_strict accepts.
inline constexpr std::size_t kMaxDepth = 256;

// Parses `text` as exactly one JSON value followed only by white space.
// A key given twice in one object fails with "duplicate field `key`"; a
// value nested deeper than kMaxDepth with "nested deeper than 256 levels".
// Syntax errors carry the parser's message with line and column.
std::expected<Json, ParseError> parse_strict(std::string_view text);

// The compact form of a value that leaves the program (the control socket,
// the page): a text that is not valid UTF-8 (a file's name, a ship's header)
// is written with U+FFFD for its bad bytes instead of failing the whole answer.
// Ordered or not: keys keep the order the value has.
template <class AnyJson>
std::string dump_text(const AnyJson& value) {
  return value.dump(-1, ' ', false, AnyJson::error_handler_t::replace);
}

// Short name of a value's JSON type for messages ("string", "null", ...).
std::string_view type_name(const Json& value);

// The value of `key`; throws "missing field `key`" when absent.
const Json& require(const Json& object, std::string_view key);
// The value of `key`, or nullptr when absent or null.
const Json* optional(const Json& object, std::string_view key);

// Value conversions; `what` names the expected shape in messages.
std::uint64_t as_u64(const Json& value);
std::string as_string(const Json& value);
bool as_bool(const Json& value);
void expect_object(const Json& value, std::string_view what);
void expect_array(const Json& value, std::string_view what);

// Field readers: required unless named optional (absent or null mean none).
std::uint64_t u64_field(const Json& object, std::string_view key);
std::optional<std::uint64_t> optional_u64_field(const Json& object, std::string_view key);
std::string string_field(const Json& object, std::string_view key);
std::optional<std::string> optional_string_field(const Json& object, std::string_view key);
bool bool_field(const Json& object, std::string_view key);
std::vector<std::string> string_array_field(const Json& object, std::string_view key);

// The tag of an internally tagged union: `key` must hold one of `accepted`.
// Returns the index into `accepted`; otherwise throws
// "unknown variant `x`, expected one of `a`, `b`, ...".
std::size_t variant_tag(const Json& object, std::string_view key,
                        std::span<const std::string_view> accepted);

// Reads every element of a JSON array with `read_one`.
template <class ReadOne>
auto read_array(const Json& value, ReadOne read_one, std::string_view what = "a sequence") {
  expect_array(value, what);
  std::vector<decltype(read_one(value))> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read_one(element));
  return out;
}

// Runs a reader and turns a ReadError (or a conversion fault of the JSON
// library) into an error message.
template <class Reader>
auto read(Reader reader) -> std::expected<decltype(reader()), std::string> {
  try {
    return reader();
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tandrel::json
