// Splits one JSON array that arrives in pieces (an HTTP body as it streams
// in) into the texts of its elements, so each can be read strictly on its
// own and dropped: a large answer is never held whole, nor as one tree.
//
// Only the array's framing is checked here (the opening bracket, commas,
// the closing bracket, nothing after it); each element's own text is the
// caller's to parse, and a fault inside one shows there.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace tandrel::json {

class ArrayStream {
 public:
  // Sees each element's complete text, in order; returns false to stop
  // (feed() then fails with Stopped).
  using OnElement = std::function<bool(std::string_view element)>;

  struct Fault {
    enum class Kind {
      NotArray,  // the value is not an array; `found` names what it is
      Syntax,    // broken framing, or the text ended inside the array
      Stopped,   // the element handler asked to stop
      TooLarge,  // one element passed the bound: nothing more of it is kept
    };
    Kind kind = Kind::Syntax;
    std::string found;  // for NotArray: "map", "string", ... as type_name()
  };

  // One note of a large notebook is a few kilobytes; one that never ends
  // must not take all memory.
  static constexpr std::size_t kDefaultMaxElement = std::size_t{64} << 20;

  explicit ArrayStream(OnElement on_element, std::size_t max_element = kDefaultMaxElement);

  // Takes the next piece of the text. After a fault every call fails again.
  std::expected<void, Fault> feed(std::string_view chunk);
  // The text is complete: the array must have been closed.
  std::expected<void, Fault> finish();

  std::size_t elements() const { return elements_; }
  std::size_t max_element() const { return max_element_; }

 private:
  enum class At { Start, FirstOrEnd, Element, CommaOrEnd, InValue, InString, Escape, Done, Failed };

  std::expected<void, Fault> fail(Fault::Kind kind, std::string found = {});
  // Ends the element held in `pending_` plus `tail`.
  bool emit(std::string_view tail);

  OnElement on_element_;
  std::size_t max_element_;
  At at_ = At::Start;
  int depth_ = 0;        // brackets open inside the current element
  bool scalar_ = false;  // the element is a bare number or literal
  std::string pending_;  // the current element's text from earlier pieces
  std::size_t elements_ = 0;
  Fault fault_;
};

}  // namespace tandrel::json
