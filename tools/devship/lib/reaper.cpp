/*
 * Drops channels whose reap time has passed while no stream is attached, holding core.m except
 * while it waits. Each wake-up rescans every channel, so a spurious one does no harm.
 */
#include "reaper.hpp"

namespace devship {

void reap_loop(Core& core) {
  std::unique_lock lock(core.m);
  while (!core.stopping) {
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    // Uids are copied first so that nothing is discarded during the iteration.
    std::vector<std::string> due;
    for (const auto& [uid, ch] : core.channels) {
      if (ch->attached || !ch->reap_at) continue;
      if (*ch->reap_at <= now)
        due.push_back(uid);
      else if (!next || *ch->reap_at < *next)
        next = ch->reap_at;
    }
    for (const auto& uid : due) core.discard(uid);
    // A new earlier deadline or a stop is only noticed once core.cv is notified.
    if (next)
      core.cv.wait_until(lock, *next);
    else
      core.cv.wait(lock);
  }
}

}  // namespace devship
