// Both sides at once, in one process: the simulated ship's agent with its
// own rules (revisions, refusals), the sync directory and the loop, on a
// manual clock.
#include "support/two_sided.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

constexpr std::string_view kSeed = R"({"notebooks": [{"flagName": "work", "title": "Work",
  "notes": [{"title": "Plan", "bodyMd": "alpha"}]}]})";

// A save that truncates the file and then writes into it (nano, Emacs, many
// tools), cut by another member's update: nothing is decided while the save
// is under way, so its text lands in a note and is kept beside the ship's.
TEST(TwoSided, AnInPlaceSaveCutByAnotherMembersUpdateKeepsBothTexts) {
  for (const bool reported_first : {true, false}) {
    SCOPED_TRACE(reported_first ? "the truncation reported first" : "not reported yet");
    testing::TwoSided sides(kSeed);
    sides.their_update("Plan", "theirs");

    const int fd = ::open(sides.work("Plan.md").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    if (reported_first) sides.changed("Plan.md");
    sides.wait(50ms);
    sides.deliver();  // the update arrives in the middle of the save
    if (!reported_first) sides.changed("Plan.md");
    sides.wait(50ms);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    ::close(fd);
    sides.changed("Plan.md");
    sides.settle();

    EXPECT_EQ(read_file(sides.work("Plan.md")), "theirs");
    EXPECT_EQ(read_file(sides.work("Plan.conflict.md")), "mine");
    EXPECT_FALSE(std::filesystem::exists(sides.work("Plan (2).conflict.md")));
    EXPECT_EQ(sides.difference(), std::nullopt);  // the copy is a note on the ship too
    EXPECT_EQ(sides.ship_note("Plan")->bodyMd, "theirs");
  }
}

}  // namespace
}  // namespace tandrel::sync
