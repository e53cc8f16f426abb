// When a run of deletions waits for the user's word, by notebook size and
// notes deleted: the cases a user would judge, the default limit and a
// configured one.
#include <gtest/gtest.h>

#include "sync/deletions/delete_guard.hpp"

namespace tandrel::sync {
namespace {

struct LimitCase {
  std::size_t notes;
  std::size_t deleting;
  bool held;
};

TEST(DeleteLimit, HoldsMostOfASmallNotebookAndManyNotesOfABigOne) {
  const LimitCase cases[] = {
      {1, 1, false},      {2, 1, false},  {2, 2, false},     {3, 2, false},    {3, 3, true},
      {4, 1, false},      {4, 2, false},  {4, 3, true},      {4, 4, true},     {6, 3, true},
      {7, 3, false},      {10, 4, false}, {10, 5, true},     {10, 9, true},    {12, 6, true},
      {25, 10, false},    {25, 13, true}, {1000, 10, false}, {1000, 11, true}, {10000, 200, true},
      {10000, 10, false},
  };
  const DeleteLimit limit;
  for (const LimitCase& c : cases) {
    EXPECT_EQ(limit.exceeded_by(c.deleting, c.notes), c.held)
        << c.deleting << " of " << c.notes << " notes";
    if (c.held) {
      EXPECT_TRUE(limit.can_hold(c.notes)) << c.notes << " notes";
    }
  }
  EXPECT_FALSE(limit.can_hold(2));
}

TEST(DeleteLimit, AConfiguredLimitKeepsHoldingWhatTheOldRuleHeld) {
  // "notes": 100, "share": 0.25: held past 100 notes, or from a quarter of a notebook.
  const DeleteLimit quarter{.count = 100, .share = 0.25};
  EXPECT_TRUE(quarter.exceeded_by(101, 100000));
  EXPECT_FALSE(quarter.exceeded_by(100, 100000));
  EXPECT_TRUE(quarter.exceeded_by(3, 12));
  EXPECT_FALSE(quarter.exceeded_by(2, 4)) << "two notes never make a mass deletion by share";
  // A share written by hand names the count it means.
  EXPECT_TRUE((DeleteLimit{.count = 100, .share = 0.3}).exceeded_by(3, 10));
  // Every case the old rule (more than both) held is held.
  for (const DeleteLimit limit : {DeleteLimit{}, quarter, DeleteLimit{.count = 2, .share = 1},
                                  DeleteLimit{.count = 0, .share = 0}}) {
    for (std::size_t notes = 0; notes <= 40; ++notes) {
      for (std::size_t deleting = 1; deleting <= notes; ++deleting) {
        const bool old = deleting > limit.count &&
                         static_cast<double>(deleting) > limit.share * static_cast<double>(notes);
        if (old) {
          EXPECT_TRUE(limit.exceeded_by(deleting, notes)) << deleting << " of " << notes;
        }
        if (limit.exceeded_by(deleting, notes)) {
          EXPECT_TRUE(limit.can_hold(notes)) << deleting << " of " << notes;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tandrel::sync
