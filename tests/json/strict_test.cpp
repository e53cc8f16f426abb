/*
 * Checks that parse_strict takes one JSON value with white space around it, and refuses empty,
 * cut-off, malformed or trailing text and keys repeated within one object, with an error that has
 * a kind and a message.
 */
#include "json/strict.hpp"

#include <gtest/gtest.h>

namespace tandrel::json {
namespace {

TEST(ParseStrict, AcceptsOneValueWithTrailingWhiteSpace) {
  auto v = parse_strict(" {\"a\": [1, {\"b\": 2}]} \n\t\r ");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)["a"][1]["b"], 2);
}

TEST(ParseStrict, RefusesWhatIsNotExactlyOneValue) {
  const std::vector<std::string> bad = {
      "", "{} {}", "{} x", "{", "{\"a\":1,}", "\"\xff\"", "nul",
  };
  for (const auto& text : bad) {
    auto v = parse_strict(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind, ParseError::Kind::Syntax) << text;
  }
  EXPECT_NE(parse_strict("{} x").error().message.find("line 1, column"), std::string::npos);
}

TEST(ParseStrict, RepeatedKeysAreRefusedAtAnyDepthButNotAcrossObjects) {
  // The repeat sits one object down, so a check of the outermost keys alone would miss it.
  EXPECT_EQ(parse_strict(R"({"a":{"b":1,"b":2}})").error().message, "duplicate field `b`");
  EXPECT_TRUE(parse_strict(R"([{"b":1},{"b":2}])"));
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1},"c":{"b":1}})"));
}

}  // namespace
}  // namespace tandrel::json
