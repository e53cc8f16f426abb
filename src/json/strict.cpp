/*
 * Parses a complete text into a Json tree under tighter rules than the library's own, then reads
 * typed values out of such trees. parse_strict() drives the library's reader through StrictSax,
 * which stops it by returning false and keeps the reason for parse_strict() to turn into a
 * ParseError. The readers after it throw ReadError instead, at the first value that does not fit.
 * Most field readers pair a lookup, require() or optional(), with one of the as_ conversions, so a
 * wrong type is worded alike everywhere.
 */
#include "json/strict.hpp"

#include <fmt/format.h>

#include <set>

namespace tandrel::json {
namespace {

// The library's DOM builder, plus a set of keys per open object so a repeated
// key is refused instead of silently replacing the first, and a bound on
// nesting: the library's writer and comparisons recurse, so a value nested
// tens of thousands deep would overflow the stack wherever it is used.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The false tells the base not to throw on a parse error but to return false, so the fault comes
  // back through sax_parse()'s result.
  explicit StrictSax(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    // Checked before anything is pushed or built, so a refused object leaves no key set behind.
    if (!deeper()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  // Arrays count towards the same depth as objects but push no key set, so keys_.back() is the
  // innermost open object's set whenever a key arrives.
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return Base::key(k);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // The text is copied because the exception belongs to the reader and is not ours to keep after
    // this call.
    error_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    // Exactly kMaxDepth open levels pass; the next opening bracket is refused. Each end_object()
    // or end_array() gives its level back, so siblings do not add up.
    if (++depth_ <= kMaxDepth) return true;
    error_ = fmt::format("nested deeper than {} levels", kMaxDepth);
    return false;
  }

  std::size_t depth_ = 0;
  std::vector<std::set<std::string, std::less<>>> keys_;
  std::optional<std::string> duplicate_;
  std::string error_;
};

[[noreturn]] void invalid_type(const Json& value, std::string_view expected) {
  // Being noreturn lets as_u64() finish with this call and no return value.
  throw ReadError(fmt::format("invalid type: {}, expected {}", type_name(value), expected));
}

}  // namespace

std::expected<Json, ParseError> parse_strict(std::string_view text) {
  // The library's reader takes a NUL byte for the end of the text, so
  // "{}\0junk" would pass; JSON has no place for one anywhere.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        ParseError{ParseError::Kind::Syntax, fmt::format("a NUL byte at offset {}", nul)});
  }
  Json root;
  StrictSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const Json::exception& e) {
    return std::unexpected(ParseError{ParseError::Kind::Syntax, e.what()});
  }
  // Asked before `ok`, because a repeated key stops the reader without a parse error: the branch
  // below would find no text and say only "invalid JSON".
  if (const auto& duplicate = sax.duplicate(); duplicate) {
    return std::unexpected(ParseError{ParseError::Kind::DuplicateKey,
                                      fmt::format("duplicate field `{}`", *duplicate)});
  }
  if (!ok) {
    return std::unexpected(ParseError{
        ParseError::Kind::Syntax, sax.error().empty() ? std::string("invalid JSON") : sax.error()});
  }
  return root;
}

std::string_view type_name(const Json& value) {
  // clang-format off
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
  }
  // clang-format on
}

// The reference points into `object` and lives no longer than it. On a value that is not an object
// find() yields end(), so the complaint is a missing field; expect_object() first gives the type
// message instead.
const Json& require(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) throw ReadError(fmt::format("missing field `{}`", key));
  return *it;
}

// An explicit null counts as absent, so {"k":null} and {} read the same.
const Json* optional(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Parsed non-negative integers are stored as unsigned, while values built in code may be signed,
// so 5 is accepted in either form. A negative one is named in the message. An integer too big for
// 64 bits, such as 18446744073709551616, is parsed as floating point and refused as such.
std::uint64_t as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (value.is_number_integer()) {
    throw ReadError(
        fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  }
  if (value.is_number_float()) {
    throw ReadError(fmt::format("invalid type: floating point `{}`, expected u64", value.dump()));
  }
  invalid_type(value, "u64");
}

std::string as_string(const Json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

bool as_bool(const Json& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

void expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) invalid_type(value, what);
}

void expect_array(const Json& value, std::string_view what) {
  if (!value.is_array()) invalid_type(value, what);
}

std::uint64_t u64_field(const Json& object, std::string_view key) {
  return as_u64(require(object, key));
}

// Only absence or null gives nullopt; a value of the wrong type still throws.
std::optional<std::uint64_t> optional_u64_field(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return as_u64(*v);
  return std::nullopt;
}

std::string string_field(const Json& object, std::string_view key) {
  return as_string(require(object, key));
}

std::optional<std::string> optional_string_field(const Json& object, std::string_view key) {
  if (const Json* v = optional(object, key)) return as_string(*v);
  return std::nullopt;
}

bool bool_field(const Json& object, std::string_view key) { return as_bool(require(object, key)); }

std::vector<std::string> string_array_field(const Json& object, std::string_view key) {
  return read_array(require(object, key), [](const Json& v) { return as_string(v); });
}

// Returns the tag's position in `accepted`, so the caller's handling must follow the order of that
// list. The match is exact, including case.
std::size_t variant_tag(const Json& object, std::string_view key,
                        std::span<const std::string_view> accepted) {
  const std::string tag = string_field(object, key);
  std::size_t index = 0;
  for (auto name : accepted) {
    if (name == tag) return index;
    ++index;
  }
  std::string expected;
  // Two names read "`a` or `b`", three read "one of `a`, `b`, `c`".
  if (accepted.size() == 2) {
    expected = fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
  } else {
    expected = "one of ";
    bool first = true;
    for (auto name : accepted) {
      expected += fmt::format("{}`{}`", first ? "" : ", ", name);
      first = false;
    }
  }
  throw ReadError(fmt::format("unknown variant `{}`, expected {}", tag, expected));
}

}  // namespace tandrel::json
