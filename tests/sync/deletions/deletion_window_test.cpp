// Deletions counted over time: notes deleted one by one at a given pace,
// each judged as it comes (the case no batching helps), on the manual clock.
#include "sync/deletions/deletion_window.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/manual_clock.hpp"
#include "sync/deletions/delete_guard.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;

struct Pace {
  const char* what;
  runtime::SteadyDuration apart;
  std::size_t notebook;  // notes before the first deletion
  std::size_t deleting;
  std::optional<std::size_t> held_after;  // deletions that went before the hold; none: no hold
};

// Deletes `pace.deleting` notes `pace.apart` apart; how many went before one
// was held, or nothing when all went.
std::optional<std::size_t> run(DeletionWindow& window, const Pace& pace, DeletionSide side,
                               runtime::SteadyTime start) {
  const DeleteLimit limit;  // more than 10 notes, or half of a notebook and 3 or more
  std::size_t notes = pace.notebook;
  for (std::size_t i = 0; i < pace.deleting; ++i) {
    const auto now = start + i * pace.apart;
    if (window.over(limit, "~zod/work", side, 1, notes, now)) return i;
    window.went("~zod/work", GoneNote{.noteId = i, .side = side}, now);
    --notes;
  }
  return std::nullopt;
}

TEST(DeletionWindow, APaceFasterThanTheQuietGapIsOneRunAndIsHeldPastTheLimit) {
  const Pace paces[] = {
      // A script, a file manager, a tool on the ship: held once the run passes 10 notes.
      {"1 ms apart, 30 of 47", 1ms, 47, 30, 10},
      {"20 ms apart, 30 of 47", 20ms, 47, 30, 10},
      {"300 ms apart, 30 of 47", 300ms, 47, 30, 10},
      {"2 s apart, 30 of 47", 2s, 47, 30, 10},
      {"100 ms apart, 30 of 40", 100ms, 40, 30, 10},
      {"9 s apart, 30 of 47", 9s, 47, 30, 10},
      {"300 ms apart, 600 of 1000", 300ms, 1000, 600, 10},
      // Most of a small notebook: held at half of it.
      {"1 ms apart, 10 of 12", 1ms, 12, 10, 5},
      {"300 ms apart, 9 of 10", 300ms, 10, 9, 4},
      {"20 ms apart, 3 of 4", 20ms, 4, 3, 2},
      // By hand, with thought between: every deletion starts a new run.
      {"30 s apart, 30 of 47", 30s, 47, 30, std::nullopt},
      {"10 s apart, 30 of 47", 10s, 47, 30, std::nullopt},
      {"30 s apart, 5 of 6", 30s, 6, 5, std::nullopt},
      // A few, less than half: never held, at any pace.
      {"2 s apart, 5 of 47", 2s, 47, 5, std::nullopt},
      {"1 ms apart, 10 of 1000", 1ms, 1000, 10, std::nullopt},
      {"1 ms apart, 2 of 4", 1ms, 4, 2, std::nullopt},
  };
  for (const DeletionSide side : {DeletionSide::Local, DeletionSide::Ship}) {
    for (const Pace& pace : paces) {
      SCOPED_TRACE(::testing::Message()
                   << pace.what << (side == DeletionSide::Local ? ", here" : ", on the ship"));
      DeletionWindow window;
      EXPECT_EQ(run(window, pace, side, testing::ManualClock::kStart), pace.held_after);
    }
  }
}

TEST(DeletionWindow, ARunEndsWithQuietAndTheSidesAreCountedApart) {
  const DeleteLimit limit;
  const auto t0 = testing::ManualClock::kStart;
  DeletionWindow window;
  for (std::uint64_t i = 0; i < 9; ++i) {
    window.went("~zod/work", GoneNote{.noteId = i, .side = DeletionSide::Local}, t0 + i * 1s);
  }
  const auto last = t0 + 8s;
  EXPECT_EQ(window.lately("~zod/work", DeletionSide::Local, last + 9s), 9u);
  // Three more at once now would be 12 of the 20 the notebook had.
  EXPECT_TRUE(window.over(limit, "~zod/work", DeletionSide::Local, 3, 11, last + 9s));
  EXPECT_FALSE(window.over(limit, "~zod/work", DeletionSide::Ship, 3, 11, last + 9s))
      << "the other member's deletions are a run of their own";
  EXPECT_FALSE(window.over(limit, "~zod/other", DeletionSide::Local, 3, 11, last + 9s));
  EXPECT_EQ(window.lately("~zod/work", DeletionSide::Local, last + 10s), 0u) << "quiet: run over";
  EXPECT_FALSE(window.over(limit, "~zod/work", DeletionSide::Local, 3, 11, last + 10s));

  // A hold takes what went in the run; a run that is over hands back nothing.
  for (std::uint64_t i = 0; i < 3; ++i) {
    window.went("~zod/work", GoneNote{.noteId = i, .side = DeletionSide::Ship}, t0 + 60s);
  }
  EXPECT_EQ(window.take("~zod/work", DeletionSide::Ship, t0 + 61s).size(), 3u);
  EXPECT_EQ(window.lately("~zod/work", DeletionSide::Ship, t0 + 61s), 0u);
  window.went("~zod/work", GoneNote{.noteId = 7, .side = DeletionSide::Ship}, t0 + 70s);
  EXPECT_TRUE(window.take("~zod/work", DeletionSide::Ship, t0 + 80s).empty());
  window.went("~zod/work", GoneNote{.noteId = 8, .side = DeletionSide::Local}, t0 + 90s);
  window.forget("~zod/work");
  EXPECT_EQ(window.lately("~zod/work", DeletionSide::Local, t0 + 90s), 0u);
}

}  // namespace
}  // namespace tandrel::sync
