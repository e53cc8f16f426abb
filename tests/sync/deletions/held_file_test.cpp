// The file of held deletions keeps names that are not UTF-8 as they are.
#include "sync/deletions/held_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tandrel::sync {
namespace {

TEST(HeldFile, NamesThatAreNotUtf8ComeBackAsTheyWere) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / ".tandrel");
  PosixDisk disk;
  // In the first note the byte \xe9 is followed by a dot, which no valid UTF-8 allows. The second
  // holds a well-formed four-byte sequence, which must not be altered either. The note that went
  // leaves its side at the default.
  const std::vector<HeldNotes> holds = {
      {.flag = "~zod/work",
       .waiting = {{.noteId = 1,
                    .title = "Caf\xe9",
                    .localPath = "work/caf\xe9.md",
                    .digest = "d1",
                    .side = DeletionSide::Local},
                   {.noteId = 2,
                    .title = "\xf4\x8f\xbe\x80 odd",
                    .localPath = "work/\xf4\x8f\xbe\x80.md",
                    .digest = "d2",
                    .side = DeletionSide::Ship}},
       .went = {{.noteId = 3, .title = "Plan", .localPath = "work/Plan.md", .digest = "d3"}}}};
  ASSERT_TRUE(save_held(disk, tmp.path(), holds));
  const auto back = load_held(disk, tmp.path());
  ASSERT_TRUE(back) << back.error();
  // Whole structures are compared, so the order of notes, their sides and digests must survive the
  // round trip along with the names.
  EXPECT_EQ(*back, holds);
}

}  // namespace
}  // namespace tandrel::sync
