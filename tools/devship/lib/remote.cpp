#include "remote.hpp"

#include <fmt/format.h>

#include "core.hpp"
#include "refusal.hpp"
#include "worker.hpp"

namespace devship {

std::optional<std::string> remote_host(const Agent& agent, const std::string& ship,
                                       const Json& action) {
  if (!action.is_object()) return std::nullopt;
  auto flag = action.find("_flag");
  if (flag == action.end() || !flag->is_string()) return std::nullopt;
  auto host = agent.host_of(flag->get<std::string>());
  if (!host || *host == ship) return std::nullopt;
  return host;
}

std::string unreachable_refusal(const std::string& host) {
  return refusal_trace(fmt::format("host {} is unreachable", host));
}

void courier_loop(Core& core) {
  std::unique_lock lock(core.m);
  auto& remote = core.remote;
  while (!core.stopping) {
    if (remote.in_flight.empty() || remote.offline) {
      core.cv.wait(lock);
      continue;
    }
    auto due = remote.in_flight.front().due;
    if (SteadyClock::now() < due) {
      core.cv.wait_until(lock, due);
      continue;
    }
    // The host's change reaching our agent is work like any other.
    Turn turn(core, lock, Turn::Mode::Kept);
    if (!turn.ok()) break;
    if (remote.offline || remote.in_flight.empty()) continue;
    const auto bytes = remote.in_flight.front().action.dump().size();
    if (!turn.charge(1, bytes)) break;
    if (remote.offline) continue;  // cut off meanwhile: it arrives once the host is back
    RemoteAction next = std::move(remote.in_flight.front());
    remote.in_flight.pop_front();
    // A host that refuses changes nothing, and our client already had its ack:
    // only the missing event tells.
    (void)core.act(next.action, next.actor, SteadyClock::now());
  }
}

}  // namespace devship
