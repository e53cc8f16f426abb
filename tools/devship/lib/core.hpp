// The ship's shared state: the agent, sessions, channels and the fault
// switches. One mutex guards all of it; one condition variable wakes streams,
// the reaper and requests that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent.hpp"
#include "channel.hpp"
#include "devship/ship.hpp"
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
  std::map<std::pair<std::string, std::string>, Override> overrides;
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

  std::string bare_ship() const { return opt.ship.substr(1); }

  // Ends a session and the channels it opened a stream on.
  void close_session(const std::string& token);
  // Drops a channel; an attached stream stays open but goes silent, as on a
  // real ship. False: no such channel.
  bool discard(const std::string& uid);
  // Queues the updates as facts for every subscriber of their notebooks.
  void publish(const std::vector<Update>& updates, SteadyClock::time_point now);
};

}  // namespace devship
