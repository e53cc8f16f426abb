// The ship's shared state: the agent, sessions, channels and the fault
// switches. One mutex guards all of it; one condition variable wakes streams,
// the reaper and requests that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "devship/agent.hpp"
#include "devship/pace.hpp"
#include "devship/ship.hpp"
#include "remote.hpp"
#include "sessions.hpp"

namespace devship {

// A canned answer for one method and path.
struct Override {
  int status;
  std::string content_type, body;
};

// The run-time fault switches.
struct FaultState {
  int scry_status = 0;
  int put_status = 0;
  std::chrono::milliseconds delay{0};
  bool stall = false;
  std::size_t drop_after = 0;
  std::uint64_t drop_serial = 0;  // bumped when drop_after changes
  std::uint64_t cut_serial = 0;   // bumped by every cut of all streams
  std::optional<std::string> nack_next;
  std::size_t nack_left = 0;      // pokes still to refuse with nack_next
  bool lose_next_answer = false;  // the next poke is carried out, its answer never sent
  std::map<std::pair<std::string, std::string>, Override> overrides;
  std::map<std::string, Hostile> hostile;  // by exact path, any method
  // Sessions end when a request of this kind arrives, once `expire_skip`
  // of them went through.
  std::optional<RequestKind> expire_at;
  std::size_t expire_skip = 0;
};

// The agent's single worker (see worker.hpp): tickets in arrival order and
// the last turns taken, for tests to look at.
struct Worker {
  Pace pace;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  std::set<std::uint64_t> abandoned;  // tickets whose holders gave up waiting
  std::deque<WorkSpan> recent;

  void log_turn(SteadyClock::time_point start, SteadyClock::time_point end) {
    if (recent.size() == kRecentTurns) recent.pop_front();
    recent.push_back({start, end});
  }
  static constexpr std::size_t kRecentTurns = 256;
};

struct Core {
  explicit Core(Options o);

  Options opt;
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;

  Agent agent;
  std::string code;
  Sessions sessions;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::uint64_t channel_serial = 0;
  std::size_t pokes = 0;
  FaultState faults;
  Worker worker;
  Remote remote;
  std::uint64_t restarts = 0;  // bumped by restart(): waiting requests give up
  std::optional<SteadyClock::time_point> expired_at;  // the last expire_sessions()
  int port = 0;                                       // once listening

  std::string bare_ship() const { return opt.ship.substr(1); }

  // Ends a session and the channels it opened a stream on.
  void close_session(const std::string& token);
  // Drops a channel; an attached stream stays open but goes silent, as on a
  // real ship. False: no such channel.
  bool discard(const std::string& uid);
  // Queues the updates as facts for every subscriber of their notebooks.
  void publish(const std::vector<Update>& updates, SteadyClock::time_point now);
  // Runs a notes-action made by `actor`, tells subscribers and, with a state
  // file, saves the data. Error: the agent's refusal (its cause only).
  std::expected<void, std::string> act(const Json& action, const std::string& actor,
                                       SteadyClock::time_point now);
  // Writes the agent's data to the state file, if there is one.
  void save() const;

  // --- faults, for Ship's switches and the control paths ----------------------
  void cut_streams();  // every attached stream ends now; channels and queues stay
  void expire_sessions();
  bool reap(const std::string& uid);  // as its timer would, cutting a stream
  void reap_all();
  // Every notes subscription to `flag` (none: to any notebook) gets a quit.
  void kick(const std::optional<std::string>& flag);
  // Every channel with a subscription gets a message whose "json" nests
  // `depth` arrays deep.
  void send_deep_event(std::size_t depth);
  // As a ship's restart: every open connection is cut (but the one from
  // `keep_peer_port`, the caller's); sessions, channels with their queues
  // and the agent's data stay.
  void restart(std::optional<int> keep_peer_port = std::nullopt);
};

}  // namespace devship
