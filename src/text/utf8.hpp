// Small UTF-8 helpers for names and texts the program handles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::text::utf8 {

// Decodes the scalar value starting at `pos` and advances `pos` past it.
// Returns nothing (and advances by one byte) on a malformed sequence,
// an overlong form, a surrogate or a value above U+10FFFF.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

bool is_valid(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t cp);

// `text` with every malformed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long
// and does not split a character.
std::string_view cut(std::string_view text, std::size_t max_bytes);

// Any bytes as valid UTF-8, reversibly: each byte of a malformed sequence
// becomes U+10FF80 + (byte - 0x80), and a character already in that range
// (the end of a private-use plane) is written byte by byte the same way.
// Valid text outside that range comes back unchanged.
std::string encode_bytes(std::string_view bytes);
// The inverse of encode_bytes, for valid UTF-8 `text`.
std::string decode_bytes(std::string_view text);
// Whether encode_bytes would change `bytes`.
bool needs_encoding(std::string_view bytes);

}  // namespace tandrel::text::utf8
