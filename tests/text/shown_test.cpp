/*
 * Checks that shown() turns arbitrary bytes into valid, printable one-line text and cuts it at a
 * byte bound without splitting a character or an escape.
 */
#include "text/shown.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace tandrel::text {
namespace {

TEST(Shown, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Plan.md", "Plan.md"},
      {"caf\u00e9 \u2014 \U0001F600", "caf\u00e9 \u2014 \U0001F600"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\x7f\u0085", "\\x7f\\x85"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xff\xc3 bytes", "bad \\xff\\xc3 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8::is_valid(shown(c.in))) << c.in;
  }
}

TEST(Shown, CutsLongTextOnACharacterBoundary) {
  EXPECT_EQ(shown(std::string(400, 'a'), 10), std::string(10, 'a') + "\u2026");
  // Nine bytes plus the two of é make 11, over the bound of 10; the ellipsis is not counted.
  EXPECT_EQ(shown("aaaaaaaaa\u00e9", 10), "aaaaaaaaa\u2026");  // é would pass the bound
  EXPECT_EQ(shown("aaaaaaaa\n", 9), "aaaaaaaa\u2026");         // so would the escape
  EXPECT_EQ(shown(std::string(10, 'a'), 10), std::string(10, 'a'));
  // Escaped in full this would be 4 MiB, four bytes for each input byte; the default bound applies
  // to the output.
  const std::string huge(1 << 20, '\x01');
  EXPECT_LE(shown(huge).size(), 300 + std::string("\u2026").size());
}

}  // namespace
}  // namespace tandrel::text
