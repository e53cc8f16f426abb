/*
 * Checks a reader that takes the text of a JSON array in pieces and hands the raw text of each
 * element to a callback. One helper drives a stream from first piece to finish and records the
 * outcome, so a table of texts can be run at several piece sizes and must give the same record
 * each time. The other tests hold a stream themselves to look at it part-way: an element that
 * outgrows its bound, and a callback that asks to stop. Feeding reports faults as they are met,
 * while finishing is what catches a text that ended too early.
 */
#include "json/array_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::json {
namespace {

// The elements delivered before a fault are kept beside it, so both can be checked. No fault means
// the text was a complete array.
struct Split {
  std::vector<std::string> elements;
  std::optional<ArrayStream::Fault::Kind> fault;
  std::string found;
};

// Feeds `text` in pieces of `piece` bytes (0: whole), then finishes.
Split split(std::string_view text, std::size_t piece) {
  Split out;
  ArrayStream stream([&](std::string_view element) {
    // Copied at once, so the record does not depend on how long the viewed text stays valid.
    out.elements.emplace_back(element);
    return true;
  });
  // The lower limit of 1 keeps the step from being zero for an empty text. For the five bytes of
  // [1,2], piece 0 gives one feed of 5, and piece 2 gives feeds of 2, 2 and 1, substr clipping the
  // last.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(text.size(), 1) : piece;
  // A default std::expected holds success, which lets the loop start and lets an empty text go
  // straight to finish().
  std::expected<void, ArrayStream::Fault> result;
  for (std::size_t at = 0; at < text.size() && result; at += step) {
    result = stream.feed(text.substr(at, step));
  }
  // Skipped after a failed feed, so that the first fault is the one recorded.
  if (result) result = stream.finish();
  if (!result) {
    out.fault = result.error().kind;
    out.found = result.error().found;
  }
  return out;
}

// Every element's text comes out whole however the text is cut, escapes and
// brackets inside strings included.
TEST(ArrayStream, ElementsComeOutWholeWhereverTheTextIsCut) {
  using Kind = ArrayStream::Fault::Kind;
  struct Case {
    std::string text;
    std::vector<std::string> elements;
    std::optional<Kind> fault = std::nullopt;
    std::string found = {};
  };
  // Elements are handed over as they complete, so a bad text can still deliver some: [1,] gives 1
  // and then the fault.
  const std::vector<Case> cases = {
      {"[]", {}},
      {" \n[ ]\n ", {}},
      {R"([{"a":1}])", {R"({"a":1})"}},
      {R"([ {"a":"x]}\"{["} , {"b":[1,{"c":[]}]} ])",
       {R"({"a":"x]}\"{["})", R"({"b":[1,{"c":[]}]})"}},
      {R"(["s\\",12,-3.5e2,true,null,[1,[2]]])",
       {R"("s\\")", "12", "-3.5e2", "true", "null", "[1,[2]]"}},
      {"[\"\xc3\xa9\\u00e9\"]", {"\"\xc3\xa9\\u00e9\""}},
      // Faults of the framing; an element's own faults are the reader's.
      {"", {}, Kind::Syntax},
      {R"({"notes":[]})", {}, Kind::NotArray, "map"},
      {R"("[1]")", {}, Kind::NotArray, "string"},
      {"null", {}, Kind::NotArray, "null"},
      {"<html>", {}, Kind::Syntax},
      {R"([{"a":1})", {R"({"a":1})"}, Kind::Syntax},  // cut off
      {R"([{"a":"1)", {}, Kind::Syntax},
      {"[1,]", {"1"}, Kind::Syntax},
      {"[,1]", {}, Kind::Syntax},
      {"[1 2]", {"1"}, Kind::Syntax},
      {"[1] x", {"1"}, Kind::Syntax},
      {"[1][2]", {"1"}, Kind::Syntax},
  };
  for (const auto& c : cases) {
    // Size 1 cuts between all bytes, so also inside the two-byte character and the escapes; 0 is
    // the uncut text to compare with.
    for (std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      const Split got = split(c.text, piece);
      EXPECT_EQ(got.elements, c.elements) << c.text << " in pieces of " << piece;
      EXPECT_EQ(got.fault, c.fault) << c.text << " in pieces of " << piece;
      EXPECT_EQ(got.found, c.found) << c.text << " in pieces of " << piece;
    }
  }
}

TEST(ArrayStream, AnElementPastTheBoundFailsAndIsNotKept) {
  std::vector<std::string> seen;
  ArrayStream stream(
      [&](std::string_view element) {
        seen.emplace_back(element);
        return true;
      },
      /*max_element=*/64);
  ASSERT_TRUE(stream.feed(R"(["small",)"));
  // A string that never ends, a piece at a time.
  ASSERT_TRUE(stream.feed(R"({"bodyMd":")"));
  std::expected<void, ArrayStream::Fault> fed;
  int pieces = 0;
  // The opening is 11 bytes and each piece adds 16: 27, 43, 59, then 75, which passes 64 on the
  // fourth, with three pieces counted. The limit of 100 ends the loop if the bound never takes
  // effect, and the assertion after it then fails.
  while ((fed = stream.feed(std::string(16, 'x'))) && ++pieces < 100) {
  }
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind, ArrayStream::Fault::Kind::TooLarge);
  EXPECT_LT(pieces, 5) << "it stops as the bound is passed";
  EXPECT_EQ(seen, std::vector<std::string>{R"("small")"});
  EXPECT_FALSE(stream.feed("\"}]")) << "a fault is final";
  // An element within the bound is whole however it is cut.
  ArrayStream fits([&](std::string_view) { return true; }, 64);
  const std::string element = R"({"a":")" + std::string(50, 'y') + R"("})";
  ASSERT_EQ(element.size(), 58u);
  // The brackets belong to the array, not to the element, and each feed sees a single byte.
  for (char c : "[" + element + "]") ASSERT_TRUE(fits.feed(std::string_view(&c, 1)));
  EXPECT_TRUE(fits.finish());
}

TEST(ArrayStream, AHandlerThatStopsEndsTheStream) {
  int seen = 0;
  // Returns true for the first element and false for the second, so 3 is never handed over
  // although it came in the same piece.
  ArrayStream stream([&](std::string_view) { return ++seen < 2; });
  auto fed = stream.feed("[1,2,3]");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind, ArrayStream::Fault::Kind::Stopped);
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(stream.feed("]")) << "a stopped stream stays stopped";
  EXPECT_FALSE(stream.finish());
}

}  // namespace
}  // namespace tandrel::json
