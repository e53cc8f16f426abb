/*
 * Checks how earlier texts of notes are listed and put back, using a real versions store inside a
 * temporary sync directory. The fixture opens the store and fills it through keep(), whose
 * returned id is what the restore calls take. The functions under test get only the root path, so
 * they have to find the kept rows through the directory and not through the fixture's handle.
 * Replaced texts are addressed by path with an optional id, deleted notes by id alone. Failures
 * are compared by their full wording, since that is what the user reads.
 */
#include "commands/history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/records/state.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::commands {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// One fixed time is used for every kept row, so the order of versions cannot be told from their
// times alone.
constexpr std::uint64_t kNow = 1'800'000'000;

class HistoryCommands : public ::testing::Test {
 protected:
  HistoryCommands() {
    stdfs::create_directories(sync::state_dir(root()));
    store_ = sync::Versions::open(root());
  }
  const stdfs::path& root() const { return tmp_.path(); }
  std::int64_t keep(const std::string& rel, sync::Origin origin, const std::string& text) {
    // The title is the file name without its extension: "Work/Plan.md" is kept as "Plan", the name
    // the restore message later shows.
    store_->keep({.flag = "~zod/work", .path = rel, .title = stdfs::path(rel).stem().string()},
                 origin, text, kNow);
    // History lists the newest row first, so the front is the row kept just above.
    return store_->history(rel).front().id;
  }

  // Declared before the store so that it is destroyed after it: the store is let go while its
  // directory still exists.
  testing::TempDir tmp_;
  std::shared_ptr<sync::Versions> store_;
};

TEST_F(HistoryCommands, PathsAreTakenInsideTheSyncDirectoryOnly) {
  write_file(root() / "Work/Plan.md", "x");
  struct Case {
    std::string given;
    std::optional<std::string> rel;
  };
  // Absolute and relative spellings must end in the same relative path, with ".." resolved first.
  // The root itself is refused, as it names no note.
  for (const auto& c : {Case{(root() / "Work/Plan.md").string(), "Work/Plan.md"},
                        Case{"Work/Plan.md", "Work/Plan.md"},
                        Case{"Work/Gone.md", "Work/Gone.md"},  // a deleted file has a history
                        Case{(root() / "Work/../Work/Plan.md").string(), "Work/Plan.md"},
                        Case{"/etc/passwd", std::nullopt}, Case{"../outside.md", std::nullopt},
                        Case{root().string(), std::nullopt}}) {
    SCOPED_TRACE(c.given);
    const auto rel = note_in(root(), c.given);
    if (c.rel) {
      // The fallback text turns an unexpected error into a readable mismatch instead of an access
      // to a missing value.
      EXPECT_EQ(rel.value_or("(error)"), *c.rel);
    } else {
      ASSERT_FALSE(rel);
      EXPECT_EQ(rel.error().display(),
                c.given + " is not in the sync directory " + root().string());
    }
  }
}

TEST_F(HistoryCommands, RestoreWritesAVersionBackAndKeepsWhatWasThere) {
  const auto older = keep("Work/Plan.md", sync::Origin::ShipReplaced, "older\n");
  keep("Work/Plan.md", sync::Origin::ShipReplaced, "newer\n");
  write_file(root() / "Work/Plan.md", "now\n");

  // Without an id the newest kept version is taken, here "newer", and the "now" on disk is kept
  // before it is overwritten.
  const auto newest = restore_version(root(), "Work/Plan.md", std::nullopt, kNow);
  ASSERT_TRUE(newest) << newest.error().display();
  EXPECT_EQ(read_file(root() / "Work/Plan.md"), "newer\n");
  ASSERT_TRUE(restore_version(root(), "Work/Plan.md", older, kNow));
  EXPECT_EQ(read_file(root() / "Work/Plan.md"), "older\n");
  // Both texts it replaced are kept, "now" among them.
  const auto lines = history_lines(root(), "Work/Plan.md").value();
  // Two rows kept by hand plus one per restore, "now" and then "newer", make four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("replaced by a restore"), std::string::npos) << lines[0];

  // The file holds this text since the restore above, so the call succeeds with a different
  // message.
  EXPECT_EQ(restore_version(root(), "Work/Plan.md", older, kNow).value_or(""),
            "Work/Plan.md already holds version " + std::to_string(older));
  EXPECT_EQ(restore_version(root(), "Work/Plan.md", 999, kNow).error().display(),
            "999 is no version of Work/Plan.md (see tandrel history Work/Plan.md)");
  // This file exists but has no kept rows, which gets its own message, distinct from that of a
  // missing name.
  write_file(root() / "Work/Other.md", "never replaced\n");
  EXPECT_EQ(restore_version(root(), "Work/Other.md", std::nullopt, kNow).error().display(),
            "No earlier texts of Work/Other.md are kept");
  // A name that is not there is said to be missing, not to lack a history.
  for (const auto& missing :
       {history_lines(root(), "Work/Plann.md").error().display(),
        restore_version(root(), "Work/Plann.md", std::nullopt, kNow).error().display()}) {
    EXPECT_EQ(missing, "There is no Work/Plann.md in the sync directory " + root().string() +
                           ", and no earlier texts of it are kept");
  }
}

TEST_F(HistoryCommands, ADeletedNoteComesBackUnderAFreeNameInTheNearestDirectory) {
  // Only Work exists. Gone and Deeper do not, so the restore has to climb from Work/Gone/Deeper to
  // Work.
  stdfs::create_directories(root() / "Work");
  const auto deep = keep("Work/Gone/Deeper/Plan.md", sync::Origin::ShipDeleted, "deep\n");
  const auto taken = keep("Work/Taken.md", sync::Origin::LocalDeleted, "old taken\n");
  write_file(root() / "Work/Taken.md", "a new file took the name\n");

  EXPECT_EQ(restore_deleted(root(), deep).value_or(""),
            "Restored Plan as Work/Plan.md; it syncs as a new note");
  EXPECT_EQ(read_file(root() / "Work/Plan.md"), "deep\n");
  EXPECT_EQ(restore_deleted(root(), taken).value_or(""),
            "Restored Taken as Work/Taken (restored).md; it syncs as a new note");
  EXPECT_EQ(read_file(root() / "Work/Taken.md"), "a new file took the name\n");
  // Restoring does not use up the row: the same id works again, and the next free name counts on
  // from 2.
  EXPECT_TRUE(restore_deleted(root(), taken));
  EXPECT_TRUE(stdfs::exists(root() / "Work/Taken (restored 2).md"));

  const auto lines = deleted_lines(root(), "~zod/work", kNow).value();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(deleted_lines(root(), "~zod/home", kNow).value().empty());

  // A row pointing out of the sync directory writes nothing there.
  const auto escape = keep("Work/../../escape.md", sync::Origin::ShipDeleted, "out\n");
  // "Work/.." is the root and the second ".." leaves it, so the path would land beside the sync
  // directory.
  EXPECT_EQ(restore_deleted(root(), escape).error().display(),
            "Work/../../escape.md has no place in the sync directory");
  EXPECT_FALSE(stdfs::exists(root().parent_path() / "escape.md"));

  // The climb stops at the notebook's own directory. With Work gone the note is not put in the
  // root, but refused.
  stdfs::remove_all(root() / "Work");
  EXPECT_EQ(restore_deleted(root(), deep).error().display(),
            "The notebook's directory " + (root() / "Work").string() + " is gone");
  EXPECT_EQ(restore_deleted(root(), 12345).error().display(),
            "No kept text has the id 12345 (see tandrel deleted)");
}

}  // namespace
}  // namespace tandrel::commands
