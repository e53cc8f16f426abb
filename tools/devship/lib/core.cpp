/*
 * Changes the shared state and makes open streams notice: it ends sessions, drops channels, queues
 * events and simulates faults. None of these methods locks core.m, so the caller must hold it.
 * State is changed first and cv notified after, so waiters recheck the new values once the mutex
 * is free. Dropped channels are marked discarded because an attached stream still shares ownership
 * of its Channel.
 */
#include "core.hpp"

#include <fmt/format.h>

#include "connections.hpp"
#include "state_file.hpp"

namespace devship {

// The other members read opt, not the moved-from o; that works because Core declares opt first.
// The large value is 9007199254740993, the first integer a double cannot hold exactly.
Core::Core(Options o)
    : opt(std::move(o)),
      agent(opt.ship, opt.large_ids ? (std::uint64_t{1} << 53) + 1 : 1),
      code(opt.code),
      sessions(opt.ship, opt.era) {
  worker.pace = opt.pace;
  remote.latency = opt.remote_latency;
}

void Core::close_session(const std::string& token) {
  sessions.erase(token);
  for (auto it = channels.begin(); it != channels.end();) {
    if (it->second->stream_sessions.contains(token)) {
      it->second->discarded = true;
      it = channels.erase(it);
    } else {
      ++it;
    }
  }
  cv.notify_all();
}

bool Core::discard(const std::string& uid) {
  auto it = channels.find(uid);
  if (it == channels.end()) return false;
  it->second->discarded = true;
  channels.erase(it);
  cv.notify_all();
  return true;
}

void Core::publish(const std::vector<Update>& updates, SteadyClock::time_point now) {
  for (const auto& u : updates) {
    for (auto& [uid, ch] : channels) {
      // Ids are gathered before fact() runs, so nothing it does to the subscriptions can upset the
      // loop over them.
      std::vector<std::uint64_t> subs;
      for (const auto& [id, s] : ch->subscriptions)
        if (s.app == "notes" && s.ship == bare_ship() && Agent::stream_flag(s.path) == u.flag)
          subs.push_back(id);
      for (auto id : subs)
        ch->fact(id, u.response, opt.timing.clog_threshold, opt.timing.clog_timeout, now);
    }
  }
  cv.notify_all();
}

std::expected<void, std::string> Core::act(const Json& action, const std::string& actor,
                                           SteadyClock::time_point now) {
  auto result = agent.poke(action, actor);
  // A refusal returns before publish and save, so neither subscribers nor the file see it.
  if (!result) return std::unexpected(result.error());
  publish(*result, now);
  save();
  return {};
}

void Core::save() const {
  if (!opt.state_file.empty()) write_state(opt.state_file, agent.dump_state());
}

void Core::cut_streams() {
  // A stream copies this number when it opens and ends once the two differ; one opened later is
  // unaffected.
  ++faults.cut_serial;
  cv.notify_all();
}

void Core::expire_sessions() {
  expired_at = SteadyClock::now();
  for (const auto& t : sessions.tokens()) close_session(t);
}

bool Core::reap(const std::string& uid) {
  auto it = channels.find(uid);
  if (it == channels.end()) return false;
  // A real reap only happens without a stream; cut one that is attached, as a
  // restart would, so the client's next GET finds the channel gone.
  ++it->second->stream_generation;
  return discard(uid);
}

void Core::reap_all() {
  std::vector<std::string> uids;
  // reap erases from channels, so the ids are copied out first.
  for (const auto& [uid, ch] : channels) uids.push_back(uid);
  for (const auto& uid : uids) reap(uid);
}

void Core::kick(const std::optional<std::string>& flag) {
  for (auto& [uid, ch] : channels) {
    std::vector<std::uint64_t> subs;
    for (const auto& [id, s] : ch->subscriptions) {
      auto stream = Agent::stream_flag(s.path);
      if (s.app == "notes" && stream && (!flag || stream == flag)) subs.push_back(id);
    }
    for (auto id : subs) ch->quit(id);
  }
  cv.notify_all();
}

void Core::send_deep_event(std::size_t depth) {
  // Depth 3 gives [[[]]].
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  for (auto& [uid, ch] : channels) {
    if (ch->subscriptions.empty()) continue;
    const std::uint64_t sub = ch->subscriptions.begin()->first;
    ch->raw(fmt::format(R"({{"id":{},"json":{},"response":"diff"}})", sub, nested));
  }
  cv.notify_all();
}

void Core::restart(std::optional<int> keep_peer_port) {
  ++faults.cut_serial;
  ++restarts;
  cut_connections(port, keep_peer_port);
  cv.notify_all();
}

}  // namespace devship
