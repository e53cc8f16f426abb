// The records reach the state file once per burst, at the first bound met,
// and a failing save waits for its back-off and is reported once.
#include "sync/loop/state_saver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Test times are offsets from the clock's epoch, so deadlines compare exactly and no test has to
// sleep.
runtime::SteadyTime at(std::chrono::milliseconds ms) { return runtime::SteadyTime{} + ms; }

// `tmp_` must stay declared before `lock_`, whose initializer uses its path. Members are destroyed
// in reverse order, so the lock also goes before the directory.
class Saver : public ::testing::Test {
 protected:
  TempDir tmp_;
  DirLock lock_ = DirLock::acquire(tmp_.path()).value();  // the directory's marker
  SharedState state_{.state = SyncState::fresh("~zod")};
  DeferredFlushDisk files_{posix_disk()};

  StateSaver make(SaveBounds bounds = {.save_after = 3, .save_within = 200ms}) {
    return StateSaver(tmp_.path(), state_, files_, bounds, runtime::system_clock());
  }
  // This checks existence only. It would also be true for the directory that the failure test puts
  // at this path, so that test asks only after removing it.
  bool saved() const { return std::filesystem::exists(state_file(tmp_.path())); }
};

// The window includes its end: one change at 0 ms is not due at 199 ms but is at 200 ms. Idleness
// makes a single change due at once, but never makes a save due when nothing changed.
TEST_F(Saver, ASaveIsDueAtTheFirstBoundMet) {
  struct Case {
    const char* name;
    int changes;  // at 0 ms
    std::chrono::milliseconds now;
    bool idle;
    bool due;
  };
  const Case cases[] = {
      {"nothing changed, even idle", 0, 1000ms, true, false},
      {"one change, busy, inside the window", 1, 199ms, false, false},
      {"one change, busy, window over", 1, 200ms, false, true},
      {"one change, idle at once", 1, 0ms, true, true},
      {"count bound reached while busy", 3, 0ms, false, true},
      {"below the count bound while busy", 2, 0ms, false, false},
  };
  for (const Case& c : cases) {
    // A new saver for each case keeps the change counts from adding up.
    StateSaver saver = make();
    for (int i = 0; i < c.changes; ++i) saver.changed(at(0ms));
    EXPECT_EQ(saver.due(at(c.now), c.idle), c.due) << c.name;
    EXPECT_EQ(saver.unsaved(), c.changes > 0) << c.name;
    EXPECT_EQ(saver.next_deadline(), std::nullopt) << c.name << ": only a failure is timed";
  }
}

// The pause doubles: a failure at 0 ms sets the next try at 1000 ms, and one at 1000 ms adds 2000
// ms, giving 3000 ms.
TEST_F(Saver, AFailingSaveWaitsForItsBackoffAndIsReportedOnce) {
  StateSaver saver = make({.save_within = 200ms, .backoff = {.first = 1000ms, .cap = 60'000ms}});
  // The state file cannot be replaced.
  std::filesystem::create_directories(state_file(tmp_.path()) / "in the way");
  saver.changed(at(0ms));

  // `save` returns a value only for a failure worth reporting. An empty result can mean success or
  // a repeated failure, and `unsaved()` tells them apart.
  const auto first = saver.save(at(0ms));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->display().starts_with("IO error: ")) << first->display();
  EXPECT_TRUE(saver.unsaved());
  EXPECT_EQ(saver.next_deadline(), at(1000ms));
  // Idle or past the window, a failed save still waits for its pause.
  EXPECT_FALSE(saver.due(at(999ms), true));
  // Busy is enough here, as the 200 ms window ended long before the pause did.
  EXPECT_TRUE(saver.due(at(1000ms), false));

  EXPECT_FALSE(saver.save(at(1000ms)).has_value()) << "a second failure is not news";
  EXPECT_EQ(saver.next_deadline(), at(3000ms));

  std::filesystem::remove_all(state_file(tmp_.path()));
  // Success clears the deadline along with the unsaved mark, so no retry stays scheduled.
  EXPECT_FALSE(saver.save(at(3000ms)).has_value());
  EXPECT_FALSE(saver.unsaved());
  EXPECT_EQ(saver.next_deadline(), std::nullopt);
  EXPECT_TRUE(saved());
}

}  // namespace
}  // namespace tandrel::sync
