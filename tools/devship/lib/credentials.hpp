// The session token a request carries, read as strictly as the ship reads it.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "devship/ship.hpp"

namespace devship {

// From an `Authorization: Bearer 0v…` header (newer ships, where it wins over
// cookies) or the `cookie_name` cookie; only a well-formed @uv counts.
std::optional<std::string> request_token(const httplib::Request& req, Era era,
                                         std::string_view cookie_name);

}  // namespace devship
