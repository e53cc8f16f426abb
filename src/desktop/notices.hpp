// Which desktop notifications to show, from the status seen over time: a
// new conflict, deletions newly held for the user's word, and a ship
// unreachable for longer than `unreachable_after`. At most one of each kind
// per `every`; what comes meanwhile is told in one notice when the window
// is over. Conflicts and held deletions already there at the first look
// are not news. Pure: time comes in as `now`.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/status_board.hpp"
#include "runtime/clock.hpp"

namespace tandrel::desktop {

enum class NoticeKind { Conflict, HeldDeletions, Unreachable };

struct Notice {
  NoticeKind kind;
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class Notices {
 public:
  static constexpr std::chrono::minutes kEvery{5};
  static constexpr std::chrono::minutes kUnreachableAfter{5};

  explicit Notices(runtime::SteadyDuration every = kEvery,
                   runtime::SteadyDuration unreachable_after = kUnreachableAfter)
      : every_(every), unreachable_after_(unreachable_after) {}

  // The notices to show now for `status`; call it every few seconds.
  std::vector<Notice> update(const app::SyncStatus& status, runtime::SteadyTime now);

 private:
  bool may_tell(NoticeKind kind, runtime::SteadyTime now) const;

  runtime::SteadyDuration every_;
  runtime::SteadyDuration unreachable_after_;
  bool seen_ = false;
  std::uint32_t conflicts_told_ = 0;            // the count the user knows of
  std::set<std::string> held_told_;             // notebooks whose holding was told
  std::optional<runtime::SteadyTime> lost_at_;  // the link went down
  bool lost_told_ = false;
  std::map<NoticeKind, runtime::SteadyTime> last_;
};

}  // namespace tandrel::desktop
