// Which desktop notifications the tray shows as the status changes over
// time: news only, one of a kind per window, nothing lost in the window.
#include "desktop/notices.hpp"

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using sync::LinkState;

class NoticesOverTime : public ::testing::Test {
 protected:
  // The titles of the notices at `at` after the start.
  std::vector<std::string> at(runtime::SteadyDuration at, const app::SyncStatus& status) {
    std::vector<std::string> titles;
    for (const auto& notice : notices_.update(status, start_ + at)) titles.push_back(notice.title);
    return titles;
  }
  static app::SyncStatus live(std::uint32_t conflicts = 0, std::vector<sync::HeldCount> held = {}) {
    return {.connected = true,
            .conflicts = conflicts,
            .link = LinkState::Live,
            .held = std::move(held)};
  }
  static app::SyncStatus lost() { return {.connected = true, .link = LinkState::Reconnecting}; }

  using Titles = std::vector<std::string>;
  Notices notices_;
  runtime::SteadyTime start_{};
};

TEST_F(NoticesOverTime, ConflictsAreToldOncePerWindowAndNoneIsLost) {
  EXPECT_EQ(at(0s, live(2)), Titles{});  // there before: not news
  EXPECT_EQ(at(10s, live(3)), Titles{"A new conflict"});
  EXPECT_EQ(at(20s, live(4)), Titles{});  // within the window
  EXPECT_EQ(at(30s, live(5)), Titles{});
  EXPECT_EQ(at(10s + Notices::kEvery, live(5)), Titles{"2 new conflicts"});
  EXPECT_EQ(at(20min, live(5)), Titles{});  // nothing new
  // Two resolved, one new: the count is back where it was, yet it is news.
  EXPECT_EQ(at(21min, live(3)), Titles{});
  EXPECT_EQ(at(22min, live(4)), Titles{"A new conflict"});
}

TEST_F(NoticesOverTime, HeldDeletionsPerNotebook) {
  EXPECT_EQ(at(0s, live(0, {{"~zod/old", 70}})), Titles{});  // there before: not news
  EXPECT_EQ(at(5s, live(0, {{"~zod/old", 70}, {"~zod/work", 60}})),
            Titles{"Holding 60 deletions in ~zod/work"});
  EXPECT_EQ(at(9s, live(0, {{"~zod/old", 70}, {"~zod/work", 60}})), Titles{});
  // Decided, then held again: news, after the window.
  EXPECT_EQ(at(20s, live()), Titles{});
  EXPECT_EQ(at(30s, live(0, {{"~zod/work", 55}, {"~zod/diary", 52}})), Titles{});
  EXPECT_EQ(at(5s + Notices::kEvery, live(0, {{"~zod/work", 55}, {"~zod/diary", 52}})),
            Titles{"Holding 107 deletions in 2 notebooks"});
}

TEST_F(NoticesOverTime, UnreachableOnlyAfterFiveMinutesOfOneOutage) {
  EXPECT_EQ(at(0s, live()), Titles{});
  EXPECT_EQ(at(1min, lost()), Titles{});
  EXPECT_EQ(at(5min, lost()), Titles{});
  // Back for a moment: the outage starts again.
  EXPECT_EQ(at(5min + 30s, live()), Titles{});
  EXPECT_EQ(at(6min, lost()), Titles{});
  EXPECT_EQ(at(10min, lost()), Titles{});
  EXPECT_EQ(at(11min, lost()), Titles{"The ship has been unreachable for 5 minutes"});
  EXPECT_EQ(at(30min, lost()), Titles{});  // once per outage
  EXPECT_EQ(at(31min, live()), Titles{});
  // A refused code or a disconnect is not an outage.
  EXPECT_EQ(at(40min, app::SyncStatus{.connected = true, .link = LinkState::LoginRefused}),
            Titles{});
  EXPECT_EQ(at(50min, app::SyncStatus{}), Titles{});
  EXPECT_EQ(at(60min, lost()), Titles{});
  EXPECT_EQ(at(66min, lost()), Titles{"The ship has been unreachable for 6 minutes"});
}

TEST_F(NoticesOverTime, KindsDoNotShareAWindow) {
  EXPECT_EQ(at(0s, live()), Titles{});
  EXPECT_EQ(at(1s, lost()), Titles{});
  const auto notices = notices_.update({.connected = true,
                                        .conflicts = 1,
                                        .link = LinkState::Reconnecting,
                                        .held = {{"~zod/w", 51}}},
                                       start_ + 6min);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].kind, NoticeKind::Conflict);
  EXPECT_EQ(notices[1].kind, NoticeKind::HeldDeletions);
  EXPECT_EQ(notices[2].kind, NoticeKind::Unreachable);
  for (const auto& notice : notices) EXPECT_FALSE(notice.body.empty());
}

}  // namespace
}  // namespace tandrel::desktop
