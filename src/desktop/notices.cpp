/*
 * Compares each status with what has already been told and returns the notices due now. Three
 * checks run in turn, each with its own memory: a count for conflicts, a set of flags for held
 * deletions, a start time for a lost link. News that comes too soon is not marked as told, so a
 * later call finds it again.
 */
#include "desktop/notices.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tandrel::desktop {

bool Notices::may_tell(NoticeKind kind, runtime::SteadyTime now) const {
  // A kind never told has no entry and passes at once; the kinds do not delay each other.
  const auto last = last_.find(kind);
  return last == last_.end() || now - last->second >= every_;
}

std::vector<Notice> Notices::update(const app::SyncStatus& status, runtime::SteadyTime now) {
  std::vector<Notice> out;
  const auto tell = [&](NoticeKind kind, std::string title, std::string body) {
    last_[kind] = now;
    out.push_back({kind, std::move(title), std::move(body)});
  };

  // Conflicts resolved meanwhile lower the mark, so the next one is news.
  if (!seen_ || status.conflicts < conflicts_told_) conflicts_told_ = status.conflicts;
  // With 2 told and 5 now, a throttled call leaves the mark at 2; if the count is 6 once the
  // window ends, the notice says 4 new conflicts.
  if (status.conflicts > conflicts_told_ && may_tell(NoticeKind::Conflict, now)) {
    const std::uint32_t fresh = status.conflicts - conflicts_told_;
    conflicts_told_ = status.conflicts;
    tell(NoticeKind::Conflict,
         fresh == 1 ? "A new conflict" : fmt::format("{} new conflicts", fresh),
         "A note changed here and on the ship at once. The note holds the ship's text; yours is "
         "kept beside it in a .conflict.md copy.");
  }

  std::set<std::string> held_now;
  for (const auto& h : status.held) held_now.insert(h.flag);
  // A flag no longer held is forgotten, so the same notebook held again later counts as news.
  std::erase_if(held_told_, [&](const std::string& flag) { return !held_now.contains(flag); });
  if (!seen_) held_told_ = held_now;
  std::vector<sync::HeldCount> fresh_held;
  for (const auto& h : status.held) {
    if (!held_told_.contains(h.flag)) fresh_held.push_back(h);
  }
  if (!fresh_held.empty() && may_tell(NoticeKind::HeldDeletions, now)) {
    std::size_t notes = 0;
    for (const auto& h : fresh_held) {
      notes += h.notes;
      held_told_.insert(h.flag);
    }
    const std::string where = fresh_held.size() == 1
                                  ? fresh_held.front().flag
                                  : fmt::format("{} notebooks", fresh_held.size());
    tell(NoticeKind::HeldDeletions,
         fmt::format("Holding {} deletion{} in {}", notes, notes == 1 ? "" : "s", where),
         "So many notes went at once that Tandrel waits for your word: delete them on the ship, "
         "or restore them here.");
  }

  if (status.connected && status.link == sync::LinkState::Reconnecting) {
    if (!lost_at_) lost_at_ = now;
    if (!lost_told_ && now - *lost_at_ >= unreachable_after_ &&
        may_tell(NoticeKind::Unreachable, now)) {
      lost_told_ = true;
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *lost_at_);
      tell(NoticeKind::Unreachable,
           fmt::format("The ship has been unreachable for {} minutes", minutes.count()),
           "Tandrel keeps trying; your changes wait and go out once the ship answers.");
    }
  } else {
    // Any other state ends the outage: the next one waits its full time from zero, though the
    // limit per kind still applies.
    lost_at_.reset();
    lost_told_ = false;
  }

  // Set last, because the conflict and held checks above both use it to take the first status as
  // already known.
  seen_ = true;
  return out;
}

}  // namespace tandrel::desktop
