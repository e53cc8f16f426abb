// One channel: the actions a PUT may carry, the queue of events waiting for
// an ack, subscriptions with their unacked-fact counts, and the clog rule.
// Plain data; the ship holds its lock around every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace devship {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

struct ChannelAction {
  enum class Kind { Poke, Subscribe, Unsubscribe, Ack, Delete };
  Kind kind = Kind::Poke;
  std::uint64_t id = 0;  // request id (poke, subscribe, unsubscribe)
  std::string ship;      // without `~`
  std::string app, mark, path;
  Json json;                       // the poke's payload
  std::uint64_t subscription = 0;  // unsubscribe: the subscribe's id
  std::uint64_t event_id = 0;      // ack
};

// Reads a whole PUT body. Any bad element rejects the whole body; the error
// is the ship's detail text ("put body not json", "invalid channel json").
std::expected<std::vector<ChannelAction>, std::string> parse_actions(std::string_view body);

// Valid channel uid characters only.
bool is_channel_uid(std::string_view uid);

struct Subscription {
  std::string ship, app, path;
  std::size_t unacked_facts = 0;
};

struct QueuedEvent {
  std::uint64_t id = 0;
  std::string data;                      // compact JSON of the message
  std::optional<std::uint64_t> fact_of;  // the subscription, for facts
};

struct Channel {
  std::string uid;
  std::string identity;      // who made it: the ship for its owner, a guest name otherwise
  std::uint64_t serial = 0;  // tells a reaped channel from a new one with the same uid
  std::uint64_t next_event_id = 0;
  std::deque<QueuedEvent> queue;  // unacked, in id order
  std::map<std::uint64_t, Subscription> subscriptions;
  SteadyClock::time_point last_ack;
  // Event stream: bumped by every GET, so an older stream knows it was replaced.
  std::uint64_t stream_generation = 0;
  bool attached = false;
  std::optional<SteadyClock::time_point> reap_at;  // armed while no stream is attached
  std::set<std::string> stream_sessions;           // sessions that opened a stream
  bool discarded = false;
  std::string fact_mark;  // non-empty: facts carry "mark" with it

  void poke_answer(std::uint64_t id, const std::optional<std::string>& err);
  void watch_answer(std::uint64_t id, const std::optional<std::string>& err);
  // Queues a fact for subscription `sub`. When the subscription is clogged
  // (>= threshold unacked facts and no ack for longer than `timeout`) the fact
  // is followed by a quit and the subscription is forgotten.
  void fact(std::uint64_t sub, const Json& json, std::size_t threshold,
            std::chrono::milliseconds timeout, SteadyClock::time_point now);
  void quit(std::uint64_t sub);  // kick: quit and forget
  // Queues `data` as the message's text, whatever it holds (a hostile ship).
  void raw(std::string data) { push(std::move(data)); }
  // Cumulative ack of everything up to and including `event_id`.
  void ack(std::uint64_t event_id, SteadyClock::time_point now);

 private:
  void push(std::string data, std::optional<std::uint64_t> fact_of = std::nullopt);
};

}  // namespace devship
