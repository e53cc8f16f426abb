/*
 * Walks the text byte by byte as a state machine whose place in the array outlives each feed()
 * call, so a piece may end anywhere, even inside an escape. An element lying wholly in one piece
 * reaches the handler as a view of that piece, uncopied; one that crosses pieces is gathered in
 * pending_ and joined with its tail by emit(). The pieces must come in order, with finish() after
 * the last, since only that call notices a text that stopped early. The first fault is kept and
 * returned from then on.
 */
#include "json/array_stream.hpp"

#include <algorithm>

namespace tandrel::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a value starting with `c` is, in type_name()'s words.
std::string kind_of(char c) {
  switch (c) {
    case '{':
      return "map";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      // Only the first byte is known here, so 1.5 is named an integer too. An empty answer means
      // no JSON value starts this way, which feed() reports as Syntax.
      return (c == '-' || (c >= '0' && c <= '9')) ? "integer" : "";
  }
}

}  // namespace

ArrayStream::ArrayStream(OnElement on_element, std::size_t max_element)
    : on_element_(std::move(on_element)), max_element_(max_element) {}

std::expected<void, ArrayStream::Fault> ArrayStream::fail(Fault::Kind kind, std::string found) {
  at_ = At::Failed;
  pending_.clear();
  // clear() alone would keep the capacity, which may have grown up to max_element_.
  pending_.shrink_to_fit();
  fault_ = Fault{kind, std::move(found)};
  return std::unexpected(fault_);
}

bool ArrayStream::emit(std::string_view tail) {
  ++elements_;
  // The view points into the caller's piece, or below into pending_, so the handler may use it
  // only during the call.
  if (pending_.empty()) return on_element_(tail);
  pending_.append(tail);
  const bool go_on = on_element_(pending_);
  pending_.clear();
  return go_on;
}

std::expected<void, ArrayStream::Fault> ArrayStream::feed(std::string_view s) {
  if (at_ == At::Failed) return std::unexpected(fault_);
  const std::size_t n = s.size();
  std::size_t p = 0;
  // Zero is right for an element carried over from an earlier piece: this piece continues it from
  // its first byte.
  std::size_t start = 0;  // where the current element's text begins in `s`
  // Ends the element at `end` (exclusive); false when the handler stopped.
  const auto element_ends = [&](std::size_t end) {
    at_ = At::CommaOrEnd;
    return emit(s.substr(start, end - start));
  };
  while (p < n) {
    const char c = s[p];
    switch (at_) {
      case At::Start:
        if (is_space(c)) break;
        if (c != '[') {
          const std::string found = kind_of(c);
          return fail(found.empty() ? Fault::Kind::Syntax : Fault::Kind::NotArray, found);
        }
        at_ = At::FirstOrEnd;
        break;
      case At::FirstOrEnd:
      case At::Element:
        if (is_space(c)) break;
        if (c == ']' && at_ == At::FirstOrEnd) {
          at_ = At::Done;
          break;
        }
        // Refuses "[,", and also "[1,]", because a comma leads to Element, where a closing bracket
        // is no longer accepted.
        if (c == ']' || c == ',') return fail(Fault::Kind::Syntax);
        start = p;
        depth_ = (c == '{' || c == '[') ? 1 : 0;
        scalar_ = depth_ == 0 && c != '"';
        if (c == '"') {
          at_ = At::InString;
        } else {
          at_ = At::InValue;
          if (scalar_) continue;  // the scalar's first byte is looked at there
        }
        break;
      case At::InValue:
        if (scalar_) {
          if (is_space(c) || c == ',' || c == ']') {
            if (!element_ends(p)) return fail(Fault::Kind::Stopped);
            continue;  // the delimiter belongs to the array
          }
          break;
        }
        // Strings get their own state so that brackets inside them are not counted. For {"a":[1]}
        // the depth runs 1, 2, 1, 0, and the element ends with the last brace included.
        if (c == '"') {
          at_ = At::InString;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          if (!element_ends(p + 1)) return fail(Fault::Kind::Stopped);
        }
        break;
      case At::InString: {
        // Most of a notes answer is inside strings: skip to what matters.
        while (p < n && s[p] != '"' && s[p] != '\\') ++p;
        // The piece ended within the string: s[p] would lie past its end, and the state carries
        // over to the next piece.
        if (p == n) continue;
        if (s[p] == '\\') {
          at_ = At::Escape;
        } else if (depth_ == 0) {
          if (!element_ends(p + 1)) return fail(Fault::Kind::Stopped);
        } else {
          at_ = At::InValue;
        }
        break;
      }
      case At::Escape:
        at_ = At::InString;
        break;
      case At::CommaOrEnd:
        if (is_space(c)) break;
        if (c == ',') {
          at_ = At::Element;
        } else if (c == ']') {
          at_ = At::Done;
        } else {
          return fail(Fault::Kind::Syntax);
        }
        break;
      case At::Done:
        if (!is_space(c)) return fail(Fault::Kind::Syntax);
        break;
      case At::Failed:
        return std::unexpected(fault_);
    }
    ++p;
  }
  // A number at the end of a piece is kept as well, since only a delimiter ends it: "12" followed
  // by "3," is the element 123.
  if (at_ == At::InValue || at_ == At::InString || at_ == At::Escape) {
    const std::size_t needed = pending_.size() + (n - start);
    if (needed > max_element_) return fail(Fault::Kind::TooLarge);
    // Grown by doubling, but never past the bound: a long element costs its
    // size, not twice it.
    if (needed > pending_.capacity()) {
      pending_.reserve(std::min(std::max(needed, 2 * pending_.capacity()), max_element_));
    }
    pending_.append(s.substr(start));
  }
  return {};
}

std::expected<void, ArrayStream::Fault> ArrayStream::finish() {
  if (at_ == At::Failed) return std::unexpected(fault_);
  // An empty text fails here too, as the state is still Start.
  if (at_ != At::Done) return fail(Fault::Kind::Syntax);
  return {};
}

}  // namespace tandrel::json
