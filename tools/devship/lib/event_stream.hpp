// A channel's event stream (the GET): replay of the queue, new events as they
// come, heartbeats, and the stream faults (cut, drop after N, stall).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "core.hpp"

namespace devship {

// Attaches a stream to `ch` for the session `token` and answers with it.
// Called with core.m held; the stream itself runs on the response's worker.
void open_stream(Core& core, const httplib::Request& req, httplib::Response& res,
                 std::shared_ptr<Channel> ch, const std::string& token);

}  // namespace devship
