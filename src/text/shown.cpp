/*
 * Builds a printable line from arbitrary bytes by decoding one character at a time, escaping what
 * could break the line, and stopping before the first piece that would pass the byte limit.
 */
#include "text/shown.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tandrel::text {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

void escape_into(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (cp < 0x100) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
  }
}

}  // namespace

std::string shown(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto cp = utf8::next(text, pos);
    std::string piece;
    if (!cp) {
      // The decoder moves on by one byte after a malformed sequence, so each bad byte gets its own
      // escape.
      piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
    } else if (*cp == '\\') {
      // Doubled so that a backslash and an "n" in the text stay distinct from an escaped newline.
      piece = "\\\\";
    } else if (is_control(*cp)) {
      escape_into(piece, *cp);
    } else {
      piece.assign(text.substr(start, pos - start));
    }
    // Pieces are added whole, so neither an escape nor a character is split. The marker comes on
    // top of max_bytes.
    if (out.size() + piece.size() > max_bytes) {
      out += "\u2026";
      return out;
    }
    out += piece;
  }
  return out;
}

}  // namespace tandrel::text
