// A channel's event stream read to its end on its own, for tests that need
// the ship's answers and events without the live sync's reconnects.
#pragma once

#include <expected>
#include <stop_token>

#include "runtime/queue.hpp"
#include "urbit/channel.hpp"
#include "urbit/sse.hpp"

namespace tandrel::testing {

// Reads the event stream of `channel` until it ends, the receiver of
// `events` goes away, or `stop` fires; a "quit" does not end it, a stream
// failure sends Disconnected first. Fails only when the stream request
// cannot be prepared (SseSetup).
inline std::expected<void, urbit::ChannelError> start_sse(urbit::EyreChannel channel,
                                                          runtime::Sender<urbit::SseMessage> events,
                                                          std::stop_token stop) {
  if (auto checked = urbit::check_sse_url(channel.url()); !checked) {
    return std::unexpected(urbit::ChannelError::sse_setup(checked.error()));
  }
  const urbit::StreamEnd end = channel.read_stream(events, stop, {.end_on_quit = false});
  if (end.kind == urbit::StreamEnd::Kind::Failed) {
    (void)events.send(urbit::message::Disconnected{}, stop);
  }
  return {};
}

}  // namespace tandrel::testing
