/*
 * Checks, repairs and cuts UTF-8 text, and carries arbitrary bytes through valid UTF-8 and back.
 * The decoder next() is the one place that judges what is well formed: is_valid, lossy,
 * encode_bytes and decode_bytes walk their input with it, and append() writes characters back out.
 * Since next() advances even on bad input, those loops always end. Nothing is shared between
 * calls.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tandrel::text::utf8 {

// `pos` must be below text.size(), as the lead byte is read unchecked.
std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length, so a longer form than necessary is
    // caught below: C0 80 decodes to 0, under 0x80.
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > text.size()) {
    // Only the lead byte is skipped, so the bytes after it are decoded afresh and a good character
    // among them is not lost.
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII runs are the common case: skip them eight bytes at a time.
    std::uint64_t word = 0;
    if (pos + sizeof word <= text.size()) {
      // memcpy allows the read at any alignment; the mask tests the top bit of each byte, so byte
      // order doesn't matter.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next(text, pos)) return false;
  }
  return true;
}

// `cp` is not checked: a surrogate or too large a value would come out as malformed UTF-8.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each undecodable byte gives its own U+FFFD of three bytes, so the result can outgrow the
// reserved size.
std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = next(text, pos);
    append(out, cp ? *cp : 0xFFFD);
  }
  return out;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out, in range because the text is longer than `max_bytes`.
  // Cutting C3 A9 to one byte finds A9 there, steps back to 0 and returns an empty view.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the split character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// U+10FF80..U+10FFFF stand for the bytes 0x80..0xFF.
constexpr char32_t kByteBase = 0x10FF00;
bool stands_for_byte(char32_t cp) { return cp >= kByteBase + 0x80 && cp <= kByteBase + 0xFF; }

}  // namespace

std::string encode_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    const auto cp = next(bytes, pos);
    if (cp && !stands_for_byte(*cp)) {
      out.append(bytes.substr(start, pos - start));
      continue;
    }
    // One byte after a failed decode, four for a reserved character. A lone E9 becomes U+10FFE9;
    // U+10FF80 becomes four characters, sixteen bytes.
    for (std::size_t i = start; i < pos; ++i) {
      append(out, kByteBase + static_cast<unsigned char>(bytes[i]));
    }
  }
  return out;
}

std::string decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto cp = next(text, pos);
    if (cp && stands_for_byte(*cp)) {
      out += static_cast<char>(*cp - kByteBase);
    } else {
      // Malformed bytes are copied through unchanged.
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool needs_encoding(std::string_view bytes) {
  if (!is_valid(bytes)) return true;
  // Characters of the reserved range all start F4 8F BE or F4 8F BF.
  for (auto at = bytes.find("\xF4\x8F"); at != std::string_view::npos;
       at = bytes.find("\xF4\x8F", at + 1)) {
    // The mask lets BE and BF both match. In valid text F4 only ever leads a character, so a hit
    // cannot straddle two.
    if (at + 2 < bytes.size() && (static_cast<unsigned char>(bytes[at + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

}  // namespace tandrel::text::utf8
