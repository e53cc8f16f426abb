// Notebooks hosted by other ships. Our ship forwards an action on such a
// notebook to its host and acks the client at once; the change comes back
// (event and scry) only after the trip. While the hosts are unreachable new
// actions are refused; actions already on their way wait and arrive once the
// hosts are back, in the order they were sent, as a real ship's retries do.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "channel.hpp"
#include "devship/agent.hpp"

namespace devship {

struct Core;

struct RemoteAction {
  SteadyClock::time_point due;  // when the host's answer would be back
  Json action;
  std::string actor;
};

struct Remote {
  std::chrono::milliseconds latency{0};
  bool offline = false;
  std::deque<RemoteAction> in_flight;  // in sending order
};

// The host of the notebook `action` is about, when that notebook is known and
// hosted by a ship other than `ship`.
std::optional<std::string> remote_host(const Agent& agent, const std::string& ship,
                                       const Json& action);

// The refusal for an action while its host cannot be reached.
std::string unreachable_refusal(const std::string& host);

// Runs until core.stopping: applies each action in flight once it is due and
// the hosts are reachable, each as a piece of agent work.
void courier_loop(Core& core);

}  // namespace devship
