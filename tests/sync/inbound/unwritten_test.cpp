// The ship changes waiting to be written again, on their own: where each
// lands, which are due, what they hold back, and what makes them moot.
#include "sync/inbound/unwritten.hpp"

#include <gtest/gtest.h>

#include "sync/core/content.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
namespace ev = urbit::event;
using namespace std::chrono_literals;

// No test here creates this directory. The expected targets are the recorded paths joined onto it.
const stdfs::path kRootDir = "/sync";
const std::string kBookFlag = "~zod/nb";

// Every test starts from these records: notebook 7 with root folder 1, folder 2 below it and note
// 10 at revision 3. A folder's `localPath` is relative to the notebook's directory, while a note's
// starts at the sync root and so includes `nb`. Changing an id, path or revision here shifts the
// expectations below.
SyncState book() {
  SyncState state = SyncState::fresh("~zod");
  NotebookSync nb{.notebookId = 7, .title = "NB", .localDir = "nb"};
  nb.folders[1] = {.folderId = 1, .name = "/", .localPath = ""};
  nb.folders[2] = {.folderId = 2, .name = "Work", .parentFolderId = 1, .localPath = "Work"};
  nb.notes.put({.noteId = 10,
                .title = "Plan",
                .folderId = 2,
                .revision = 3,
                .contentHash = content_hash("old"),
                .localPath = "nb/Work/Plan.md"});
  state.notebooks[kBookFlag] = nb;
  return state;
}

// The revision goes into both the event and the note inside it, so the two can't disagree.
urbit::Event update(std::uint64_t revision) {
  return ev::NoteUpdated{
      .noteId = 10,
      .notebookId = 7,
      .revision = revision,
      .note = {.id = 10, .notebookId = 7, .folderId = 2, .title = "Plan", .revision = revision}};
}

// Without a `due` argument the change gets the clock's epoch, the same instant the tests call
// `t0`.
Unwritten::Change change(urbit::Event event, runtime::SteadyTime due = {}) {
  return {.flag = kBookFlag, .event = std::move(event), .failures = 1, .due = due, .why = "full"};
}

// A recorded note resolves to its file. A new note or folder has no path of its own yet, so it
// resolves to the directory it will go into. Renames resolve to the path still on record: folder 2
// gives `nb/Work`, not `Jobs`.
TEST(Unwritten, EachChangeLandsWhereTheRecordsSayNow) {
  const SyncState state = book();
  const Unwritten unwritten(kRootDir);
  struct Case {
    const char* name;
    urbit::Event event;
    std::optional<stdfs::path> target;
  };
  const std::vector<Case> cases = {
      {"a note's text", update(4), kRootDir / "nb/Work/Plan.md"},
      {"a new note",
       ev::NoteCreated{.noteId = 11, .notebookId = 7, .note = {.id = 11, .folderId = 2}},
       kRootDir / "nb/Work"},
      {"a new folder at the top",
       ev::FolderCreated{.folderId = 3, .notebookId = 7, .folder = {.id = 3, .name = "New"}},
       kRootDir / "nb"},
      {"a folder renamed", ev::FolderRenamed{.folderId = 2, .notebookId = 7, .name = "Jobs"},
       kRootDir / "nb/Work"},
      {"the notebook renamed", ev::NotebookRenamed{.notebookId = 7, .title = "B"}, kRootDir / "nb"},
      {"a folder no longer recorded", ev::FolderDeleted{.folderId = 9, .notebookId = 7},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwritten.target(change(c.event), state), c.target);
  }
  // Note 10 is on record, but under another flag. An unknown flag yields no target even when the
  // ids match.
  EXPECT_EQ(unwritten.target({.flag = "~zod/gone", .event = update(4)}, state), std::nullopt);
}

TEST(Unwritten, DueChangesAndThoseNearAPathAreTakenInOrder) {
  const SyncState state = book();
  Unwritten unwritten(kRootDir);
  const runtime::SteadyTime t0{};
  unwritten.wait(change(update(4), t0 + 8s));
  unwritten.wait(change(ev::FolderRenamed{.folderId = 2, .notebookId = 7, .name = "J"}, t0 + 2s));
  unwritten.wait(change(ev::NotebookRenamed{.notebookId = 7, .title = "B"}, t0 + 4s));
  // The earliest due time counts, not the first one queued, which was 8 s.
  EXPECT_EQ(unwritten.next_deadline(), t0 + 2s);
  EXPECT_EQ(unwritten.first()->due, t0 + 2s);

  EXPECT_TRUE(unwritten.take(t0 + 1s, state).empty());
  // At 5 s the changes due at 2 s and 4 s come out, and the one due at 8 s stays.
  const auto due = unwritten.take(t0 + 5s, state);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::FolderRenamed>(due[0].event));
  EXPECT_TRUE(std::holds_alternative<ev::NotebookRenamed>(due[1].event));

  // The disk changed at the note's file: its change goes whatever its due time.
  const stdfs::path plan = kRootDir / "nb/Work/Plan.md";
  // `t0` is 8 s before this change is due, so only the path can select it. A size of one also
  // shows that the previous take removed what it returned.
  EXPECT_EQ(unwritten.take(t0, state, &plan).size(), 1u);
  EXPECT_TRUE(unwritten.empty());
}

// The waiting folder rename lands at `nb/Work`, above the note's file, yet it holds nothing back.
// Only once the note's text waits too does the same query turn true.
TEST(Unwritten, OnlyANotesUnwrittenTextHoldsBackLocalChangesBelowIt) {
  const SyncState state = book();
  Unwritten unwritten(kRootDir);
  unwritten.wait(change(ev::FolderRenamed{.folderId = 2, .notebookId = 7, .name = "J"}));
  EXPECT_FALSE(unwritten.holds_back(LocalChange::at(kRootDir / "nb/Work/Plan.md"), state));
  unwritten.wait(change(update(4)));
  EXPECT_TRUE(unwritten.holds_back(LocalChange::at(kRootDir / "nb/Work/Plan.md"), state));
  // The directory above the waiting file is held as well, since a change there takes in the file.
  EXPECT_TRUE(unwritten.holds_back(LocalChange::at(kRootDir / "nb/Work"), state));
  // The new name has nothing waiting at it. The old one does, and that is enough to hold the
  // rename.
  EXPECT_TRUE(unwritten.holds_back(
      LocalChange::renamed(kRootDir / "nb/Work/Plan.md", kRootDir / "nb/Goals.md"), state));
  EXPECT_FALSE(unwritten.holds_back(LocalChange::at(kRootDir / "nb/Other.md"), state));
}

TEST(Unwritten, ANewerChangeMakesAnOlderOneMootAndTheDiskChangingNearOneMakesItDue) {
  const SyncState state = book();
  Unwritten unwritten(kRootDir);
  const runtime::SteadyTime t0{};
  unwritten.wait(change(update(4), t0 + 8s));
  // The same question gets the opposite answer at the end of the test, when the queue is empty: it
  // depends on what waits, not on the event alone.
  EXPECT_TRUE(unwritten.waits_again(update(5)));
  unwritten.drop_superseded_by(update(3));  // a late replay moots nothing
  EXPECT_EQ(unwritten.size(), 1u);

  // `nb/Other.md` neither is nor contains the waiting note's file, so the 8 s stand.
  unwritten.hasten_near(LocalChange::at(kRootDir / "nb/Other.md"), state, t0);
  EXPECT_EQ(unwritten.next_deadline(), t0 + 8s);
  // A change at a directory above the file pulls the due time forward to the time passed in, here
  // from 8 s to 1 s.
  unwritten.hasten_near(LocalChange::at(kRootDir / "nb/Work"), state, t0 + 1s);
  EXPECT_EQ(unwritten.next_deadline(), t0 + 1s);
  unwritten.hasten_near(LocalChange::rescan_of(kRootDir), state, t0);
  EXPECT_EQ(unwritten.next_deadline(), t0);

  // Revision 5 is above the waiting 4, so the older text need not be written any more.
  unwritten.drop_superseded_by(update(5));
  EXPECT_TRUE(unwritten.empty());
  EXPECT_FALSE(unwritten.waits_again(update(5)));
}

}  // namespace
}  // namespace tandrel::sync
