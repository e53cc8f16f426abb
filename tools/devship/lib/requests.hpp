// Every HTTP request to the ship: the response delay, the session rules
// (which run before any route), canned overrides, then the route itself.
#pragma once

#include <httplib.h>

#include "core.hpp"

namespace devship {

void handle_request(Core& core, const httplib::Request& req, httplib::Response& res);

}  // namespace devship
