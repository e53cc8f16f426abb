// EyreChannel: one Eyre channel on the ship. Actions (pokes to the notes
// agent, subscriptions, acknowledgements, deletion) go out as HTTP PUTs of a
// one-element JSON array; the ship's answers and subscription updates come
// back on the channel's event stream, which `read_stream` reads on its own task
// and hands on as SseMessages. All requests go through the logged-in shared
// HTTP client, so they carry the ship's login cookie.
//
// Action JSON is compact with every object's keys in alphabetical order.
// Log target: tandrel::urbit::channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/queue.hpp"
#include "urbit/http.hpp"
#include "urbit/records.hpp"

namespace tandrel::urbit {

namespace message {
// A stream message whose "json" read as an agent Response.
struct AgentResponse {
  Response response;
  bool operator==(const AgentResponse&) const = default;
};
// A refusal by the ship: the message's "err" text.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
// The stream failed (not a normal end).
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
// The stream is back after a loss, and what it missed has been caught up.
struct Resumed {
  bool operator==(const Resumed&) const = default;
};
}  // namespace message

// What the event-stream task hands to the sync loop.
using SseMessage =
    std::variant<message::AgentResponse, message::Error, message::Disconnected, message::Resumed>;

// How one read of a channel's event stream ended.
struct StreamEnd {
  enum class Kind {
    Stopped,  // the stop token fired, or the receiver of the messages went away
    Ended,    // the ship closed the stream
    Failed,   // the stream could not be opened, broke, or fell silent
    Kicked,   // the ship ended one of the channel's subscriptions ("quit")
  };
  Kind kind = Kind::Stopped;
  std::string text;  // Failed: why
  long status = 0;   // Failed: the ship's status, when it answered with one
};

struct StreamOptions {
  // A quiet stream is acknowledged again this often: the ship's clog clock
  // runs from the last ack, whatever id it named, so a burst after a quiet
  // spell does not get the subscription kicked.
  std::chrono::milliseconds reack{20'000};
  // A "quit" ends the read (Kicked), so the caller can subscribe again.
  bool end_on_quit = true;
  // When set, asked at least once a second while the stream is open;
  // false ends the read (Stopped), for the caller's own timers.
  std::function<bool()> keep_open;
};

struct ChannelError {
  enum class Kind {
    Transport,     // "HTTP error: {text}"
    PutFailed,     // "PUT failed: HTTP {status} - {text}"
    SseSetup,      // "SSE setup error: {text}"
    PokeRefused,   // "Poke refused: {text}" (the agent's nack)
    NoAnswer,      // "No answer to poke {poke_id}"
    StreamFailed,  // "Event stream error: {text}"
    SessionGone,   // "The ship ended our session" (while the poke waited)
  };

  Kind kind = Kind::Transport;
  std::string text;           // the cause; PutFailed: the response body
  std::uint16_t status = 0;   // PutFailed
  std::uint64_t poke_id = 0;  // NoAnswer

  static ChannelError transport(std::string error) { return {Kind::Transport, std::move(error)}; }
  static ChannelError put_failed(std::uint16_t status, std::string body) {
    return {Kind::PutFailed, std::move(body), status};
  }
  static ChannelError sse_setup(std::string text) { return {Kind::SseSetup, std::move(text)}; }
  static ChannelError poke_refused(std::string err) { return {Kind::PokeRefused, std::move(err)}; }
  static ChannelError no_answer(std::uint64_t poke_id) { return {Kind::NoAnswer, {}, 0, poke_id}; }
  static ChannelError stream_failed(std::string text) {
    return {Kind::StreamFailed, std::move(text)};
  }
  static ChannelError session_gone() { return {Kind::SessionGone}; }

  std::string display() const;
  // The display text without the ship's answer to a failed PUT (a proxy's
  // error page, often): "PUT failed: HTTP 502 Bad Gateway". For warnings
  // that repeat; the whole text belongs at debug.
  std::string display_without_body() const;
  bool operator==(const ChannelError&) const = default;
};

// Acknowledge the stream after this many counted messages.
inline constexpr int kAckEvery = 20;

class EyreChannel {
 public:
  // A channel with a fresh id ("tandrel-" + Unix milliseconds + "-" + a
  // number that is distinct within this process) and next id 1. Sends
  // nothing: the ship creates the channel on the first PUT.
  EyreChannel(std::string_view ship_url, std::shared_ptr<HttpClient> client);

  const std::string& base_url() const { return base_url_; }
  const std::string& channel_id() const { return channel_id_; }
  // base_url + "/~/channel/" + channel_id: where the PUTs and the stream go.
  std::string url() const;
  std::uint64_t next_id() const { return next_id_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }

  // PUTs the actions as one JSON array. 2xx succeeds; any other status fails
  // with PutFailed carrying the status and the response body. `stall`, when
  // set, replaces the client's stall limit for this request.
  std::expected<void, ChannelError> send(const std::vector<Json>& actions,
                                         std::stop_token stop = {},
                                         std::chrono::milliseconds stall = {}) const;

  // Pokes the notes agent on `ship` (leading "~" stripped on the wire) with
  // `mark` and `payload`; returns the id it used. Success means the ship took
  // the PUT, not that the agent accepted the poke.
  std::expected<std::uint64_t, ChannelError> poke(std::string_view ship, std::string_view mark,
                                                  const Json& payload, std::stop_token stop = {});

  // Pokes as above, then reads this channel's own stream until the agent's
  // answer to that poke arrives: "ok" succeeds, "err" fails with PokeRefused
  // carrying the text, nothing within `timeout` fails with NoAnswer. Events
  // read on the way are acknowledged. Not for a channel whose stream is being
  // read elsewhere (the ship gives the stream to the latest reader). Opens a
  // stream per call: for many pokes, PokeChannel keeps one open.
  std::expected<std::uint64_t, ChannelError> poke_and_wait(std::string_view ship,
                                                           std::string_view mark,
                                                           const Json& payload,
                                                           std::chrono::milliseconds timeout,
                                                           std::stop_token stop = {});

  // Subscribes to the notes agent on `ship` at `path`; returns the id used.
  std::expected<std::uint64_t, ChannelError> subscribe(std::string_view ship, std::string_view path,
                                                       std::stop_token stop = {});

  // Deletes the channel on the ship, giving a silent ship a second; nothing
  // when nothing was ever sent on it. The outcome is not reported.
  void delete_channel(std::stop_token stop = {});

  // One read of the event stream, handing agent responses and refusals to
  // `events`, and saying how it ended. Acknowledges every kAckEvery counted
  // messages, and again after options.reack without one.
  StreamEnd read_stream(runtime::Sender<SseMessage>& events, std::stop_token stop,
                        const StreamOptions& options = {});

 private:
  friend class PokeChannel;  // acknowledges on the stream it keeps open

  std::uint64_t take_id() { return next_id_++; }
  // Acknowledges everything up to stream id `event_id`.
  std::expected<void, ChannelError> ack(std::uint64_t event_id, std::stop_token stop);

  std::string base_url_;
  std::string channel_id_;
  std::shared_ptr<HttpClient> client_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tandrel::urbit
