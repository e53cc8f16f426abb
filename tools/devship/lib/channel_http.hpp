// `/~/channel/{uid}`: PUT/POST runs a list of actions, GET attaches the event
// stream, other methods are refused as the era does.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>

#include "core.hpp"
#include "sessions.hpp"

namespace devship {

// Answers a channel request from a live session (`token`); `lock` holds
// core.m and may be waited on.
void channel_request(Core& core, const httplib::Request& req, httplib::Response& res,
                     const std::string& token, std::unique_lock<std::mutex>& lock);

}  // namespace devship
