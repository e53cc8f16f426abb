// The fault switches from outside the process: `POST /~/devship/{switch}`
// on the ship's own port, for loopback callers, when the ship runs with
// `control` on. No session is needed; a done switch answers 204.
#pragma once

#include <httplib.h>

#include <string_view>

#include "core.hpp"

namespace devship {

inline constexpr std::string_view kControlPrefix = "/~/devship/";

// Answers a request under kControlPrefix. Called with core.m held.
void control_request(Core& core, const httplib::Request& req, httplib::Response& res);

}  // namespace devship
