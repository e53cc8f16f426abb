/*
 * Sends events from the ship through apply_event against a real sync directory and checks the
 * returned paths, the in-memory records and the files on disk against one another. Fixture tests
 * seed records and files, apply an event with apply() or apply_on(), and compare; both helpers
 * finish by checking that no two records name the same file. apply_on() takes a Disk, so a
 * FaultyDisk can fail an operation, run a callback just before it, or stop after a set number of
 * operations. The tests without the fixture use the same hooks on replace_note_text and
 * remove_note_file, try the removal of leftover temporary files, or apply events in a directory
 * that folds case.
 */
#include "sync/inbound/ship_to_local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>

#include "support/casefold_fs.hpp"
#include "support/faulty_disk.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/one_notebook.hpp"
#include "support/temp_dir.hpp"
#include "sync/disk/files.hpp"
#include "sync/write/note_writer.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
namespace ev = urbit::event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<stdfs::path>;

// Id of the root folder, which SetUp records with an empty localPath. A note placed in it
// therefore lands directly in the notebook's directory, for example Work/Plan.md.
constexpr std::uint64_t kRoot = 1;

// A sync directory with one notebook "~zod/work" in Work/, its root folder
// recorded, and helpers to add recorded folders and notes.
class ApplyEvent : public ::testing::Test, protected testing::OneNotebook {
 protected:
  void SetUp() override {
    state.notebooks.emplace(flag,
                            NotebookSync{.notebookId = 1, .title = "Work", .localDir = "Work"});
    // Folder paths are kept relative to the notebook's directory, so the root's is empty and a
    // folder B inside A is "A/B". Note paths start at the sync directory instead, as in
    // "Work/A/B/Plan.md". A notebook rename must therefore rewrite the note paths but leave the
    // folder paths alone.
    nb().folders.emplace(kRoot, FolderSync{.folderId = kRoot, .name = "/", .localPath = ""});
    stdfs::create_directories(S / "Work");
  }

  // `rel` is relative to Work/ here, while add_note expects a path that begins with "Work/". The
  // name and the path are passed separately because a folder's directory may differ from its
  // title.
  void add_folder(std::uint64_t id, const std::string& name, std::uint64_t parent,
                  const std::string& rel) {
    nb().folders.emplace(
        id, FolderSync{.folderId = id, .name = name, .parentFolderId = parent, .localPath = rel});
    stdfs::create_directories(S / "Work" / rel);
  }

  // A note whose file holds `body` and whose record agrees with it.
  void add_note(std::uint64_t id, const std::string& title, std::uint64_t folder,
                const std::string& rel, const std::string& body) {
    // The hash is taken from `body`, not from the file, so a later write() to the same path makes
    // the file differ from its record. That is how the tests below produce a local edit the ship
    // has not seen.
    write(rel, body);
    nb().notes.put(NoteSync{.noteId = id,
                            .title = title,
                            .folderId = folder,
                            .revision = 1,
                            .contentHash = content_hash(body),
                            .localPath = rel,
                            .lastSyncedAt = 1});
  }

  // The default revision of 2 is one above the 1 that add_note records, so an update built with it
  // counts as newer and is applied. Tests about replays or exact revisions pass their own number.
  static urbit::Note note(std::uint64_t id, const std::string& title, std::uint64_t folder,
                          const std::string& body, std::uint64_t revision = 2) {
    return urbit::Note{.id = id,
                       .notebookId = 1,
                       .folderId = folder,
                       .title = title,
                       .bodyMd = body,
                       .revision = revision};
  }
  static urbit::Folder folder(std::uint64_t id, const std::string& name,
                              std::optional<std::uint64_t> parent) {
    return urbit::Folder{.id = id, .notebookId = 1, .name = name, .parentFolderId = parent};
  }

  // On failure this records a test failure and returns an empty list, so the caller's own checks
  // still run. The message is evaluated only when the expectation fails, which matters because
  // error() may not be called on a result that holds a value.
  Paths apply(const urbit::Event& e) {
    auto result = apply_event(e, flag, S, state);
    EXPECT_TRUE(result) << result.error().display();
    expect_one_file_per_record(state);
    return result ? *result : Paths{};
  }
  // The same through `disk`, at wall time 1000.
  std::expected<Paths, SyncError> apply_on(Disk& disk, const urbit::Event& e,
                                           std::optional<NameRules> names = std::nullopt) {
    // Rules that are not given are probed through the real disk, not through `disk`. Otherwise the
    // probe could use up a planned fault or count towards the operations that crash_after allows.
    const NameRules rules = names ? *names : NameRules::probe(posix_disk(), S);
    const ApplyContext ctx{.disk = disk, .sync_dir = S, .names = rules, .now = 1000};
    auto result = apply_event(ctx, e, flag, state);
    // Runs after a failed event as well, since an error must not leave two records on one file
    // either. It compares names under the same rules the event was applied with, so two spellings
    // that fold together count as one file.
    expect_one_file_per_record(state, rules);
    return result;
  }
};

// ---- common frame -----------------------------------------------------------

TEST_F(ApplyEvent, UnknownNotebookChangesNothingAndSavesNothing) {
  // An event for a flag without a record must succeed with no paths and leave the state equal to
  // this copy. Unlike the events in the next test, it must not write state.json either.
  const SyncState before = state;
  auto result = apply_event(ev::NoteDeleted{.noteId = 1, .notebookId = 5}, "~bus/other", S, state);
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, IsEmpty());
  EXPECT_EQ(state, before);
  EXPECT_FALSE(exists(".tandrel/state.json"));
  EXPECT_TRUE(logs.has("warning Received event for unknown notebook ~bus/other"));
}

// These events either concern members and notebooks, for which no file work is needed here, or
// name ids without a record. The latter must be ignored quietly, because failing them would turn a
// harmless late event into an error.
TEST_F(ApplyEvent, EventsWithoutDiskWorkOnlyRefreshLastSyncAndSave) {
  const urbit::Event events[] = {
      ev::NotebookCreated{.notebookId = 1}, ev::MemberJoined{.notebookId = 1, .who = "~bus"},
      ev::MemberLeft{.notebookId = 1, .who = "~bus"},
      // Records that do not exist: nothing happens, but the state is still saved.
      ev::NoteUpdated{.noteId = 99, .notebookId = 1, .note = note(99, "X", kRoot, "x")},
      ev::NoteDeleted{.noteId = 99, .notebookId = 1},
      ev::FolderRenamed{.folderId = 99, .name = "Y"}};
  for (const auto& e : events) {
    // The saved state and last_sync are cleared before each event. Otherwise what an earlier round
    // left behind would satisfy the checks and hide an event that saves nothing.
    std::filesystem::remove_all(S / ".tandrel");
    state.last_sync.reset();
    const auto before_tree = tree();
    EXPECT_THAT(apply(e), IsEmpty()) << urbit::type_name(e);
    EXPECT_TRUE(state.last_sync) << urbit::type_name(e);
    EXPECT_EQ(saved(), state) << urbit::type_name(e);
    // The event has just saved the state, yet the listing must be unchanged, so this comparison
    // relies on tree() leaving the state file out.
    EXPECT_EQ(tree(), before_tree);
  }
}

TEST_F(ApplyEvent, DiskFailureLeavesRecordsAsTheyWereAndSavesNothing) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "text");
  const SyncState before = state;
  // The disk is full when the new text is staged: the error names the note,
  // not the temporary file that could not be written.
  testing::FaultyDisk disk;
  // The path is left empty because the new text is staged under a temporary name that the test
  // cannot know in advance.
  disk.fail(testing::FaultyDisk::Op::WriteNew, {}, ENOSPC);
  auto result = apply_on(
      disk, ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", kRoot, "new")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SyncError::Kind::Io);
  // 28 is the value of ENOSPC on Linux and macOS, and the text before it is the system's own
  // message for that error.
  EXPECT_EQ(result.error().display(),
            fmt::format("IO error: No space left on device (os error 28): {}",
                        at("Work/Plan.md").string()));
  EXPECT_EQ(state, before);
  EXPECT_FALSE(exists(".tandrel/state.json"));
  // The exact listing also shows that the failed write left no temporary file next to the note.
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Plan.md"}));
}

// ---- notebook ---------------------------------------------------------------

TEST_F(ApplyEvent, NotebookRenamedMovesTheDirectoryAndTheRecordsBelowIt) {
  add_folder(2, "A", kRoot, "A");
  add_note(5, "Plan", 2, "Work/A/Plan.md", "text");
  // The colon cannot stay in the directory name, so "Job: 2" becomes "Job_ 2", while the title is
  // recorded as the ship sent it. A move reports two paths, the old one first.
  EXPECT_THAT(apply(ev::NotebookRenamed{.notebookId = 1, .title = "Job: 2"}),
              ElementsAre(at("Work"), at("Job_ 2")));
  EXPECT_EQ(nb().localDir, "Job_ 2");
  EXPECT_EQ(nb().title, "Job: 2");
  EXPECT_EQ(nb().notes.at(5).localPath, "Job_ 2/A/Plan.md");
  EXPECT_EQ(nb().folders.at(2).localPath, "A");
  EXPECT_EQ(read("Job_ 2/A/Plan.md"), "text");
  EXPECT_TRUE(logs.has("debug Renamed notebook to: Job: 2"));
  // The moved note is still found by the next event.
  apply(ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", 2, "ship")});
  EXPECT_EQ(read("Job_ 2/A/Plan.md"), "ship");
}

// Leading spaces and trailing dots are dropped, so "  Work.." gives "Work", which this notebook
// already has. Its own directory must not count as taken, or the rename would move it to "Work
// (2)" for nothing.
TEST_F(ApplyEvent, NotebookRenamedToTheSameDirectoryNameOnlyChangesTheTitle) {
  EXPECT_THAT(apply(ev::NotebookRenamed{.notebookId = 1, .title = "  Work.."}), IsEmpty());
  EXPECT_EQ(nb().title, "  Work..");
  EXPECT_EQ(nb().localDir, "Work");
}

TEST_F(ApplyEvent, NotebooksNeverShareADirectory) {
  // "Work" on a second ship, and a user's own directory named "Home".
  state.notebooks.emplace("~bus/work",
                          NotebookSync{.notebookId = 2, .title = "Other", .localDir = "Other"});
  stdfs::create_directories(S / "Other");
  stdfs::create_directories(S / "Home");
  write("Home/mine.md", "mine");
  // Calls apply_event directly because apply() passes the fixture's flag, and this event belongs
  // to the second notebook. "Work" is taken by the first, so the next free name is "Work (2)".
  auto renamed =
      apply_event(ev::NotebookRenamed{.notebookId = 2, .title = "Work"}, "~bus/work", S, state);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(state.notebooks.at("~bus/work").localDir, "Work (2)");
  EXPECT_THAT(*renamed, ElementsAre(at("Other"), at("Work (2)")));
  // No record mentions Home, so a look at the disk is what shows the name is taken. Moving into it
  // would mix the user's mine.md with the notebook's files.
  apply(ev::NotebookRenamed{.notebookId = 1, .title = "Home"});
  EXPECT_EQ(nb().localDir, "Home (2)");
  EXPECT_EQ(read("Home/mine.md"), "mine");
  // A notebook's directory name stays reserved while it is missing on disk.
  state.notebooks.emplace("~nec/gone",
                          NotebookSync{.notebookId = 3, .title = "Gone", .localDir = "Gone"});
  apply(ev::NotebookRenamed{.notebookId = 1, .title = "Gone"});
  EXPECT_EQ(nb().localDir, "Gone (2)");
}

// ---- folders ----------------------------------------------------------------

TEST_F(ApplyEvent, FolderCreatedMakesTheNestedDirectory) {
  // The new folder's path is its parent's localPath plus its own cleaned name: "A" and "B:1" give
  // "A/B_1". The record keeps the name with its colon, so the ship's spelling is not lost.
  add_folder(2, "A", kRoot, "A");
  EXPECT_THAT(
      apply(ev::FolderCreated{.folderId = 3, .notebookId = 1, .folder = folder(3, "B:1", 2)}),
      ElementsAre(at("Work/A/B_1")));
  EXPECT_TRUE(stdfs::is_directory(at("Work/A/B_1")));
  EXPECT_EQ(nb().folders.at(3),
            (FolderSync{.folderId = 3, .name = "B:1", .parentFolderId = 2, .localPath = "A/B_1"}));
  EXPECT_TRUE(logs.has("debug Created folder: B:1"));
}

TEST_F(ApplyEvent, FolderCreatedForTheRootMakesNoDirectory) {
  // Drops the root record made by SetUp, so that the event has to create it. A folder without a
  // parent gets an empty localPath, and as its directory is the notebook's own, no path is
  // reported.
  nb().folders.clear();
  EXPECT_THAT(apply(ev::FolderCreated{
                  .folderId = 1, .notebookId = 1, .folder = folder(1, "/", std::nullopt)}),
              IsEmpty());
  EXPECT_EQ(nb().folders.at(1).localPath, "");
}

// Creation treats an existing name in three ways: a directory without a record is adopted with its
// contents, a directory recorded for another folder is avoided, and a plain file is avoided.
TEST_F(ApplyEvent, FolderCreatedTakesOverAnUntrackedDirectoryButNotAnotherFolders) {
  // Made on disk first and echoed back by the ship: the same directory.
  stdfs::create_directories(S / "Work/Ideas");
  write("Work/Ideas/x.md", "x");
  apply(ev::FolderCreated{.folderId = 2, .notebookId = 1, .folder = folder(2, "Ideas", kRoot)});
  EXPECT_EQ(nb().folders.at(2).localPath, "Ideas");
  // A second ship folder whose name sanitizes alike gets its own directory.
  EXPECT_THAT(apply(ev::FolderCreated{
                  .folderId = 3, .notebookId = 1, .folder = folder(3, "Ideas?", kRoot)}),
              ElementsAre(at("Work/Ideas_")));
  EXPECT_THAT(apply(ev::FolderCreated{
                  .folderId = 4, .notebookId = 1, .folder = folder(4, "Ideas:", kRoot)}),
              ElementsAre(at("Work/Ideas_ (2)")));
  // A file in the way is not a directory to share.
  write("Work/Notes", "a plain file");
  apply(ev::FolderCreated{.folderId = 5, .notebookId = 1, .folder = folder(5, "Notes", kRoot)});
  EXPECT_EQ(nb().folders.at(5).localPath, "Notes (2)");
  EXPECT_EQ(read("Work/Notes"), "a plain file");
}

TEST_F(ApplyEvent, FolderRenamedCarriesTheRecordsBelowIt) {
  add_folder(2, "A", kRoot, "A");
  add_folder(3, "B", 2, "A/B");
  add_note(5, "Plan", 3, "Work/A/B/Plan.md", "plan");
  add_note(6, "Top", kRoot, "Work/A.md", "top");  // a sibling sharing the prefix text only
  // The old prefix is replaced in whole path components: "Work/A/B/Plan.md" becomes
  // "Work/Renamed/B/Plan.md", while "Work/A.md" stays, because "A.md" is a different component
  // from "A". Comparing plain text prefixes would have corrupted the path of note 6.
  EXPECT_THAT(apply(ev::FolderRenamed{.folderId = 2, .notebookId = 1, .name = "Renamed"}),
              ElementsAre(at("Work/A"), at("Work/Renamed")));
  EXPECT_EQ(nb().folders.at(2).name, "Renamed");
  EXPECT_EQ(nb().folders.at(2).localPath, "Renamed");
  EXPECT_EQ(nb().folders.at(3).localPath, "Renamed/B");
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/Renamed/B/Plan.md");
  EXPECT_EQ(nb().notes.at(6).localPath, "Work/A.md");
  EXPECT_TRUE(logs.has("debug Renamed folder to: Renamed"));
  // Later events find the moved files.
  apply(ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", 3, "ship")});
  EXPECT_EQ(read("Work/Renamed/B/Plan.md"), "ship");
  EXPECT_FALSE(exists("Work/Renamed/B/Plan.conflict.md"));
  // The lookup by path has to follow the folder rename as well, not just the localPath inside the
  // record, or a change to the moved file would no longer be matched to its note.
  EXPECT_TRUE(state.find_note_by_path("Work/Renamed/B/Plan.md"));
}

TEST_F(ApplyEvent, FolderRenamedOrMovedOntoATakenNameGetsAFreeOne) {
  add_folder(2, "A", kRoot, "A");
  add_folder(3, "B", kRoot, "B");
  write("Work/A/a.md", "a");
  write("Work/B/b.md", "b");
  // This directory has no record. A new folder would adopt it, as tested above, but a renamed
  // folder brings a directory of its own, and the two must not be merged.
  stdfs::create_directories(S / "Work/Mine");
  write("Work/Mine/mine.md", "mine");
  // Folder 3 holds "B", so folder 2 takes "B (2)". The next rename frees "B", but folder 2 keeps
  // the name it was given.
  apply(ev::FolderRenamed{.folderId = 2, .notebookId = 1, .name = "B"});
  EXPECT_EQ(nb().folders.at(2).localPath, "B (2)");
  apply(ev::FolderRenamed{.folderId = 3, .notebookId = 1, .name = "Mine"});
  EXPECT_EQ(nb().folders.at(3).localPath, "Mine (2)");
  EXPECT_EQ(read("Work/B (2)/a.md"), "a");
  EXPECT_EQ(read("Work/Mine (2)/b.md"), "b");
  EXPECT_EQ(read("Work/Mine/mine.md"), "mine");
}

TEST_F(ApplyEvent, FolderMovedCarriesTheRecordsBelowIt) {
  add_folder(2, "A", kRoot, "A");
  add_folder(3, "B", 2, "A/B");
  add_folder(4, "C", kRoot, "C");
  add_note(5, "Plan", 3, "Work/A/B/Plan.md", "plan");
  // The path is rebuilt from the new parent, so "A/B" becomes "C/B", and the note below it
  // follows. The folder keeps its own name, because nothing in C is called B.
  EXPECT_THAT(apply(ev::FolderMoved{.folderId = 3, .notebookId = 1, .newParentFolderId = 4}),
              ElementsAre(at("Work/A/B"), at("Work/C/B")));
  EXPECT_EQ(nb().folders.at(3).parentFolderId, 4u);
  EXPECT_EQ(nb().folders.at(3).localPath, "C/B");
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/C/B/Plan.md");
  EXPECT_EQ(read("Work/C/B/Plan.md"), "plan");
  EXPECT_TRUE(logs.has("debug Moved folder B"));
  // To a parent without a record: directly into the notebook directory.
  EXPECT_THAT(apply(ev::FolderMoved{.folderId = 3, .notebookId = 1, .newParentFolderId = 77}),
              ElementsAre(at("Work/C/B"), at("Work/B")));
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/B/Plan.md");
}

// Folder 3 lies inside folder 2, so moving 2 into 3 would close a loop of parents and ask for a
// directory to be moved below itself. Both attempts must succeed without doing anything.
TEST_F(ApplyEvent, FolderMovedIntoItselfIsRefused) {
  add_folder(2, "A", kRoot, "A");
  add_folder(3, "B", 2, "A/B");
  const SyncState before = state;
  EXPECT_THAT(apply(ev::FolderMoved{.folderId = 2, .notebookId = 1, .newParentFolderId = 3}),
              IsEmpty());
  EXPECT_THAT(apply(ev::FolderMoved{.folderId = 2, .notebookId = 1, .newParentFolderId = 2}),
              IsEmpty());
  // Compares just the folder records, because an event that changes nothing may still refresh
  // last_sync, and the whole state would then differ.
  EXPECT_EQ(nb().folders, before.notebooks.at(flag).folders);
  EXPECT_TRUE(stdfs::is_directory(at("Work/A/B")));
}

TEST_F(ApplyEvent, FolderDeletedRemovesOnlyAnEmptyDirectory) {
  add_folder(2, "Empty", kRoot, "Empty");
  add_folder(3, "Full", kRoot, "Full");
  // An empty hidden file is enough to count as content. The test is whether the directory holds
  // anything, not whether it holds notes.
  write("Work/Full/.hidden", "");
  EXPECT_THAT(apply(ev::FolderDeleted{.folderId = 2, .notebookId = 1}),
              ElementsAre(at("Work/Empty")));
  EXPECT_FALSE(exists("Work/Empty"));
  // The record goes in both cases, but here the directory stays and no path is reported, as
  // nothing on disk changed. Deleting the contents as well could destroy files the ship knows
  // nothing about.
  EXPECT_THAT(apply(ev::FolderDeleted{.folderId = 3, .notebookId = 1}), IsEmpty());
  EXPECT_TRUE(exists("Work/Full/.hidden"));
  EXPECT_FALSE(nb().folders.contains(2));
  EXPECT_FALSE(nb().folders.contains(3));
  EXPECT_TRUE(logs.has("warning Folder Full not empty, leaving on disk"));
  EXPECT_TRUE(logs.has("debug Deleted folder: Full"));
  EXPECT_TRUE(logs.has("debug Deleted folder: Empty"));
}

// The root's localPath is empty, so joining it to the notebook's directory gives that directory
// itself. Without a special case, a rename, move or delete of the root would hit the whole
// notebook.
TEST_F(ApplyEvent, TheRootFolderNeverAddressesTheNotebookDirectory) {
  stdfs::remove_all(S / "Work");
  stdfs::create_directories(S / "Work");  // empty: a delete would remove it
  const auto before = tree();
  const urbit::Event events[] = {
      ev::FolderRenamed{.folderId = kRoot, .notebookId = 1, .name = "X"},
      ev::FolderMoved{.folderId = kRoot, .notebookId = 1, .newParentFolderId = 4},
      ev::FolderDeleted{.folderId = kRoot, .notebookId = 1}};
  for (const auto& e : events) {
    EXPECT_THAT(apply(e), IsEmpty()) << urbit::type_name(e);
    EXPECT_EQ(tree(), before);
    // at() would throw if the record were gone, so this also shows that the root's record outlives
    // a FolderDeleted for it.
    EXPECT_EQ(nb().folders.at(kRoot).localPath, "");
  }
}

// ---- notes ------------------------------------------------------------------

TEST_F(ApplyEvent, NoteCreatedWritesTheFileAndRecord) {
  add_folder(2, "A", kRoot, "A");
  // The revision of 3 comes from the note inside the event, and the hash is that of the text just
  // written. From then on the record describes exactly what is on disk, which is what lets a later
  // event recognise a local edit.
  EXPECT_THAT(apply(ev::NoteCreated{
                  .noteId = 5, .notebookId = 1, .note = note(5, "Plan?", 2, "# Plan", 3)}),
              ElementsAre(at("Work/A/Plan_.md")));
  EXPECT_EQ(read("Work/A/Plan_.md"), "# Plan");
  const NoteSync& r = nb().notes.at(5);
  EXPECT_EQ(r.title, "Plan?");
  EXPECT_EQ(r.folderId, 2u);
  EXPECT_EQ(r.revision, 3u);
  EXPECT_EQ(r.contentHash, content_hash("# Plan"));
  EXPECT_EQ(r.localPath, "Work/A/Plan_.md");
  // apply() does not set a time, so just a value above zero can be expected here, whereas
  // apply_on() fixes the time at 1000.
  EXPECT_GT(r.lastSyncedAt, 0u);
  EXPECT_TRUE(logs.has("debug Created note: Plan?"));
  EXPECT_EQ(saved(), state);
}

// The wanted name may belong to a recorded note, to an untracked file with other text, or to an
// untracked file with the same text. The first two get a numbered name; the third becomes the
// note's file without a write.
TEST_F(ApplyEvent, NoteCreatedNeverClobbersExistingText) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "another note");
  write("Work/Ideas.md", "untracked text");
  write("Work/Same.md", "same text");
  EXPECT_THAT(
      apply(ev::NoteCreated{.noteId = 6, .notebookId = 1, .note = note(6, "Plan", kRoot, "new")}),
      ElementsAre(at("Work/Plan (2).md")));
  EXPECT_THAT(
      apply(ev::NoteCreated{.noteId = 7, .notebookId = 1, .note = note(7, "Ideas", kRoot, "ship")}),
      ElementsAre(at("Work/Ideas (2).md")));
  // An untracked file holding exactly the note's text is taken over as is.
  EXPECT_THAT(apply(ev::NoteCreated{
                  .noteId = 8, .notebookId = 1, .note = note(8, "Same", kRoot, "same text")}),
              IsEmpty());
  EXPECT_EQ(read("Work/Plan.md"), "another note");
  EXPECT_EQ(read("Work/Plan (2).md"), "new");
  EXPECT_EQ(read("Work/Ideas.md"), "untracked text");
  EXPECT_EQ(read("Work/Ideas (2).md"), "ship");
  EXPECT_EQ(nb().notes.at(6).localPath, "Work/Plan (2).md");
  EXPECT_EQ(nb().notes.at(7).localPath, "Work/Ideas (2).md");
  EXPECT_EQ(nb().notes.at(8).localPath, "Work/Same.md");
}

TEST_F(ApplyEvent, NoteCreatedForANoteAlreadyOnDiskKeepsItsFileAndItsEdits) {
  // Created locally in a directory without a folder record, recorded by the
  // push; the ship's echo must not move or duplicate it.
  add_note(5, "Plan", 0, "Work/Unknown/Plan.md", "pushed text");
  EXPECT_THAT(apply(ev::NoteCreated{
                  .noteId = 5, .notebookId = 1, .note = note(5, "Plan", kRoot, "pushed text")}),
              IsEmpty());
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/Unknown/Plan.md");
  EXPECT_FALSE(exists("Work/Plan.md"));
  // A repeat after the file was edited locally: the edit is kept aside.
  write("Work/Unknown/Plan.md", "edited");
  // The file now differs from both the recorded text and the incoming one, so it is copied before
  // it is replaced. The copy is listed first, ahead of the note itself.
  EXPECT_THAT(
      apply(ev::NoteCreated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", kRoot, "ship")}),
      ElementsAre(at("Work/Unknown/Plan.conflict.md"), at("Work/Unknown/Plan.md")));
  EXPECT_EQ(read("Work/Unknown/Plan.conflict.md"), "edited");
  EXPECT_EQ(read("Work/Unknown/Plan.md"), "ship");
}

// The slash in "Road/map" is replaced, giving "Road_map.md". Taken literally, the title would have
// named a file in a subdirectory Road.
TEST_F(ApplyEvent, NoteRenamedRenamesTheFile) {
  add_folder(2, "A", kRoot, "A");
  add_note(5, "Plan", 2, "Work/A/Plan.md", "plan");
  EXPECT_THAT(apply(ev::NoteRenamed{.noteId = 5, .notebookId = 1, .title = "Road/map"}),
              ElementsAre(at("Work/A/Plan.md"), at("Work/A/Road_map.md")));
  EXPECT_EQ(nb().notes.at(5).title, "Road/map");
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/A/Road_map.md");
  EXPECT_EQ(read("Work/A/Road_map.md"), "plan");
  EXPECT_TRUE(logs.has("debug Renamed note to: Road/map"));
}

// With no file to move, the record still takes the new name, and a later update writes the text
// there. The list is empty because the disk was not touched.
TEST_F(ApplyEvent, NoteRenamedWithItsFileMissingOnlyUpdatesTheRecord) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "plan");
  stdfs::remove(at("Work/Plan.md"));
  EXPECT_THAT(apply(ev::NoteRenamed{.noteId = 5, .notebookId = 1, .title = "Road"}), IsEmpty());
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/Road.md");
  EXPECT_EQ(nb().notes.at(5).title, "Road");
}

// Names are resolved within the target directory. "Road" is taken in Work, so note 5 becomes "Road
// (2)", but it is free in A, so note 6 keeps its name on the move.
TEST_F(ApplyEvent, NoteRenamedOrMovedOntoATakenNameKeepsBothFiles) {
  add_folder(2, "A", kRoot, "A");
  add_note(5, "Plan", kRoot, "Work/Plan.md", "five");
  add_note(6, "Road", kRoot, "Work/Road.md", "six");
  write("Work/A/Plan.md", "untracked in A");
  EXPECT_THAT(apply(ev::NoteRenamed{.noteId = 5, .notebookId = 1, .title = "Road"}),
              ElementsAre(at("Work/Plan.md"), at("Work/Road (2).md")));
  EXPECT_THAT(apply(ev::NoteMoved{.noteId = 6, .notebookId = 1, .folderId = 2}),
              ElementsAre(at("Work/Road.md"), at("Work/A/Road.md")));
  // Work/Plan.md is free again because note 5 has moved to "Road (2).md". Moving note 7 then meets
  // the untracked A/Plan.md, which has no record and shows up just on disk.
  add_note(7, "Plan", kRoot, "Work/Plan.md", "seven");
  EXPECT_THAT(apply(ev::NoteMoved{.noteId = 7, .notebookId = 1, .folderId = 2}),
              ElementsAre(at("Work/Plan.md"), at("Work/A/Plan (2).md")));
  EXPECT_EQ(read("Work/Road (2).md"), "five");
  EXPECT_EQ(read("Work/A/Road.md"), "six");
  EXPECT_EQ(read("Work/A/Plan.md"), "untracked in A");
  EXPECT_EQ(read("Work/A/Plan (2).md"), "seven");
  EXPECT_EQ(nb().notes.at(7).localPath, "Work/A/Plan (2).md");
}

TEST_F(ApplyEvent, NoteMovedMovesTheFile) {
  add_folder(2, "A", kRoot, "A");
  add_note(5, "Plan", kRoot, "Work/Plan.md", "plan");
  EXPECT_THAT(apply(ev::NoteMoved{.noteId = 5, .notebookId = 1, .folderId = 2}),
              ElementsAre(at("Work/Plan.md"), at("Work/A/Plan.md")));
  EXPECT_EQ(nb().notes.at(5).folderId, 2u);
  EXPECT_EQ(nb().notes.at(5).localPath, "Work/A/Plan.md");
  EXPECT_TRUE(logs.has("debug Moved note Plan to folder 2"));
  // Into a folder without a record: the notebook directory.
  EXPECT_THAT(apply(ev::NoteMoved{.noteId = 5, .notebookId = 1, .folderId = 88}),
              ElementsAre(at("Work/A/Plan.md"), at("Work/Plan.md")));
  // The unknown folder id is recorded as the ship sent it, even though the file has to go into the
  // notebook's directory.
  EXPECT_EQ(nb().notes.at(5).folderId, 88u);
}

TEST_F(ApplyEvent, NoteDeletedRemovesAnUnchangedFile) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "plan");
  add_note(6, "Gone", kRoot, "Work/Gone.md", "gone");
  stdfs::remove(at("Work/Gone.md"));
  EXPECT_THAT(apply(ev::NoteDeleted{.noteId = 5, .notebookId = 1}),
              ElementsAre(at("Work/Plan.md")));
  EXPECT_FALSE(exists("Work/Plan.md"));
  // Note 6 has no file any more. The delete must still succeed and drop the record, and it reports
  // no path because it removed nothing.
  EXPECT_THAT(apply(ev::NoteDeleted{.noteId = 6, .notebookId = 1}), IsEmpty());
  EXPECT_TRUE(nb().notes.empty());
  EXPECT_TRUE(logs.has("debug Deleted note: Plan"));
  EXPECT_TRUE(logs.has("debug Deleted note: Gone"));
}

TEST_F(ApplyEvent, NoteDeletedKeepsAFileWithUnsentEdits) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "plan");
  write("Work/Plan.md", "edited, not yet sent");
  // The file's text no longer matches the recorded hash, which is what marks it as edited. The
  // record goes all the same, so the file stays behind as an untracked one.
  EXPECT_THAT(apply(ev::NoteDeleted{.noteId = 5, .notebookId = 1}), IsEmpty());
  EXPECT_EQ(read("Work/Plan.md"), "edited, not yet sent");
  EXPECT_FALSE(nb().notes.contains(5));
  EXPECT_TRUE(logs.has(
      "warning Note Plan was deleted on the ship but has local edits, keeping Work/Plan.md"));
  EXPECT_TRUE(logs.has("debug Deleted note: Plan"));
}

TEST_F(ApplyEvent, NoteUpdatedConflictCases) {
  struct Row {
    const char* name;
    std::optional<std::string> local;  // the file's text before the event; nullopt: no file
    bool earlier_conflict;             // a Plan.conflict.md already exists
    // The paths the event must return, in this order: a conflict copy comes before the note.
    std::vector<std::string> paths;
    // The complete contents of Work after the event. The number of entries is compared too, so a
    // stray file fails the row.
    std::vector<std::pair<std::string, std::string>> files;
  };
  // A copy is made when the local text differs from both the agreed text and the ship's. If
  // Plan.conflict.md already holds other text, the number goes before the suffix: "Plan
  // (2).conflict.md". If it holds the very same text, it is reused, yet still reported.
  const Row rows[] = {
      {"unchanged", "agreed", false, {"Work/Plan.md"}, {{"Work/Plan.md", "ship"}}},
      {"edited to the ship's text", "ship", false, {"Work/Plan.md"}, {{"Work/Plan.md", "ship"}}},
      {"edited to other text",
       "local",
       false,
       {"Work/Plan.conflict.md", "Work/Plan.md"},
       {{"Work/Plan.md", "ship"}, {"Work/Plan.conflict.md", "local"}}},
      {"second conflict",
       "local 2",
       true,
       {"Work/Plan (2).conflict.md", "Work/Plan.md"},
       {{"Work/Plan.md", "ship"},
        {"Work/Plan.conflict.md", "first"},
        {"Work/Plan (2).conflict.md", "local 2"}}},
      {"file missing", std::nullopt, false, {"Work/Plan.md"}, {{"Work/Plan.md", "ship"}}},
      // A try the disk refused before kept it already.
      {"edit kept already",
       "first",
       true,
       {"Work/Plan.conflict.md", "Work/Plan.md"},
       {{"Work/Plan.md", "ship"}, {"Work/Plan.conflict.md", "first"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with an empty directory and no notes, so the event's revision 7 is compared
    // with the 1 from add_note and no conflict copy is carried over from the row before.
    stdfs::remove_all(S / "Work");
    stdfs::create_directories(S / "Work");
    nb().notes.clear();
    add_note(5, "Plan", kRoot, "Work/Plan.md", "agreed");
    if (row.local) {
      write("Work/Plan.md", *row.local);
    } else {
      stdfs::remove(at("Work/Plan.md"));
    }
    if (row.earlier_conflict) write("Work/Plan.conflict.md", "first");
    Paths expected;
    for (const auto& p : row.paths) expected.push_back(at(p));
    EXPECT_EQ(apply(ev::NoteUpdated{.noteId = 5,
                                    .notebookId = 1,
                                    .revision = 7,
                                    .note = note(5, "Plan", kRoot, "ship", 7)}),
              expected);
    for (const auto& [rel, text] : row.files) EXPECT_EQ(read(rel), text) << rel;
    // Counts the entries directly in Work, which catches a leftover temporary file or a conflict
    // copy that the row does not expect.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(S / "Work"), stdfs::directory_iterator()),
              std::ssize(row.files));
    const NoteSync& r = nb().notes.at(5);
    EXPECT_EQ(r.revision, 7u);
    EXPECT_EQ(r.contentHash, content_hash("ship"));
    EXPECT_EQ(r.localPath, "Work/Plan.md");
    EXPECT_EQ(saved(), state);
  }
  EXPECT_TRUE(logs.has("warning Conflict detected for Plan, saved local as .conflict.md"));
  EXPECT_TRUE(logs.has("debug Updated note: Plan (rev 7)"));
}

// A conflict copy that became a note is a note: its own edit is kept in a
// copy of its own, not taken for one already kept.
TEST_F(ApplyEvent, AnEditedConflictCopyNoteGetsACopyOfItsOwn) {
  add_note(5, "Plan.conflict", kRoot, "Work/Plan.conflict.md", "agreed");
  // The note's own file has the name that a conflict copy of Plan.md would have. If it were
  // accepted as the place where "local" is already kept, writing the ship's text over it would
  // lose the edit.
  write("Work/Plan.conflict.md", "local");
  apply(ev::NoteUpdated{.noteId = 5,
                        .notebookId = 1,
                        .revision = 7,
                        .note = note(5, "Plan.conflict", kRoot, "ship", 7)});
  EXPECT_EQ(read("Work/Plan.conflict.md"), "ship");
  EXPECT_EQ(read("Work/Plan.conflict.conflict.md"), "local");
}

TEST_F(ApplyEvent, NoteUpdatedRefusesALocalFileThatIsNotUtf8) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "agreed");
  // The byte 0xE9 opens a longer sequence in UTF-8, and nothing follows it here, so the text is
  // invalid. The event has to fail and leave the file and its record as they are.
  write("Work/Plan.md", "caf\xe9");
  const SyncState before = state;
  auto result = apply_event(
      ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", kRoot, "ship")}, flag,
      S, state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io.kind, IoError::Kind::InvalidData);
  EXPECT_EQ(read("Work/Plan.md"), "caf\xe9");
  EXPECT_EQ(state, before);
}

TEST(ReplaceNoteText, ASaveLandingBetweenTheReadAndTheReplaceIsKept) {
  using Op = testing::FaultyDisk::Op;
  struct Row {
    const char* name;
    // Whether the disk can exchange two files in one step. If it cannot, replace_note_text has to
    // notice the save by reading the file again.
    bool can_swap;
  };
  for (const Row row : {Row{"swapped in", true}, Row{"file system without a swap", false}}) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    const auto path = tmp.path() / "Plan.md";
    testing::write_file(path, "agreed");
    testing::FaultyDisk disk;
    // The user's editor saves right after our look at the file.
    const auto save = [&] { testing::write_file(path, "typed just now"); };
    // With a swap, the save lands just before it, so the file that is swapped out carries the
    // typed text. Without one, Exchange fails with EINVAL and the save lands before the second
    // read of the path, so a single look at the start would miss it.
    if (row.can_swap) {
      disk.before(Op::Exchange, path, save);
    } else {
      disk.fail(Op::Exchange, path, EINVAL);
      disk.before(Op::Read, path, save, 2);
    }
    Paths paths;
    // The first hash is that of the text the note was last agreed on, so the first look at the
    // file finds no edit. The typed text can be noticed after that point alone.
    auto done = replace_note_text(disk, path, "ship", content_hash("agreed"), content_hash("ship"),
                                  "Plan", paths);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(paths, (Paths{tmp.path() / "Plan.conflict.md", path}));
    EXPECT_EQ(testing::read_file(tmp.path() / "Plan.conflict.md"), "typed just now");
    EXPECT_EQ(testing::read_file(path), "ship");
    // Only the note and its conflict copy: no temporary left behind.
    EXPECT_EQ(testing::tree(tmp.path()), (std::vector<std::string>{"Plan.conflict.md", "Plan.md"}));
  }
}

TEST(RemoveNoteFile, ASaveLandingBetweenTheCheckAndTheDeleteIsKept) {
  using Op = testing::FaultyDisk::Op;
  testing::TempDir tmp;
  const auto path = tmp.path() / "Plan.md";
  const auto recorded = content_hash("agreed");
  // Shared by the three calls below and checked at the end. The first call puts the file back and
  // adds nothing, the second adds the removed note, and the third adds the conflict copy.
  Paths paths;

  // Saved just before the note is set aside: that text is what gets checked.
  testing::write_file(path, "agreed");
  testing::FaultyDisk before_aside;
  // The save happens before the rename that sets the note aside, so the file set aside holds
  // "typed". It does not match the recorded hash and goes back to its old path.
  before_aside.before(Op::RenameNoReplace, path, [&] { testing::write_file(path, "typed"); });
  EXPECT_EQ(remove_note_file(before_aside, path, recorded, paths), Removal::KeptEdited);
  EXPECT_EQ(testing::read_file(path), "typed");

  // Saved (as a new file) just after: the recorded text goes, the save stays.
  testing::write_file(path, "agreed");
  testing::FaultyDisk after_aside;
  // The empty path matches a read of a file whose temporary name the test does not know. By the
  // second read the note has already been set aside, so the save makes a new file, while the text
  // being checked is still "agreed".
  after_aside.before(
      Op::Read, {}, [&] { testing::write_file(path, "typed again"); }, 2);
  EXPECT_EQ(remove_note_file(after_aside, path, recorded, paths), Removal::Removed);
  EXPECT_EQ(testing::read_file(path), "typed again");

  // Saved before, and a new file saved after: both texts stay.
  testing::write_file(path, "agreed");
  testing::FaultyDisk both;
  // Both hooks combined: the file set aside holds "typed again" and cannot go back, because
  // "newest" now occupies its path. It has to be kept as Plan.conflict.md instead.
  both.before(Op::RenameNoReplace, path, [&] { testing::write_file(path, "typed again"); });
  both.before(
      Op::Read, {}, [&] { testing::write_file(path, "newest"); }, 2);
  EXPECT_EQ(remove_note_file(both, path, recorded, paths), Removal::KeptEdited);
  EXPECT_EQ(testing::read_file(path), "newest");
  EXPECT_EQ(testing::read_file(tmp.path() / "Plan.conflict.md"), "typed again");
  EXPECT_EQ(testing::tree(tmp.path()), (std::vector<std::string>{"Plan.conflict.md", "Plan.md"}));
  EXPECT_EQ(paths, (Paths{path, tmp.path() / "Plan.conflict.md"}));
}

TEST(RemoveNoteFile, AnEditedNoteIsNeverSetAsideWhereTheNextStartWouldDeleteIt) {
  // A kill right after setting an edited file aside used to leave its text
  // under a temporary name, which the clean-up at start removes.
  testing::TempDir tmp;
  const auto path = tmp.path() / "Plan.md";
  testing::write_file(path, "edited");
  testing::FaultyDisk disk;
  // Two operations leave room for a read and a rename, so a version that moved the edited file
  // aside would stop with its text under a temporary name.
  disk.crash_after(2);
  Paths paths;
  (void)remove_note_file(disk, path, content_hash("agreed"), paths);
  // Uses the real disk, as a restarted program would, because `disk` has already crashed. The edit
  // must still be at its own path after the leftovers are gone.
  ASSERT_TRUE(files::remove_stale_temp_files(posix_disk(), tmp.path()));
  EXPECT_EQ(testing::read_file(path), "edited");
}

// ---- records and files stay one to one --------------------------------------

TEST_F(ApplyEvent, TwoRecordsNeverComeToNameOneFile) {
  // Note 10's file is gone, but its record still names Work/A/x.md when
  // folder B is renamed to "A": B's note must not land on that path.
  add_folder(2, "A", kRoot, "A");
  add_folder(3, "B", kRoot, "B");
  add_note(10, "x", 2, "Work/A/x.md", "ten");
  add_note(11, "x", 3, "Work/B/x.md", "eleven");
  stdfs::remove(at("Work/A/x.md"));
  // The directory A is empty by now and goes together with its folder record. What still speaks
  // for the name is the path in note 10's record.
  apply(ev::FolderDeleted{.folderId = 2, .notebookId = 1});
  apply(ev::FolderRenamed{.folderId = 3, .notebookId = 1, .name = "A"});
  EXPECT_EQ(nb().folders.at(3).localPath, "A (2)");
  EXPECT_EQ(nb().notes.at(11).localPath, "Work/A (2)/x.md");
  // If both records named Work/A/x.md, this update would replace the text "eleven" and the delete
  // after it would remove the file.
  apply(ev::NoteUpdated{.noteId = 10, .notebookId = 1, .note = note(10, "x", 2, "ten v2")});
  apply(ev::NoteDeleted{.noteId = 10, .notebookId = 1});
  EXPECT_EQ(read("Work/A (2)/x.md"), "eleven");
  EXPECT_FALSE(exists("Work/A (2)/x.conflict.md"));
}

TEST_F(ApplyEvent, NamesTheFileSystemTakesForOneAreOneName) {
  // The records' side of a case-insensitive, normalising file system: a
  // record names a file that is absent here, so only the records can tell
  // that the new name is taken.
  const NameRules folding{.fold_case = true, .normalize = true};
  // No fault is planned on this disk. It is needed because apply_on is the helper that accepts a
  // set of name rules.
  testing::FaultyDisk disk;
  struct Row {
    const char* recorded;
    const char* title;
    const char* placed;
  };
  // The first two pairs differ in case; the third spells é once as a single code point and once as
  // e plus a combining accent. The new file keeps the title's own spelling and differs by its
  // number.
  const Row rows[] = {{"Work/a.md", "A", "Work/A (2).md"},
                      {"Work/Plan.md", "plan", "Work/plan (2).md"},
                      {"Work/caf\u00e9.md", "cafe\u0301", "Work/cafe\u0301 (2).md"}};
  std::uint64_t id = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    add_note(id, "recorded", kRoot, row.recorded, "first");
    stdfs::remove(at(row.recorded));  // the user deleted it; the record stays
    auto created = apply_on(
        disk,
        ev::NoteCreated{
            .noteId = id + 1, .notebookId = 1, .note = note(id + 1, row.title, kRoot, "second")},
        folding);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(nb().notes.at(id + 1).localPath, row.placed);
    id += 2;
  }
  // A notebook renamed to "gone" while another's directory is "Gone".
  state.notebooks.emplace("~nec/gone",
                          NotebookSync{.notebookId = 3, .title = "Gone", .localDir = "Gone"});
  ASSERT_TRUE(apply_on(disk, ev::NotebookRenamed{.notebookId = 1, .title = "gone"}, folding));
  EXPECT_EQ(nb().localDir, "gone (2)");
}

// A case-insensitive directory below `tmp`: the one named by
// TANDREL_CASEFOLD_DIR (e.g. a macOS volume), a fresh one with ext4's casefold
// attribute where the kernel allows it, or a folding FUSE view of one.
struct CaseInsensitiveDir {
  stdfs::path path;
  // Null when `path` is a real directory, as with the environment variable or the ext4 attribute.
  std::unique_ptr<testing::CasefoldMount> mount;  // when it is a FUSE view
};

// Tries the sources in the order given above and returns the first that works. The error text
// comes from the FUSE mount, the last resort, and the test then uses it as the reason for
// skipping.
std::expected<CaseInsensitiveDir, std::string> case_insensitive_dir(const stdfs::path& tmp) {
  if (const char* given = std::getenv("TANDREL_CASEFOLD_DIR")) {
    // The temporary directory's own name is appended, so runs that share the given directory stay
    // apart. The variable must name a directory that folds case, since this branch does not probe
    // it.
    const auto dir = stdfs::path(given) / tmp.filename();
    stdfs::create_directories(dir);
    return CaseInsensitiveDir{dir, nullptr};
  }
#if defined(__linux__) && defined(FS_CASEFOLD_FL)
  const auto dir = tmp / "folding";
  stdfs::create_directories(dir);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  // The current flags are read first and written back with the casefold bit added, so the others
  // are kept. ext4 accepts this bit on an empty directory, which is why a fresh one is used.
  const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_CASEFOLD_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  // The flag being accepted is not taken as proof: the directory is used after a probe has seen it
  // fold case. Otherwise the FUSE view is tried.
  if (set && NameRules::probe(posix_disk(), dir).fold_case) return CaseInsensitiveDir{dir, nullptr};
#endif
  stdfs::create_directories(tmp / "backing");
  stdfs::create_directories(tmp / "view");
  auto mount = testing::CasefoldMount::mount(tmp / "backing", tmp / "view");
  if (!mount) return std::unexpected(mount.error());
  return CaseInsensitiveDir{tmp / "view", std::move(*mount)};
}

TEST(ApplyEventCaseInsensitive, ANameDifferingOnlyInCaseIsAnotherFile) {
  testing::TempDir tmp;
  // Has to stay in scope for the whole test, because it may own the mount behind the path.
  const auto dir = case_insensitive_dir(tmp.path());
  if (!dir) GTEST_SKIP() << "no case-insensitive directory here: " << dir.error();
  const stdfs::path S = dir->path / "sync";
  stdfs::create_directories(S / "Work");
  SyncState state = SyncState::fresh("~zod");
  state.notebooks.emplace("~zod/work",
                          NotebookSync{.notebookId = 1, .title = "Work", .localDir = "Work"});
  // An ASSERT inside this lambda leaves the lambda, not the test, so later calls still run. After
  // each event the records are checked under the rules probed from the directory itself, where
  // "a.md" and "A.md" are one name.
  const auto create = [&](std::uint64_t id, const std::string& title, const std::string& body) {
    const urbit::Note n{
        .id = id, .notebookId = 1, .folderId = kRoot, .title = title, .bodyMd = body};
    auto done = apply_event(ev::NoteCreated{.noteId = id, .notebookId = 1, .note = n}, "~zod/work",
                            S, state);
    ASSERT_TRUE(done) << done.error().display();
    const auto checked = state.check_one_file_per_record(NameRules::probe(posix_disk(), S));
    EXPECT_TRUE(checked) << checked.error().display();
  };
  create(1, "a", "first");
  stdfs::remove(S / "Work/a.md");  // the user deletes it; its record stays
  create(2, "A", "second");
  EXPECT_EQ(state.notebooks.at("~zod/work").notes.at(2).localPath, "Work/A (2).md");
  // Here the first file is still on disk. Opening "plan.md" would reach Plan.md, so the second
  // note needs another name to keep the first one's text.
  create(3, "Plan", "plan");
  create(4, "plan", "other plan");
  EXPECT_EQ(state.notebooks.at("~zod/work").notes.at(4).localPath, "Work/plan (2).md");
  EXPECT_EQ(testing::read_file(S / "Work/Plan.md"), "plan");
}

// ---- a folder the user moved first -------------------------------------------

TEST_F(ApplyEvent, AFolderTheUserAlreadyRenamedIsAdopted) {
  add_folder(2, "A", kRoot, "A");
  add_note(10, "x", 2, "Work/A/x.md", "ten");
  // The recorded directory A is gone, and Mine holds x.md, a note of this folder. That identifies
  // Mine as the moved folder, so its records are updated in place and no path is reported.
  stdfs::rename(at("Work/A"), at("Work/Mine"));
  EXPECT_THAT(apply(ev::FolderRenamed{.folderId = 2, .notebookId = 1, .name = "Mine"}), IsEmpty());
  EXPECT_EQ(nb().folders.at(2).localPath, "Mine");
  EXPECT_EQ(nb().notes.at(10).localPath, "Work/Mine/x.md");
  EXPECT_THAT(apply(ev::NoteUpdated{.noteId = 10, .notebookId = 1, .note = note(10, "x", 2, "v2")}),
              ElementsAre(at("Work/Mine/x.md")));
  EXPECT_EQ(read("Work/Mine/x.md"), "v2");
  // An untracked directory that holds none of the folder's notes is not it.
  add_folder(3, "B", kRoot, "B");
  add_note(11, "y", 3, "Work/B/y.md", "eleven");
  stdfs::rename(at("Work/B"), at("Work/Elsewhere"));
  write("Work/Other/z.md", "someone else's");
  apply(ev::FolderRenamed{.folderId = 3, .notebookId = 1, .name = "Other"});
  EXPECT_EQ(nb().folders.at(3).localPath, "Other (2)");
}

TEST_F(ApplyEvent, ANoteUpdateRecreatesItsMissingFolder) {
  add_folder(2, "Gone", kRoot, "Gone");
  add_note(5, "Plan", 2, "Work/Gone/Plan.md", "text");
  // Removes the directory along with the note. A missing file holds no edit to keep, so the update
  // makes the directory again and writes the text without a conflict copy.
  stdfs::remove_all(S / "Work/Gone");
  EXPECT_THAT(
      apply(ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", 2, "new")}),
      ElementsAre(at("Work/Gone/Plan.md")));
  EXPECT_EQ(read("Work/Gone/Plan.md"), "new");
}

// ---- replays -----------------------------------------------------------------

TEST_F(ApplyEvent, ReplayedAndOlderRevisionsChangeNothing) {
  add_note(5, "Plan", kRoot, "Work/Plan.md", "rev five");
  // Raised from the 1 set by add_note to leave room for older revisions below it.
  nb().notes.change(5, [](NoteSync& r) { r.revision = 5; });
  const auto update = [&](std::uint64_t revision, const std::string& body) {
    return apply(ev::NoteUpdated{.noteId = 5,
                                 .notebookId = 1,
                                 .revision = revision,
                                 .note = note(5, "Plan", kRoot, body, revision)});
  };
  const NoteSync before = nb().notes.at(5);
  EXPECT_THAT(update(5, "rev five"), IsEmpty());  // replayed after a reconnect
  EXPECT_THAT(update(4, "rev five"), IsEmpty());
  // This one carries other text. Applying it would put revision 3 in place of revision 5, even
  // though the file holds no local edit.
  EXPECT_THAT(update(3, "rev three"), IsEmpty());  // older, arriving late
  EXPECT_EQ(nb().notes.at(5), before);
  EXPECT_EQ(read("Work/Plan.md"), "rev five");
  EXPECT_TRUE(logs.has("debug Ignoring revision 3 of note Plan: revision 5 is recorded"));
  // The first revision above the recorded 5 goes through, which shows that the checks before it
  // were not passing because updates are ignored altogether.
  EXPECT_THAT(update(6, "rev six"), ElementsAre(at("Work/Plan.md")));
  EXPECT_EQ(nb().notes.at(5).revision, 6u);
}

// ---- housekeeping ------------------------------------------------------------

TEST_F(ApplyEvent, RenamesAreFlushedToDisk) {
  add_folder(2, "A", kRoot, "A");
  add_note(5, "Plan", kRoot, "Work/Plan.md", "plan");
  std::vector<std::string> flushed;
  testing::FaultyDisk disk;
  for (const char* dir : {"", "Work", "Work/A"}) {
    // A hook fires for one particular call, so four are registered per directory to catch repeated
    // flushes too.
    for (int nth = 1; nth <= 4; ++nth) {
      // The empty name stands for the sync directory itself. It is passed without joining, because
      // appending an empty path would add a trailing separator and give a different path.
      disk.before(
          testing::FaultyDisk::Op::SyncDirectory, *dir ? S / dir : S,
          [&flushed, dir] { flushed.push_back(dir); }, nth);
    }
  }
  ASSERT_TRUE(apply_on(disk, ev::NoteMoved{.noteId = 5, .notebookId = 1, .folderId = 2}));
  // Moving a note between directories changes an entry in both, so each is flushed once, the
  // source first. The notebook rename below changes an entry in the sync directory, and that one
  // alone is expected.
  EXPECT_THAT(flushed, ElementsAre("Work", "Work/A"));
  flushed.clear();
  ASSERT_TRUE(apply_on(disk, ev::NotebookRenamed{.notebookId = 1, .title = "Job"}));
  EXPECT_THAT(flushed, ElementsAre(""));
}

TEST_F(ApplyEvent, ACrashAtAnyStepLeavesALoadableStateAndEveryText) {
  // Crash after each possible number of disk operations of an update with a
  // conflict, then restart from what is on disk.
  const urbit::Event update{
      ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Plan", kRoot, "ship")}};
  int steps = 0;
  // Has no condition of its own: the loop ends when the update gets through with k operations, or
  // fails the test once k reaches 200.
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    stdfs::remove_all(S);
    stdfs::create_directories(S / "Work");
    nb().notes.clear();
    add_note(5, "Plan", kRoot, "Work/Plan.md", "agreed");
    write("Work/Plan.md", "local edit");
    ASSERT_TRUE(state.save(S));
    testing::FaultyDisk disk;
    disk.crash_after(k);
    const bool finished = apply_on(disk, update).has_value();
    // Reads the state back from disk and ignores the one in memory, since that is what a restarted
    // program would have.
    auto restarted = SyncState::load(S);
    ASSERT_TRUE(restarted) << restarted.error().display();
    // Must come before the files are listed. A text that survives just in a temporary file would
    // be removed at the next start and so counts as lost.
    ASSERT_TRUE(files::remove_stale_temp_files(posix_disk(), S));
    // Neither the local edit nor the ship's text is lost, whatever was saved.
    const auto files = tree();
    std::vector<std::string> texts;
    for (const auto& rel : files) {
      if (stdfs::is_regular_file(at(rel))) texts.push_back(read(rel));
    }
    EXPECT_THAT(texts, ::testing::Contains("local edit"));
    if (finished) {
      EXPECT_THAT(texts, ::testing::Contains("ship"));
      steps = k;
      break;
    }
    ASSERT_LT(k, 200) << "the update never finished";
  }
  // Guards the test itself: had the update finished after a handful of operations, the crash
  // points between them would hardly have been exercised.
  EXPECT_GT(steps, 5);
}

TEST_F(ApplyEvent, ACrashAtAnyStepOfAnyEventKeepsAnUnsentEdit) {
  // Plan.md (in folder A) holds an edit the ship has not seen; each event
  // touches it. A crash after every number of disk operations, then the
  // start-up's clean-up, must leave the edit in some file and the saved
  // state loadable; a note file is the agreed text, the edit or the ship's.
  struct Case {
    std::string name;
    urbit::Event event;
  };
  // Each event reaches the edited note in its own way: directly, through its folder's path, or by
  // deleting the note or the folder around it.
  const std::vector<Case> cases = {
      {"update",
       ev::NoteUpdated{
           .noteId = 5, .notebookId = 1, .revision = 2, .note = note(5, "Plan", 2, "ship")}},
      {"delete", ev::NoteDeleted{.noteId = 5, .notebookId = 1}},
      {"rename", ev::NoteRenamed{.noteId = 5, .notebookId = 1, .title = "Other"}},
      {"move", ev::NoteMoved{.noteId = 5, .notebookId = 1, .folderId = kRoot}},
      {"folder renamed", ev::FolderRenamed{.folderId = 2, .notebookId = 1, .name = "B"}},
      {"folder deleted", ev::FolderDeleted{.folderId = 2, .notebookId = 1}},
  };
  for (const auto& c : cases) {
    for (int k = 0;; ++k) {
      SCOPED_TRACE(fmt::format("{}, crash after {} operations", c.name, k));
      stdfs::remove_all(S);
      nb().notes.clear();
      // The round before may have renamed or removed folder 2, so its record is dropped and added
      // again with its directory A.
      nb().folders.erase(2);
      add_folder(2, "A", kRoot, "A");
      add_note(5, "Plan", 2, "Work/A/Plan.md", "agreed");
      write("Work/A/Plan.md", "local edit");
      ASSERT_TRUE(state.save(S));
      testing::FaultyDisk disk;
      disk.crash_after(k);
      // An event can report success although the disk stopped during it, so a round counts as
      // finished when the crash has not happened either. Otherwise the loop would end before later
      // crash points were tried.
      const bool finished = apply_on(disk, c.event).has_value() && !disk.crashed();
      auto restarted = SyncState::load(S);
      ASSERT_TRUE(restarted) << restarted.error().display();
      ASSERT_TRUE(files::remove_stale_temp_files(posix_disk(), S));
      std::vector<std::string> texts;
      for (const auto& rel : tree()) {
        if (!stdfs::is_regular_file(at(rel))) continue;
        texts.push_back(read(rel));
        // Note files must hold one complete text, so a half-written one fails here. Conflict
        // copies and the saved state are exempt from this check but still searched for the edit.
        if (rel.ends_with(".md") && !rel.ends_with(".conflict.md")) {
          EXPECT_THAT(texts.back(), ::testing::AnyOf("agreed", "local edit", "ship")) << rel;
        }
      }
      ASSERT_THAT(texts, ::testing::Contains("local edit"));
      if (finished) break;
      ASSERT_LT(k, 200) << "the event never finished";
    }
  }
}

TEST(StaleTempFiles, LeftoversOfKilledWritesAreRemovedAtStart) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "sync";
  testing::write_file(root / ".tandrel-tmp-0123", "half");
  testing::write_file(root / "Work/A/.tandrel-tmp-4567", "half");
  testing::write_file(root / "Work/A/Plan.md", "plan");
  // The prefix alone is not enough: a directory that carries it is kept together with its
  // contents.
  testing::write_file(root / "Work/.tandrel-tmp-dir/keep.md", "a directory is not a leftover");
  // Not followed: a link out of the sync directory.
  testing::write_file(tmp.path() / "outside/.tandrel-tmp-89ab", "not ours");
  // Following this link would delete a file outside the sync directory, even though its name
  // matches the pattern.
  stdfs::create_directory_symlink(tmp.path() / "outside", root / "link");
  auto removed = files::remove_stale_temp_files(posix_disk(), root);
  ASSERT_TRUE(removed) << removed.error().display();
  // The order in which a directory is listed is not specified, so the result is sorted before it
  // is compared.
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (Paths{root / ".tandrel-tmp-0123", root / "Work/A/.tandrel-tmp-4567"}));
  EXPECT_TRUE(stdfs::exists(root / "Work/A/Plan.md"));
  EXPECT_TRUE(stdfs::exists(root / "Work/.tandrel-tmp-dir/keep.md"));
  EXPECT_TRUE(stdfs::exists(tmp.path() / "outside/.tandrel-tmp-89ab"));
}

// ---- hostile input ----------------------------------------------------------

TEST_F(ApplyEvent, HostileTitlesStayInsideTheirDirectory) {
  // Gives a title that climbs out an existing directory to land in. With no target, such a write
  // could fail and go unnoticed.
  stdfs::create_directories(parent() / "outside");
  // Besides plain path syntax the list has an embedded NUL, whose string needs an explicit length,
  // bytes that are not UTF-8, an overlong title, and look-alikes: U+2215 resembles a slash and
  // U+2024 a dot.
  const std::string titles[] = {"..",
                                ".",
                                "../../outside/x",
                                "/etc/passwd",
                                "..\\..\\x",
                                std::string("a\0b", 3),
                                std::string(400, 'L'),
                                "....",
                                "\u2215outside\u2215x",
                                "\u2024\u2024",
                                "~",
                                "\xff\xfe",
                                ".tandrel",
                                "Plan.conflict"};
  std::uint64_t id = 100;
  for (const auto& title : titles) {
    SCOPED_TRACE(title);
    const auto paths =
        apply(ev::NoteCreated{.noteId = id, .notebookId = 1, .note = note(id, title, kRoot, "t")});
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].parent_path(), S / "Work");
    const std::string name = paths[0].filename().string();
    // ".md" takes three bytes, which leaves 200 for the rest of the name, a number suffix
    // included. The title of 400 letters is the one that needs cutting.
    EXPECT_LE(name.size(), 203u);
    EXPECT_TRUE(text::utf8::is_valid(name));
    EXPECT_EQ(name.find('\0'), std::string::npos);
    const auto renamed =
        apply(ev::NoteRenamed{.noteId = id, .notebookId = 1, .title = title + "!"});
    for (const auto& p : renamed) EXPECT_EQ(p.parent_path(), S / "Work");
    const std::string& rel = nb().notes.at(id).localPath;
    // "Work/" is five characters long, so the search from index 5 looks for a second slash, which
    // would mean a subdirectory.
    EXPECT_TRUE(rel.starts_with("Work/") && rel.find('/', 5) == std::string::npos) << rel;
    EXPECT_TRUE(exists(rel)) << rel;
    ++id;
  }
  for (const auto& title : titles) {
    SCOPED_TRACE(title);
    const auto paths = apply(ev::NotebookRenamed{.notebookId = 1, .title = title});
    // The list is empty when the new title gives the directory name the notebook already has.
    // Otherwise the second entry is the new directory, and it must sit directly in the sync
    // directory.
    if (!paths.empty()) {
      EXPECT_EQ(paths[1].parent_path(), S);
    }
    // That directory holds the saved state, so a notebook placed there would mix its notes with
    // it.
    EXPECT_NE(nb().localDir, ".tandrel");
  }
  EXPECT_TRUE(stdfs::is_empty(parent() / "outside"));
  // The two entries are the sync directory and "outside". Any third one would mean that a title
  // had escaped.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(parent()), stdfs::directory_iterator()), 2);
}

TEST_F(ApplyEvent, HostileFolderChainsStayInsideTheNotebook) {
  // A folder that is its own parent, one whose parent is unknown, and names
  // that try to climb out.
  apply(ev::FolderCreated{.folderId = 2, .notebookId = 1, .folder = folder(2, "Self", 2)});
  EXPECT_EQ(nb().folders.at(2).localPath, "Self");
  // Dropping the dots of ".." leaves nothing, so the fallback "Untitled" is used.
  apply(ev::FolderCreated{.folderId = 3, .notebookId = 1, .folder = folder(3, "..", 404)});
  EXPECT_EQ(nb().folders.at(3).localPath, "Untitled");
  apply(ev::FolderCreated{.folderId = 4, .notebookId = 1, .folder = folder(4, "/", 2)});
  EXPECT_EQ(nb().folders.at(4).localPath, "Self/_");
  // Slashes become underscores, giving ".._.._..", and then the dots at both ends are dropped,
  // which leaves "_.._". The result is one path component and stays inside Self.
  apply(ev::FolderRenamed{.folderId = 4, .notebookId = 1, .name = "../../.."});
  EXPECT_EQ(nb().folders.at(4).localPath, "Self/_.._");
  for (const auto& [id, f] : nb().folders) {
    if (!f.localPath.empty()) {
      EXPECT_TRUE(stdfs::is_directory(S / "Work" / f.localPath)) << f.localPath;
    }
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(parent()), stdfs::directory_iterator()), 1);
}

TEST_F(ApplyEvent, UnsafeRecordedPathsAreRefused) {
  stdfs::create_directories(parent() / "outside");
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the event is applied.
  std::ofstream(parent() / "outside/victim.md") << "victim";
  // The hash matches the victim's text on purpose. The check for local edits would let this delete
  // through, so the recorded path itself has to be refused.
  nb().notes.put(NoteSync{.noteId = 5,
                          .title = "x",
                          .contentHash = content_hash("victim"),
                          .localPath = "Work/../../outside/victim.md"});
  auto deleted = apply_event(ev::NoteDeleted{.noteId = 5, .notebookId = 1}, flag, S, state);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().io.kind, IoError::Kind::InvalidData);
  EXPECT_TRUE(stdfs::exists(parent() / "outside/victim.md"));

  // With this value, the notebook's directory would be the parent of the sync directory, and a
  // rename would try to move that.
  nb().localDir = "..";
  auto renamed = apply_event(ev::NotebookRenamed{.notebookId = 1, .title = "x"}, flag, S, state);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(stdfs::exists(parent() / "outside/victim.md"));
  EXPECT_TRUE(stdfs::exists(S));
}

// ---- the note cap -----------------------------------------------------------

// A ship text past the cap (1 MiB here) is refused whichever event brings
// it: the file stays as it was, nothing is made, and the record is kept.
TEST_F(ApplyEvent, AShipTextOverTheNoteCapIsRefusedAndTheFileLeftAlone) {
  add_note(5, "Huge", kRoot, "Work/Huge.md", "small");
  const NoteSync before = nb().notes.at(5);
  // One byte more than the cap: 1 << 20 is 1048576, so this text has 1048577 bytes. The second
  // argument of PosixDisk below sets the cap to 1 MiB.
  const std::string big((std::size_t{1} << 20) + 1, 'x');
  PosixDisk capped(S, 1);
  const auto updated = apply_on(
      capped,
      ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Huge", kRoot, big, 2)});
  // A refusal is not an error: the event succeeds with an empty list and leaves a warning in the
  // log.
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_THAT(*updated, IsEmpty());
  EXPECT_EQ(read("Work/Huge.md"), "small");
  EXPECT_EQ(nb().notes.at(5), before);
  EXPECT_TRUE(
      logs.has("warning Not synced: ~zod/work Work/Huge.md from the ship is larger than 1 MiB"));

  const auto created = apply_on(
      capped, ev::NoteCreated{.noteId = 6, .notebookId = 1, .note = note(6, "Big", kRoot, big)});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_THAT(*created, IsEmpty());
  // Without a file there must be no record either. The warning still names Work/Big.md, the path
  // the note would have had.
  EXPECT_FALSE(nb().notes.contains(6));
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Huge.md"}));
  EXPECT_TRUE(
      logs.has("warning Not synced: ~zod/work Work/Big.md from the ship is larger than 1 MiB"));

  // At the cap exactly it is a note like any other.
  const std::string at_cap(std::size_t{1} << 20, 'y');
  ASSERT_TRUE(apply_on(
      capped,
      ev::NoteUpdated{.noteId = 5, .notebookId = 1, .note = note(5, "Huge", kRoot, at_cap, 3)}));
  EXPECT_EQ(read("Work/Huge.md"), at_cap);
}

}  // namespace
}  // namespace tandrel::sync
