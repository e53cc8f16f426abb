/*
 * Holds failed pushes in a map keyed by path and hands them back once due. A change taken out is
 * forgotten here, so one that fails again has to come back through wait(). Reported bad files are
 * remembered separately, by digest.
 */
#include "sync/outbound/push_queue.hpp"

#include <algorithm>

#include "fs/path_order.hpp"

namespace tandrel::sync {

void PushQueue::wait(Retry retry) {
  const std::filesystem::path path = retry.change.path;
  waiting_.insert_or_assign(path, std::move(retry));
}

std::vector<PushQueue::Retry> PushQueue::take_due(runtime::SteadyTime now) {
  std::vector<Retry> due;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.due <= now) {
      due.push_back(std::move(it->second));
      // Only the value was moved from; the key is intact, and erase returns the next entry.
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void PushQueue::all_due(runtime::SteadyTime now) {
  for (auto& [path, retry] : waiting_) retry.due = now;
}

void PushQueue::hasten(const std::function<bool(const std::filesystem::path&)>& affected,
                       runtime::SteadyTime now) {
  for (auto& [path, retry] : waiting_) {
    // With now at 8, a due time of 12 becomes 8, while 5 stays 5.
    if (affected(path)) retry.due = std::min(retry.due, now);
  }
}

bool PushQueue::concerns(const std::filesystem::path& path) const {
  return std::ranges::any_of(waiting_, [&](const auto& kv) {
    const LocalChange& change = kv.second.change;
    return !change.rescan && (fs::at_or_below(path, change.path) ||
                              (change.from && fs::at_or_below(path, *change.from)));
  });
}

const PushQueue::Retry* PushQueue::first() const {
  const Retry* first = nullptr;
  for (const auto& [path, retry] : waiting_) {
    // Strictly less, so on equal due times the first path in map order wins.
    if (!first || retry.due < first->due) first = &retry;
  }
  return first;
}

bool PushQueue::news(const step::BadFile& bad) {
  const auto it = reported_.find(bad.rel);
  // An empty digest cannot show that the content is unchanged, so it counts as news each time.
  if (it != reported_.end() && it->second == bad.digest && !bad.digest.empty()) return false;
  reported_.insert_or_assign(bad.rel, bad.digest);
  return true;
}

}  // namespace tandrel::sync
