#include "core.hpp"

namespace devship {

Core::Core(Options o)
    : opt(std::move(o)),
      agent(opt.ship, opt.large_ids ? (std::uint64_t{1} << 53) + 1 : 1),
      code(opt.code),
      sessions(opt.ship, opt.era) {}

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

}  // namespace devship
