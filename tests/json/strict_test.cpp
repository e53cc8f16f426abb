/*
 * Checks the strict JSON reader and the text writer that goes with it. The reader must give back
 * exactly one value or an error with a kind and a message, and it also refuses repeated keys
 * within an object and nesting beyond a fixed depth. The writer must produce text even from
 * strings that are not valid UTF-8. The tests share no state and can run in any order.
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
  // The texts with a NUL inside need an explicit length, as a plain literal would end at it. The
  // one with "held" is 13 bytes of valid JSON, a NUL and 2 more, 16 in all; cut at the NUL it
  // would be accepted.
  const std::vector<std::string> bad = {
      "",
      "{} {}",
      "{} x",
      "{",
      "{\"a\":1,}",
      "\"\xff\"",
      "nul",
      std::string("{}\0", 3),
      std::string("{\"held\":null}\0{}", 16),
      std::string("\"a\0b\"", 5),
  };
  for (const auto& text : bad) {
    auto v = parse_strict(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind, ParseError::Kind::Syntax) << text;
  }
  EXPECT_NE(parse_strict("{} x").error().message.find("line 1, column"), std::string::npos);
}

TEST(ParseStrict, RepeatedKeysAreRefusedAtAnyDepthButNotAcrossObjects) {
  EXPECT_EQ(parse_strict(R"({"a":{"b":1,"b":2}})").error().message, "duplicate field `b`");
  EXPECT_TRUE(parse_strict(R"([{"b":1},{"b":2}])"));
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1},"c":{"b":1}})"));
}

TEST(DumpText, BadBytesBecomeReplacementCharactersAndKeysKeepTheirOrder) {
  // The byte e9 starts a three-byte sequence in UTF-8, but a full stop follows, so it is invalid
  // and one replacement character takes its place.
  const Json plain = {{"name", "caf\xe9.md"}};
  EXPECT_THROW((void)plain.dump(), Json::exception) << "the library's own writer refuses it";
  EXPECT_EQ(dump_text(plain), "{\"name\":\"caf\uFFFD.md\"}");
  nlohmann::ordered_json ordered;
  // Inserted before "a", so a writer that sorted the keys would show.
  ordered["z"] = 1;
  ordered["a"] = "ok \u00e9";
  EXPECT_EQ(dump_text(ordered), "{\"z\":1,\"a\":\"ok \u00e9\"}");
}

TEST(ParseStrict, NestingIsBoundedWhateverTheShape) {
  // Wraps a 1 in the given brackets: depth 2 with square ones gives [[1]].
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_strict(nested(kMaxDepth, "[", "]")));
  EXPECT_TRUE(parse_strict(nested(kMaxDepth, "{\"a\":", "}")));
  // Deep enough to overflow the stack of anything that recurses over it.
  for (const std::size_t depth : {kMaxDepth + 1, std::size_t{65'000}}) {
    // The second shape opens an object and an array each time, so it is twice as deep as the
    // count: 257 repeats are 514 levels.
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":[", "]}"}}) {
      const auto v = parse_strict(nested(depth, open, close));
      ASSERT_FALSE(v) << depth << open;
      EXPECT_EQ(v.error().message, "nested deeper than 256 levels");
    }
  }
  // Siblings do not add up: depth is how far in, not how many.
  std::string wide = "[";
  // The text never goes deeper than three levels, yet opens 2001 arrays; a count that did not go
  // down at each closing bracket would refuse it.
  for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + "[[1]]";
  EXPECT_TRUE(parse_strict(wide + "]"));
}

}  // namespace
}  // namespace tandrel::json
