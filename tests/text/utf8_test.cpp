#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::text::utf8 {
namespace {

// The ASCII fast path reads eight bytes at a time: every sequence is tried at
// every offset of such a word, and at the very end of the text.
TEST(Utf8, IsValidAtEveryOffset) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\u00e9", true},        {"\u20ac", true},
      {"\U0001F600", true},    {"\x80", false},
      {"\xC0\x80", false},     {"\xE2\x82", false},
      {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before < 17; ++before) {
      for (const std::string after : {"", "abc", "abcdefghijklmnop"}) {
        const std::string text = std::string(before, 'x') + c.bytes + after;
        EXPECT_EQ(is_valid(text), c.valid) << before << " " << after.size() << " " << c.bytes;
      }
    }
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid(std::string(1000, 'a')));
}

}  // namespace
}  // namespace tandrel::text::utf8
