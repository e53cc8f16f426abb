// Urbit-style names and tokens: @p ship names and @uv session tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devship {

// True for a ship name in @p syntax without the leading `~` ("zod",
// "sampel-palnet", comet-length names with "--").
bool is_patp(std::string_view name);

// A random comet-length @p with the leading `~`, as guests are named.
std::string random_guest_name();

// A random 128-bit session token rendered as @uv ("0v3.j2062.1prp1...").
std::string random_token();

// True when `text` is a well-formed @uv ("0v" followed by dot-grouped base-32).
bool is_uv(std::string_view text);

}  // namespace devship
