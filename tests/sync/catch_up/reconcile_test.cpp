#include "sync/catch_up/reconcile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "support/faulty_disk.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/note_tables.hpp"
#include "support/one_notebook.hpp"
#include "support/scripted_door.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_plan.hpp"
#include "sync/catch_up/initial_sync.hpp"
#include "sync/disk/files.hpp"
#include "sync/outbound/local_scan.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using catch_up::FolderStep;
using catch_up::NoteAction;
using catch_up::NoteStep;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::note_map;
using Op = testing::FaultyDisk::Op;

constexpr std::uint64_t kNotebookId = 7;
constexpr std::uint64_t kRoot = 1;
const std::string kFlag = "~zod/work";

urbit::Note note(std::uint64_t id, const std::string& title, std::uint64_t folder,
                 const std::string& body, std::uint64_t revision = 2) {
  return urbit::Note{.id = id,
                     .notebookId = kNotebookId,
                     .folderId = folder,
                     .title = title,
                     .bodyMd = body,
                     .revision = revision};
}

urbit::Folder folder(std::uint64_t id, const std::string& name,
                     std::optional<std::uint64_t> parent) {
  return urbit::Folder{.id = id, .notebookId = kNotebookId, .name = name, .parentFolderId = parent};
}

class CatchUp : public ::testing::Test, protected testing::OneNotebook {
 protected:
  std::expected<CatchUpReport, SyncError> pull(Disk& disk = posix_disk(),
                                               const std::string& title = "Work") {
    auto result = initial_sync(ctx(disk), ship, kFlag, title, state);
    check_records();
    return result;
  }
  std::expected<CatchUpReport, SyncError> catch_up(Disk& disk = posix_disk(),
                                                   const std::string& title = "") {
    auto result = reconcile(ctx(disk), ship, kFlag, state, title);
    check_records();
    return result;
  }
  // Both, expected to succeed.
  CatchUpReport pulled(const std::string& title = "Work") {
    auto r = pull(posix_disk(), title);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : CatchUpReport{};
  }
  CatchUpReport reconciled(const std::string& title = "") {
    auto r = catch_up(posix_disk(), title);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : CatchUpReport{};
  }

  std::expected<CatchUpReport, SyncError> catch_up_with_limit(DeleteLimit limit) {
    ApplyContext with = ctx(posix_disk());
    with.hold_deletions = limit;
    auto result = reconcile(with, ship, kFlag, state, "");
    check_records();
    return result;
  }
  ApplyContext ctx(Disk& disk) {
    return ApplyContext{.disk = disk, .sync_dir = S, .names = {}, .now = now};
  }
  void check_records() { expect_one_file_per_record(state); }

  const NoteSync& record(std::uint64_t id) { return nb().notes.at(id); }
  void move_record(std::uint64_t id, std::string rel) {
    nb().notes.change(id, [&](NoteSync& r) { r.localPath = std::move(rel); });
  }

  // The ship's side: the two reads, scripted; catching up never pokes.
  testing::ScriptedDoor ship = [] {
    testing::ScriptedDoor s;
    s.folder_list = {folder(kRoot, "/", std::nullopt)};
    s.no_pokes = true;
    return s;
  }();
  std::uint64_t now = 1000;
};

// ---- initial sync -------------------------------------------------------------

TEST_F(CatchUp, InitialSyncWritesTheNotebookAndRecordsIt) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "Projects", kRoot),
                      folder(3, "Q3: plans", 2)};
  ship.note_list = {note(10, "Plan", kRoot, "plan"), note(11, "Road map", 3, "road", 5),
                    note(12, "", 2, "untitled")};
  const auto report = pulled();
  EXPECT_EQ(tree(), (std::vector<std::string>{
                        "Work", "Work/Plan.md", "Work/Projects", "Work/Projects/Q3_ plans",
                        "Work/Projects/Q3_ plans/Road map.md", "Work/Projects/Untitled.md"}));
  EXPECT_EQ(read("Work/Projects/Q3_ plans/Road map.md"), "road");
  EXPECT_EQ(report.changes, 3);
  EXPECT_THAT(report.bad, IsEmpty());

  EXPECT_EQ(nb().notebookId, kNotebookId);
  EXPECT_EQ(nb().title, "Work");
  EXPECT_EQ(nb().localDir, "Work");
  // The root folder has a record but no directory.
  EXPECT_EQ(nb().folders.at(kRoot).localPath, "");
  EXPECT_FALSE(nb().folders.at(kRoot).parentFolderId);
  EXPECT_EQ(nb().folders.at(3).localPath, "Projects/Q3_ plans");
  EXPECT_EQ(nb().folders.at(3).name, "Q3: plans");
  EXPECT_EQ(record(11), (NoteSync{.noteId = 11,
                                  .title = "Road map",
                                  .folderId = 3,
                                  .revision = 5,
                                  .contentHash = content_hash("road"),
                                  .localPath = "Work/Projects/Q3_ plans/Road map.md",
                                  .lastSyncedAt = 1000}));
  EXPECT_EQ(state.last_sync, 1000u);
  EXPECT_EQ(saved(), state);
  EXPECT_EQ(ship.reads, 2);
  for (const char* line :
       {"debug Initial sync for notebook ~zod/work", "debug Scrying folders for ~zod/work",
        "debug Got 3 folders", "debug Scrying notes for ~zod/work", "debug Got 3 notes",
        "debug Wrote note Road map -> Work/Projects/Q3_ plans/Road map.md",
        "info Initial sync complete for ~zod/work: 3 folders, 3 notes"}) {
    EXPECT_TRUE(logs.has(line)) << line;
  }
  EXPECT_FALSE(exists(".tandrel/state.json.tmp"));
}

TEST_F(CatchUp, InitialSyncTakesTheNotebookIdFromNotesThenFoldersElseZero) {
  struct Row {
    std::vector<urbit::Folder> folders;
    std::vector<urbit::Note> notes;
    std::uint64_t id;
  };
  auto other = [](urbit::Note n) {
    n.notebookId = 9;
    return n;
  };
  const Row rows[] = {{{folder(kRoot, "/", std::nullopt)}, {other(note(10, "A", kRoot, "a"))}, 9},
                      {{folder(kRoot, "/", std::nullopt)}, {}, kNotebookId},
                      {{}, {}, 0}};
  for (const auto& row : rows) {
    state.notebooks.clear();
    ship.folder_list = row.folders;
    ship.note_list = row.notes;
    pulled();
    EXPECT_EQ(nb().notebookId, row.id);
  }
}

TEST_F(CatchUp, InitialSyncGivesCollidingTitlesDistinctFiles) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "A", kRoot),
                      folder(3, "A?", kRoot)};
  ship.note_list = {note(10, "Plan", kRoot, "one"), note(11, "Plan?", kRoot, "two"),
                    note(12, "Plan:", kRoot, "three"), note(13, "Plan_", 3, "four")};
  pulled();
  EXPECT_EQ(record(10).localPath, "Work/Plan.md");
  EXPECT_EQ(record(11).localPath, "Work/Plan_.md");
  EXPECT_EQ(record(12).localPath, "Work/Plan_ (2).md");
  // Two folders whose names sanitize alike get two directories.
  EXPECT_EQ(nb().folders.at(2).localPath, "A");
  EXPECT_EQ(nb().folders.at(3).localPath, "A_");
  EXPECT_EQ(record(13).localPath, "Work/A_/Plan_.md");
  for (const auto& [id, r] : nb().notes) EXPECT_EQ(content_hash(read(r.localPath)), r.contentHash);
}

TEST_F(CatchUp, InitialSyncNeverOverwritesWhatIsAlreadyThere) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "Ideas", kRoot),
                      folder(3, "Archive", kRoot)};
  ship.note_list = {note(10, "Same", kRoot, "same text"), note(11, "Mine", kRoot, "ship text"),
                    note(12, "Binary", kRoot, "ship binary"), note(13, "Deep", 2, "deep"),
                    note(14, "Old", 3, "old")};
  write("Work/Same.md", "same text");
  write("Work/Mine.md", "my own text");
  write("Work/Binary.md", "\xff\xfe not text");
  write("Work/Ideas/Loose.md", "an untracked file in an untracked directory");
  write("Work/Archive", "a file where a folder goes");
  const ino_t same = inode("Work/Same.md");
  const auto report = pulled();

  // Same text: adopted as it is.
  EXPECT_EQ(record(10).localPath, "Work/Same.md");
  EXPECT_EQ(inode("Work/Same.md"), same);
  // Different text: kept as the note's conflict copy; the ship's text is the note.
  EXPECT_EQ(read("Work/Mine.md"), "ship text");
  EXPECT_EQ(read("Work/Mine.conflict.md"), "my own text");
  // Not text: reported and left alone; the note takes the next name.
  EXPECT_EQ(read("Work/Binary.md"), "\xff\xfe not text");
  EXPECT_EQ(record(12).localPath, "Work/Binary (2).md");
  ASSERT_EQ(report.bad.size(), 1u);
  EXPECT_EQ(report.bad[0].rel, "Work/Binary.md");
  // An untracked directory is taken over, a file in the way is not.
  EXPECT_EQ(nb().folders.at(2).localPath, "Ideas");
  EXPECT_EQ(read("Work/Ideas/Loose.md"), "an untracked file in an untracked directory");
  EXPECT_EQ(nb().folders.at(3).localPath, "Archive (2)");
  EXPECT_EQ(read("Work/Archive"), "a file where a folder goes");
  EXPECT_EQ(record(14).localPath, "Work/Archive (2)/Old.md");
  EXPECT_TRUE(logs.has("warning Conflict detected for Mine, saved local as .conflict.md"));
  EXPECT_FALSE(logs.has("warning Conflict detected for Same, saved local as .conflict.md"));
  EXPECT_FALSE(state.find_note_by_path("Work/Mine.conflict.md"));  // left for the push
}

TEST_F(CatchUp, InitialSyncKeepsOffAnotherNotebooksDirectory) {
  state.notebooks.emplace("~bus/other",
                          NotebookSync{.notebookId = 3, .title = "Work", .localDir = "Work"});
  write("Work/Theirs.md", "theirs");
  ship.note_list = {note(10, "Theirs", kRoot, "ours")};
  pulled();
  EXPECT_EQ(nb().localDir, "Work (2)");
  EXPECT_EQ(record(10).localPath, "Work (2)/Theirs.md");
  EXPECT_EQ(read("Work/Theirs.md"), "theirs");
}

TEST_F(CatchUp, InitialSyncOfARecordedNotebookReconcilesIt) {
  ship.note_list = {note(10, "Plan", kRoot, "v1")};
  pulled();
  write("Work/Plan.md", "edited");
  const auto again = pulled();
  EXPECT_EQ(read("Work/Plan.md"), "edited");
  EXPECT_EQ(again.changes, 0);
  EXPECT_TRUE(logs.has("info Reconcile: local change detected for Plan"));
}

TEST_F(CatchUp, AFailedShipReadChangesNothing) {
  ship.note_list = {note(10, "Plan", kRoot, "v1")};
  ship.notes_fail = true;
  auto first = pull();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SyncError::Kind::Ship);
  EXPECT_THAT(tree(), IsEmpty());
  EXPECT_TRUE(state.notebooks.empty());

  ship.notes_fail = false;
  pulled();
  ship.notes_fail = true;
  const SyncState before = state;
  auto second = catch_up();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Urbit error: " + second.error().ship.display());
  EXPECT_EQ(state, before);
}

// ---- the reconcile table ------------------------------------------------------

TEST_F(CatchUp, ReconcileFollowsTheTable) {
  // S: the recorded text, L: the file's (nullopt: no file), H: the ship's.
  struct Row {
    const char* name;
    std::optional<std::string> local;
    std::string ship;
    NoteAction action;
    std::string file_after;
    std::optional<std::string> conflict_copy;
    bool record_takes_ship;
    bool counted;
    std::string log;
  };
  const std::string S_text = "agreed";
  const Row rows[] = {
      {"unchanged", S_text, S_text, NoteAction::Nothing, S_text, {}, false, false, ""},
      {"ship changed",
       S_text,
       "ship",
       NoteAction::TakeShip,
       "ship",
       {},
       true,
       true,
       "info Reconcile: ship change \u2192 updated local: Plan"},
      {"local changed",
       "local",
       S_text,
       NoteAction::KeepLocal,
       "local",
       {},
       false,
       false,
       "info Reconcile: local change detected for Plan"},
      {"both to the same text", "same", "same", NoteAction::Record, "same", {}, true, false, ""},
      {"both to different texts", "local", "ship", NoteAction::Conflict, "ship", "local", true,
       true, "warning Reconcile: conflict for Plan \u2014 local saved as .conflict.md"},
      {"file missing",
       std::nullopt,
       S_text,
       NoteAction::Restore,
       S_text,
       {},
       true,
       true,
       "info Reconcile: restored missing local file: Plan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.local) {
      EXPECT_EQ(
          catch_up::compare(content_hash(*row.local), content_hash(S_text), content_hash(row.ship)),
          row.action);
    }
    stdfs::remove_all(S);
    state = SyncState::fresh("~zod");
    ship.note_list = {note(10, "Plan", kRoot, S_text, 3)};
    pulled();
    if (row.local) {
      write("Work/Plan.md", *row.local);
    } else {
      stdfs::remove(S / "Work/Plan.md");
    }
    ship.find(10) = note(10, "Plan", kRoot, row.ship, row.ship == S_text ? 3 : 4);
    const SyncState before = state;
    const auto report = reconciled();

    EXPECT_EQ(read("Work/Plan.md"), row.file_after);
    if (row.conflict_copy) {
      EXPECT_EQ(read("Work/Plan.conflict.md"), *row.conflict_copy);
      // The copy's text is on no ship note yet: it is left for the push.
      EXPECT_FALSE(state.find_note_by_path("Work/Plan.conflict.md"));
    } else {
      EXPECT_FALSE(exists("Work/Plan.conflict.md"));
    }
    const NoteSync& r = record(10);
    if (row.record_takes_ship) {
      EXPECT_EQ(r.contentHash, content_hash(row.ship));
      EXPECT_EQ(r.revision, ship.find(10).revision);
    } else {
      // Nothing is recorded for a local edit: the push sends it later with
      // the revision it was based on.
      EXPECT_EQ(r, before.notebooks.at(kFlag).notes.at(10));
    }
    EXPECT_EQ(report.changes, row.counted ? 1 : 0);
    if (!row.log.empty()) {
      EXPECT_TRUE(logs.has(row.log)) << row.log;
    }
    EXPECT_TRUE(logs.has(fmt::format("debug Reconcile ~zod/work: 1 ship notes, 1 local notes")));
    EXPECT_TRUE(logs.has(
        fmt::format("info Reconcile complete for ~zod/work: {} changes", row.counted ? 1 : 0)));
    EXPECT_EQ(saved(), state);
  }
}

TEST_F(CatchUp, ReconcileWithNothingChangedWritesNothing) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "A", kRoot)};
  ship.note_list = {note(10, "Plan", kRoot, "p"), note(11, "Plan", kRoot, "q"),
                    note(12, "Deep", 2, "d")};
  pulled();
  const auto files = tree();
  std::vector<ino_t> inodes;
  for (const auto& f : files) inodes.push_back(inode(f));
  const auto report = reconciled();
  EXPECT_THAT(report.changed, IsEmpty());
  EXPECT_EQ(report.changes, 0);
  EXPECT_EQ(tree(), files);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(inode(files[i]), inodes[i]) << files[i];
  // The disambiguated name is not mistaken for a rename.
  EXPECT_EQ(record(11).localPath, "Work/Plan (2).md");
}

// Much of a notebook gone from the ship while nothing ran: with a limit,
// nothing here goes; the deletions are handed to the live loop to ask.
TEST_F(CatchUp, ShipDeletionsOverTheLimitAreLeftForTheUsersWord) {
  for (std::uint64_t id = 10; id < 22; ++id)
    ship.note_list.push_back(note(id, "N" + std::to_string(id), kRoot, "t"));
  pulled();
  for (std::uint64_t id = 10; id < 19; ++id) ship.remove(id);  // nine of twelve

  auto held = catch_up_with_limit(DeleteLimit{.count = 5, .share = 0.5});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->unapplied.size(), 9u);
  EXPECT_EQ(nb().notes.size(), 12u);
  EXPECT_TRUE(std::filesystem::exists(S / "Work/N10.md"));

  const auto report = reconciled();  // no limit: carried out
  EXPECT_TRUE(report.unapplied.empty());
  EXPECT_EQ(nb().notes.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(S / "Work/N10.md"));
}

// A ship restored from an older backup: nothing newer here is overwritten or
// removed; the newer texts go back, the ship's older ones are kept beside them.
TEST_F(CatchUp, AShipThatWentBackInTimeLosesNothingHere) {
  ship.note_list = {note(10, "Plan", kRoot, "v1", 1), note(11, "Later", kRoot, "later", 3),
                    note(12, "Same", kRoot, "same", 1)};
  pulled();
  testing::write_file(S / "Work/Plan.md", "v3");  // sent and agreed at revision 3
  nb().notes.change(10, [](NoteSync& r) {
    r.revision = 3;
    r.contentHash = content_hash("v3");
  });
  // The backup is older than note 11 and than Plan's last two edits.
  ship.note_list = {note(10, "Plan", kRoot, "v1", 1), note(12, "Same", kRoot, "same", 1)};

  const auto report = reconciled();
  EXPECT_EQ(report.went_back, 1);
  EXPECT_EQ(testing::read_file(S / "Work/Plan.md"), "v3");
  EXPECT_EQ(testing::read_file(S / "Work/Plan.conflict.md"), "v1");
  EXPECT_EQ(record(10).revision, 1u);  // the text here goes out on top of it
  EXPECT_EQ(record(10).contentHash, content_hash("v1"));
  EXPECT_EQ(testing::read_file(S / "Work/Later.md"), "later");
  EXPECT_FALSE(nb().notes.contains(11)) << "untracked now: it goes back as a new note";
  EXPECT_EQ(testing::read_file(S / "Work/Same.md"), "same");
}

// A save sent from here whose answer was lost, then a newer save, then the
// link came back: the ship's text is the lost one of ours, so the newer save
// is a local edit on top of it, not a conflict with ourselves.
TEST_F(CatchUp, TheShipHoldingOurUnansweredTextIsNoConflict) {
  ship.note_list = {note(10, "Plan", kRoot, "v1", 1)};
  pulled();
  testing::write_file(S / "Work/Plan.md", "v1\nmine\nmore\n");
  ship.find(10).bodyMd = "v1\nmine\n";  // the lost answer's text, taken
  ship.find(10).revision = 2;
  SentTexts sent;
  sent.add(kFlag, 10, content_hash("v1\nmine\n"));
  ApplyContext with = ctx(posix_disk());
  with.sent = &sent;

  ASSERT_TRUE(reconcile(with, ship, kFlag, state, ""));
  EXPECT_EQ(testing::read_file(S / "Work/Plan.md"), "v1\nmine\nmore\n");
  EXPECT_FALSE(std::filesystem::exists(S / "Work/Plan.conflict.md"));
  EXPECT_EQ(record(10).contentHash, content_hash("v1\nmine\n")) << "the push sends the rest";
  EXPECT_EQ(record(10).revision, 2u);
  EXPECT_FALSE(sent.ours(kFlag, 10, content_hash("v1\nmine\n"))) << "found, so forgotten";

  // A new note sent from here, its answer lost, saved again since: the
  // ship's new note is that file's.
  testing::write_file(S / "Work/Fresh.md", "fresh\nmore\n");
  ship.note_list.push_back(note(11, "Fresh", kRoot, "fresh\n", 1));
  sent.add_created(kFlag, "Work/Fresh.md", content_hash("fresh\n"));
  ASSERT_TRUE(reconcile(with, ship, kFlag, state, ""));
  EXPECT_EQ(testing::read_file(S / "Work/Fresh.md"), "fresh\nmore\n");
  EXPECT_EQ(record(11).localPath, "Work/Fresh.md");
  EXPECT_EQ(record(11).contentHash, content_hash("fresh\n"));
  EXPECT_EQ(testing::tree(S / "Work").size(), 2u) << "no second file for it";

  // Another text there is another member's edit.
  ship.find(10).bodyMd = "v1\ntheirs\n";
  ship.find(10).revision = 3;
  ASSERT_TRUE(reconcile(with, ship, kFlag, state, ""));
  EXPECT_TRUE(std::filesystem::exists(S / "Work/Plan.conflict.md"));
}

// A long catch-up tells how far it is, about once a second, in words.
TEST(CatchUpProgress, SaysHowFarALongCatchUpIsAboutOnceASecond) {
  using namespace std::chrono_literals;
  const auto t0 = testing::ManualClock::kStart;
  CatchUpProgress initial("~zod/work", true, t0);
  struct Step {
    std::size_t done, of;
    std::chrono::milliseconds at;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {0, 100'000, 2000ms, std::nullopt},  // the first note, after long reads of the ship
      {5, 100'000, 2500ms, std::nullopt},  // a short catch-up says nothing
      {12'000, 100'000, 3000ms, "Initial sync of ~zod/work: 12,000 of 100,000 notes"},
      {12'500, 100'000, 3500ms, std::nullopt},
      {99'999, 100'000, 4000ms, "Initial sync of ~zod/work: 99,999 of 100,000 notes"},
      {100'000, 100'000, 9000ms, std::nullopt},  // done: the usual lines follow
  };
  for (const auto& step : steps) {
    EXPECT_EQ(initial.at(step.done, step.of, t0 + step.at), step.line) << step.done;
  }
  CatchUpProgress later("~zod/work", false, t0);
  EXPECT_EQ(later.at(7, 1'234, t0 + 3s), "Catching up ~zod/work: 7 of 1,234 notes");
  // While the notes still arrive their number is not known.
  CatchUpProgress arriving("~zod/work", true, t0);
  EXPECT_EQ(arriving.at(0, 0, t0), std::nullopt);
  EXPECT_EQ(arriving.at(12'000, 0, t0 + 1s), "Initial sync of ~zod/work: 12,000 notes so far");
}

TEST_F(CatchUp, ReportsEachNoteDoneToWhoeverAsks) {
  ship.note_list = {note(10, "A", kRoot, "a"), note(11, "B", kRoot, "b"),
                    note(12, "C", kRoot, "c")};
  std::vector<std::pair<std::size_t, std::size_t>> told;
  ApplyContext with = ctx(posix_disk());
  with.progress = [&](std::size_t done, std::size_t of) { told.emplace_back(done, of); };
  ASSERT_TRUE(initial_sync(with, ship, kFlag, "Work", state));
  using Told = std::vector<std::pair<std::size_t, std::size_t>>;
  // The first pull writes notes as they arrive, before their number is known.
  EXPECT_EQ(told, (Told{{0, 0}, {1, 0}, {2, 0}}));
  told.clear();
  ASSERT_TRUE(reconcile(with, ship, kFlag, state, ""));
  EXPECT_EQ(told, (Told{{0, 3}, {1, 3}, {2, 3}}));
}

// The user moves the notebook's directory away (to the trash) while a
// catch-up writes into it: the catch-up stops rather than making the
// directory again, which would leave the notes' files missing from a
// directory that looks like theirs, and so deleted on the ship.
TEST_F(CatchUp, ANotebookDirectoryMovedAwayMeanwhileIsNotMadeAgain) {
  ship.folder_list.push_back(folder(2, "Sub", kRoot));
  ship.note_list = {note(10, "A", kRoot, "a"), note(11, "B", 2, "b"), note(12, "C", 2, "c")};
  pulled();
  for (auto& n : ship.note_list) {
    n.bodyMd += " v2";
    ++n.revision;
  }
  ApplyContext with = ctx(posix_disk());
  with.progress = [&](std::size_t done, std::size_t) {
    if (done == 1) std::filesystem::rename(S / "Work", parent() / "Trash");
  };
  const auto result = reconcile(with, ship, kFlag, state, "");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().io.is_os(ENOENT)) << result.error().display();
  EXPECT_FALSE(exists("Work")) << "made again";
  EXPECT_EQ(testing::read_file(parent() / "Trash" / "Sub" / "C.md"), "c");
}

// ---- the plan ---------------------------------------------------------------

TEST(PlanReconcile, DecidesFromRecordsShipAndDiskAlone) {
  NotebookSync nb{.notebookId = kNotebookId, .title = "Work", .localDir = "Work"};
  nb.folders[kRoot] = {kRoot, "/", std::nullopt, ""};
  nb.folders[2] = {2, "A", kRoot, "A"};
  nb.folders[3] = {3, "B", 2, "A/B"};
  nb.folders[4] = {4, "Gone", kRoot, "Gone"};
  nb.folders[5] = {5, "Gone too", 4, "Gone/Gone too"};
  auto rec = [](std::uint64_t id, const std::string& title, std::uint64_t folder,
                const std::string& text) {
    return NoteSync{id, title, folder, 1, content_hash(text), "Work/" + title + ".md", 1};
  };
  const std::pair<std::uint64_t, const char*> titles[] = {
      {10, "same"},         {11, "renamed"}, {12, "moved"}, {13, "gone"}, {14, "gone edited"},
      {15, "gone missing"}, {16, "bad"},     {17, "dir"},   {18, "local"}};
  for (const auto& [id, title] : titles) nb.notes.put(rec(id, title, kRoot, title));
  NoteSync escape = rec(19, "escape", kRoot, "escape");
  escape.localPath = "Work/../../escape.md";
  nb.notes.put(escape);

  FolderTable ship_folders = folder_map({folder(kRoot, "/", std::nullopt), folder(3, "B", kRoot),
                                         folder(2, "A2", kRoot), folder(6, "New", 3)});
  NoteTable ship_notes =
      note_map({note(10, "same", kRoot, "same"), note(11, "renamed!", kRoot, "renamed"),
                note(12, "moved", 2, "moved"), note(16, "bad", kRoot, "bad"),
                note(17, "dir", kRoot, "dir"), note(18, "local", kRoot, "local"),
                note(19, "escape", kRoot, "escape"), note(30, "new", 6, "new")});
  catch_up::LocalFacts local;
  for (const auto& [id, title] : titles) local.emplace(id, DiskEntry::file(title));
  local[14] = DiskEntry::file("edited");
  local[15] = DiskEntry::absent();
  local[16] = DiskEntry::bad_file(IoError::invalid_data("not UTF-8"), "x");
  local[17] = DiskEntry::dir();
  local[18] = DiskEntry::file("local edit");
  local[19] = DiskEntry{DiskEntry::Kind::Other, {}, {}, {}};

  const auto plan =
      testing::plan_reconcile(nb, ship_folders, ship_notes, local, testing::digests_of(ship_notes));
  // Renamed A and moved B (outermost first), the new folder below B, then
  // the gone ones innermost first.
  EXPECT_THAT(
      plan.folders,
      ElementsAre(FolderStep{FolderStep::Kind::Move, 2}, FolderStep{FolderStep::Kind::Move, 3},
                  FolderStep{FolderStep::Kind::Create, 6}, FolderStep{FolderStep::Kind::Drop, 5},
                  FolderStep{FolderStep::Kind::Drop, 4}));
  EXPECT_THAT(
      plan.notes,
      ElementsAre(
          NoteStep{10, NoteAction::Nothing, false}, NoteStep{11, NoteAction::Nothing, true},
          NoteStep{12, NoteAction::Nothing, true}, NoteStep{13, NoteAction::Delete, false},
          NoteStep{14, NoteAction::KeepEdited, false}, NoteStep{15, NoteAction::Forget, false},
          NoteStep{16, NoteAction::Bad, false}, NoteStep{17, NoteAction::Restore, true},
          NoteStep{18, NoteAction::KeepLocal, false}, NoteStep{19, NoteAction::Restore, true},
          NoteStep{30, NoteAction::Create, false}));
  EXPECT_FALSE(catch_up::wants_untracked(nb, ship_notes, local, testing::digests_of(ship_notes)));
  EXPECT_FALSE(catch_up::usable_note_path("Work/../../escape.md", "Work"));
  EXPECT_FALSE(catch_up::usable_note_path("Other/x.md", "Work"));
  EXPECT_FALSE(catch_up::usable_note_path("Work", "Work"));
  EXPECT_TRUE(catch_up::usable_note_path("Work/A/x.md", "Work"));
}

TEST(PlanReconcile, OnAShipThatWentBackOlderTextsAndMissingNotesTakeNothingHere) {
  NotebookSync nb{.notebookId = kNotebookId, .title = "Work", .localDir = "Work"};
  nb.folders[kRoot] = {kRoot, "/", std::nullopt, ""};
  auto rec = [](std::uint64_t id, const std::string& title, std::uint64_t revision) {
    return NoteSync{id, title, kRoot, revision, content_hash(title), "Work/" + title + ".md", 1};
  };
  nb.notes.put(rec(10, "newer here", 5));
  nb.notes.put(rec(11, "same", 3));
  nb.notes.put(rec(12, "written after the backup", 2));
  catch_up::LocalFacts local;
  for (const auto& [id, r] : nb.notes) local.emplace(id, DiskEntry::file(r.title));
  const auto plan = [&](std::uint64_t revision_of_10) {
    const NoteTable ship = note_map({note(10, "newer here", kRoot, "older", revision_of_10),
                                     note(11, "same", kRoot, "same", 3)});
    return catch_up::plan_notes(nb, ship, local, testing::digests_of(ship));
  };
  // An older revision, or the recorded one holding another text (a reset
  // ship numbering its notes and revisions again).
  for (const std::uint64_t older : {4, 5}) {
    EXPECT_THAT(plan(older), ElementsAre(NoteStep{10, NoteAction::Rewind, false},
                                         NoteStep{11, NoteAction::Nothing, false},
                                         NoteStep{12, NoteAction::SendAgain, false}))
        << "revision " << older;
  }
  // Revisions that only went forward: a note gone from the ship was deleted there.
  EXPECT_THAT(plan(6), ElementsAre(NoteStep{10, NoteAction::TakeShip, false},
                                   NoteStep{11, NoteAction::Nothing, false},
                                   NoteStep{12, NoteAction::Delete, false}));
}

TEST(PlanReconcile, UntrackedFilesFoundElsewhereAreAdoptedOnceOrLeftForThePush) {
  NotebookSync nb{.notebookId = kNotebookId, .title = "Work", .localDir = "Work"};
  nb.folders[kRoot] = {kRoot, "/", std::nullopt, ""};
  const auto rec = [](std::uint64_t id, const std::string& title, const std::string& text) {
    return NoteSync{id, title, kRoot, 1, content_hash(text), "Work/" + title + ".md", 1};
  };
  nb.notes.put(rec(10, "moved away", "kept"));     // same text on the ship, file gone
  nb.notes.put(rec(11, "restored", "lost"));       // same, but no untracked copy
  nb.notes.put(rec(12, "renamed", "agreed"));      // renamed on both sides
  nb.notes.put(rec(13, "renamed too", "agreed"));  // the same new name and text
  nb.notes.put(rec(14, "renamed, other", "mine"));
  nb.notes.put(rec(15, "moved here", "travelled"));  // renamed on the ship, moved here
  nb.notes.put(rec(16, "moved too", "travelled"));   // the same, one moved file for both
  // The ship's newer text written here, then the file moved, before the
  // records were saved: the untracked file holds the ship's text.
  nb.notes.put(rec(17, "written then moved", "older"));
  const NoteTable ship_notes =
      note_map({note(10, "moved away", kRoot, "kept"), note(11, "restored", kRoot, "lost"),
                note(12, "Both", kRoot, "agreed"), note(13, "Both", kRoot, "agreed"),
                note(14, "Other", kRoot, "theirs"), note(15, "Named there", kRoot, "travelled"),
                note(16, "Named there too", kRoot, "travelled"),
                note(17, "written then moved", kRoot, "newer"),
                note(30, "a:b", kRoot, "from a file"), note(31, "c:d", kRoot, "new text")});
  const auto digests = testing::digests_of(ship_notes);
  catch_up::LocalFacts local;
  for (const std::uint64_t id : {10, 11, 12, 13, 14, 15, 16, 17}) {
    local.emplace(id, DiskEntry::absent());
  }
  EXPECT_TRUE(catch_up::wants_untracked(nb, ship_notes, local, digests));

  catch_up::Elsewhere elsewhere;
  elsewhere.untracked = {{content_hash("kept"), "Work/B/moved away.md"},
                         {content_hash("travelled"), "Work/B/moved here.md"},
                         {content_hash("newer"), "Work/B/moved later.md"}};
  elsewhere.at_new_place[12] = {"work/both.md", DiskEntry::file("agreed")};
  elsewhere.at_new_place[13] = {"work/both.md", DiskEntry::file("agreed")};
  elsewhere.at_new_place[14] = {"work/other.md", DiskEntry::file("someone else's")};
  elsewhere.source_file[30] = {"work/a:b.md", DiskEntry::file("from a file")};
  elsewhere.source_file[31] = {"work/c:d.md", DiskEntry::file("an unrelated draft")};

  EXPECT_THAT(catch_up::plan_notes(nb, ship_notes, local, digests, elsewhere),
              ElementsAre(NoteStep{10, NoteAction::MovedAway, false},
                          NoteStep{11, NoteAction::Restore, false},
                          NoteStep{12, NoteAction::Nothing, true, true},
                          NoteStep{13, NoteAction::Restore, true, false},  // taken by 12
                          NoteStep{14, NoteAction::Restore, true, false},
                          NoteStep{15, NoteAction::Nothing, true, true, true},
                          NoteStep{16, NoteAction::Restore, true, false},  // taken by 15
                          NoteStep{17, NoteAction::MovedAway, false},
                          NoteStep{30, NoteAction::Create, false, true},
                          NoteStep{31, NoteAction::Create, false, false}));
}

TEST_F(CatchUp, ANoteFileOutsideItsFoldersDirectoryIsFiledWhereTheShipHasIt) {
  // What a push cut between its move and its rename leaves: the record's
  // folder moved on the ship, its file (or the place it was) did not.
  ship.folder_list.push_back(folder(2, "A", kRoot));
  ship.note_list = {note(10, "Plan", 2, "plan"), note(11, "Gone", 2, "gone")};
  pulled();
  ASSERT_EQ(record(10).localPath, "Work/A/Plan.md");
  stdfs::rename(at("Work/A/Plan.md"), at("Work/Plan.md"));
  move_record(10, "Work/Plan.md");
  stdfs::remove(at("Work/A/Gone.md"));
  move_record(11, "Work/Gone.md");
  reconciled();
  EXPECT_EQ(record(10).localPath, "Work/A/Plan.md");
  EXPECT_EQ(read("Work/A/Plan.md"), "plan");
  EXPECT_FALSE(exists("Work/Plan.md"));
  EXPECT_EQ(record(11).localPath, "Work/A/Gone.md");
  EXPECT_EQ(read("Work/A/Gone.md"), "gone");
  EXPECT_FALSE(exists("Work/Gone.md"));
}

TEST_F(CatchUp, AFileMovedHereWhileTheShipRenamedItsNoteGoesWhereTheShipHasIt) {
  // A directory renamed here whose move had not reached the ship, while the
  // ship renamed a note in it: one file, not the ship's text written anew
  // beside the moved file (which the push would send as a second note).
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "A", kRoot)};
  ship.note_list = {note(10, "Plan", 2, "plan")};
  pulled();
  stdfs::rename(at("Work/A"), at("Work/B"));
  ship.note_list = {note(10, "Roadmap", 2, "plan", 3)};
  reconciled();
  EXPECT_EQ(record(10).localPath, "Work/A/Roadmap.md");
  EXPECT_EQ(read("Work/A/Roadmap.md"), "plan");
  EXPECT_FALSE(exists("Work/B/Plan.md"));
}

// ---- notes gone from the ship, new ship notes ---------------------------------

TEST_F(CatchUp, ANoteGoneFromTheShipLosesItsFileOnlyWhenUnchanged) {
  ship.note_list = {note(10, "Clean", kRoot, "clean"), note(11, "Edited", kRoot, "edited"),
                    note(12, "Vanished", kRoot, "vanished")};
  pulled();
  write("Work/Edited.md", "unsent edit");
  stdfs::remove(S / "Work/Vanished.md");
  ship.note_list.clear();
  const auto report = reconciled();
  EXPECT_FALSE(exists("Work/Clean.md"));
  EXPECT_EQ(read("Work/Edited.md"), "unsent edit");
  EXPECT_TRUE(nb().notes.empty());
  EXPECT_EQ(report.changes, 1);
  EXPECT_TRUE(logs.has("info Reconcile: note deleted on ship \u2192 removed local: Clean"));
  EXPECT_TRUE(logs.has(
      "warning Note Edited was deleted on the ship but has local edits, keeping Work/Edited.md"));
  EXPECT_FALSE(logs.has("info Reconcile: note deleted on ship \u2192 removed local: Vanished"));
  // The kept edit is untracked now: left for the push as a new note.
  EXPECT_FALSE(state.find_note_by_path("Work/Edited.md"));
}

TEST_F(CatchUp, ANewShipNoteNeverClobbersAnotherFile) {
  ship.note_list = {note(10, "Plan", kRoot, "first plan")};
  pulled();
  write("Work/Draft.md", "my untracked draft");
  write("Work/Copied.md", "copied text");
  write("Work/Local only.md", "new local file");
  ship.note_list.push_back(note(11, "Plan", kRoot, "second plan"));
  ship.note_list.push_back(note(12, "Draft", kRoot, "ship draft"));
  ship.note_list.push_back(note(13, "Copied", kRoot, "copied text"));
  const auto report = reconciled();
  EXPECT_EQ(read("Work/Plan.md"), "first plan");
  EXPECT_EQ(record(11).localPath, "Work/Plan (2).md");
  EXPECT_EQ(read("Work/Plan (2).md"), "second plan");
  EXPECT_EQ(read("Work/Draft.md"), "my untracked draft");
  EXPECT_EQ(record(12).localPath, "Work/Draft (2).md");
  // An untracked file that already holds the note's text is the note.
  EXPECT_EQ(record(13).localPath, "Work/Copied.md");
  // A new local file is left for the push, unrecorded.
  EXPECT_EQ(read("Work/Local only.md"), "new local file");
  EXPECT_FALSE(state.find_note_by_path("Work/Local only.md"));
  EXPECT_EQ(report.changes, 2);
  EXPECT_TRUE(logs.has("info Reconcile: new ship note \u2192 local: Plan"));
}

TEST_F(CatchUp, ANoteMadeFromALocalFileKeepsThatFile) {
  // Files the push made notes from, named as the user typed the titles; the
  // ids were never learned (the answer was lost), so the notes come back as
  // new ones.
  ship.note_list = {note(10, "Plan", kRoot, "plan")};
  pulled();
  write("Work/Plan: Q1?.md", "made here");
  write("Work/Idea?.md", "edited since it was sent");
  ship.note_list.push_back(note(11, "Plan: Q1?", kRoot, "made here"));
  ship.note_list.push_back(note(12, "Idea?", kRoot, "as sent"));
  const auto report = reconciled();

  EXPECT_EQ(record(11).localPath, "Work/Plan: Q1?.md");
  EXPECT_FALSE(exists("Work/Plan_ Q1_.md"));
  // Other text: the file stays the user's, the note gets its own.
  EXPECT_EQ(read("Work/Idea?.md"), "edited since it was sent");
  EXPECT_EQ(record(12).localPath, "Work/Idea_.md");
  EXPECT_EQ(read("Work/Idea_.md"), "as sent");
  EXPECT_EQ(report.changes, 1);
}

// ---- the mirror follows the ship ----------------------------------------------

TEST_F(CatchUp, RenamesAndMovesMadeOnTheShipAreMadeOnDisk) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "A", kRoot),
                      folder(3, "B", kRoot), folder(4, "Inner", 2)};
  ship.note_list = {note(10, "Plan", kRoot, "plan"), note(11, "Deep", 4, "deep"),
                    note(12, "Edited", kRoot, "agreed"), note(13, "Taken", kRoot, "taken"),
                    note(14, "Mover", kRoot, "mover")};
  pulled();
  write("Work/Edited.md", "local edit");

  ship.find(10).title = "Plan v2";            // renamed
  ship.find(12).title = "Edited v2";          // renamed, edited locally
  ship.find(13).title = "Plan v2";            // onto a taken name
  ship.find(14).folderId = 3;                 // moved
  ship.folder_list[1].name = "A renamed";     // folder renamed
  ship.folder_list[3].parentFolderId = 3;     // folder moved into B
  const auto report = reconciled("Work v2");  // notebook renamed

  EXPECT_EQ(nb().localDir, "Work v2");
  EXPECT_EQ(nb().title, "Work v2");
  EXPECT_EQ(nb().folders.at(2).localPath, "A renamed");
  EXPECT_EQ(nb().folders.at(4).localPath, "B/Inner");
  EXPECT_EQ(record(10).localPath, "Work v2/Plan v2.md");
  EXPECT_EQ(record(10).title, "Plan v2");
  EXPECT_EQ(record(11).localPath, "Work v2/B/Inner/Deep.md");
  EXPECT_EQ(read("Work v2/B/Inner/Deep.md"), "deep");
  EXPECT_EQ(record(12).localPath, "Work v2/Edited v2.md");
  EXPECT_EQ(read("Work v2/Edited v2.md"), "local edit");
  EXPECT_EQ(record(12).contentHash, content_hash("agreed"));  // still to be pushed
  EXPECT_EQ(record(13).localPath, "Work v2/Plan v2 (2).md");
  EXPECT_EQ(read("Work v2/Plan v2 (2).md"), "taken");
  EXPECT_EQ(record(14).localPath, "Work v2/B/Mover.md");
  EXPECT_EQ(record(14).folderId, 3u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work v2", "Work v2/A renamed", "Work v2/B",
                                              "Work v2/B/Inner", "Work v2/B/Inner/Deep.md",
                                              "Work v2/B/Mover.md", "Work v2/Edited v2.md",
                                              "Work v2/Plan v2 (2).md", "Work v2/Plan v2.md"}));
  EXPECT_EQ(report.changes, 0);  // moves only: no text was written
  EXPECT_EQ(saved(), state);

  // Nothing left to do afterwards.
  EXPECT_THAT(reconciled("Work v2").changed, IsEmpty());
}

TEST_F(CatchUp, ARenameMadeOnBothSidesIsTakenAsItIs) {
  // The user renamed the file the way the ship renamed the note (a push whose
  // record was not saved): the file there is the note's.
  ship.note_list = {note(10, "Plan", kRoot, "plan")};
  pulled();
  stdfs::rename(S / "Work/Plan.md", S / "Work/Plan v2.md");
  ship.find(10).title = "Plan v2";
  const auto report = reconciled();
  EXPECT_EQ(record(10).localPath, "Work/Plan v2.md");
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Plan v2.md"}));
  EXPECT_EQ(report.changes, 0);
}

TEST_F(CatchUp, ANoteMovedOnDiskWhileNotWatchedIsLeftForThePush) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "A", kRoot)};
  ship.note_list = {note(10, "Plan", kRoot, "plan"), note(11, "Gone", kRoot, "gone"),
                    note(12, "Both", kRoot, "both")};
  pulled();
  stdfs::rename(S / "Work/Plan.md", S / "Work/A/Goal.md");   // moved and renamed
  stdfs::remove(S / "Work/Gone.md");                         // deleted
  stdfs::rename(S / "Work/Both.md", S / "Work/Both v2.md");  // moved, edited on the ship
  ship.find(12) = note(12, "Both", kRoot, "ship edit", 3);
  const auto report = reconciled();

  // Not brought back: the comparison that follows sends it as a move.
  EXPECT_FALSE(exists("Work/Plan.md"));
  EXPECT_EQ(read("Work/A/Goal.md"), "plan");
  EXPECT_EQ(record(10).localPath, "Work/Plan.md");
  EXPECT_THAT(rescan(posix_disk(), S, state),
              Contains(LocalChange::renamed(S / "Work/Plan.md", S / "Work/A/Goal.md")));
  EXPECT_TRUE(logs.has("info Reconcile: Plan was moved on disk, leaving the move for the push"));
  // A deleted file comes back, and so does one whose note the ship changed.
  EXPECT_EQ(read("Work/Gone.md"), "gone");
  EXPECT_EQ(read("Work/Both.md"), "ship edit");
  EXPECT_EQ(read("Work/Both v2.md"), "both");
  EXPECT_EQ(report.changes, 2);
}

TEST_F(CatchUp, ADirectoryRenamedOnBothSidesIsTakenOverWithItsEdits) {
  // The user renamed the directory and the ship took the rename, but the
  // records were not saved (a kill in between); a file in it was edited
  // since. The directory is the folder's, and the edit waits for the push.
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "Projects", kRoot),
                      folder(3, "Inner", 2)};
  ship.note_list = {note(10, "Draft", 2, "draft"), note(11, "Deep", 3, "deep")};
  pulled();
  stdfs::rename(S / "Work/Projects", S / "Work/Done");
  write("Work/Done/Draft.md", "edited after the rename");
  ship.folder_list[1].name = "Done";
  const auto report = reconciled();

  EXPECT_EQ(nb().folders.at(2).localPath, "Done");
  EXPECT_EQ(nb().folders.at(3).localPath, "Done/Inner");
  EXPECT_EQ(record(10).localPath, "Work/Done/Draft.md");
  EXPECT_EQ(record(10).contentHash, content_hash("draft"));
  EXPECT_EQ(record(11).localPath, "Work/Done/Inner/Deep.md");
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Done", "Work/Done/Draft.md",
                                              "Work/Done/Inner", "Work/Done/Inner/Deep.md"}));
  EXPECT_EQ(read("Work/Done/Draft.md"), "edited after the rename");
  EXPECT_EQ(report.changes, 0);
  EXPECT_TRUE(logs.has("info Reconcile: local change detected for Draft"));
}

TEST_F(CatchUp, FoldersGoneFromTheShipLoseOnlyEmptyDirectories) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "Empty", kRoot),
                      folder(3, "Kept", kRoot), folder(4, "Sub", 2)};
  ship.note_list = {note(10, "Edited", 3, "agreed")};
  pulled();
  write("Work/Kept/Edited.md", "unsent");
  ship.folder_list.resize(1);
  ship.note_list.clear();
  reconciled();
  EXPECT_FALSE(exists("Work/Empty"));
  EXPECT_EQ(read("Work/Kept/Edited.md"), "unsent");
  EXPECT_EQ(nb().folders.size(), 1u);
  EXPECT_TRUE(logs.has("warning Folder Kept not empty, leaving on disk"));
}

// ---- bad files and hostile state ------------------------------------------------

TEST_F(CatchUp, OneUnreadableFileDoesNotStopTheNotebook) {
  ship.note_list = {note(10, "Binary", kRoot, "b"), note(11, "Other", kRoot, "o")};
  pulled();
  write("Work/Binary.md", "\xc3\x28 broken");
  for (auto [id, text] : {std::pair{10, "b2"}, {11, "o2"}}) {
    ship.find(id).bodyMd = text;
    ++ship.find(id).revision;
  }
  const NoteSync before = record(10);
  const auto report = reconciled();
  ASSERT_EQ(report.bad.size(), 1u);
  EXPECT_EQ(report.bad[0].rel, "Work/Binary.md");
  EXPECT_EQ(report.bad[0].problem.kind, IoError::Kind::InvalidData);
  EXPECT_EQ(read("Work/Binary.md"), "\xc3\x28 broken");
  EXPECT_EQ(record(10), before);
  EXPECT_EQ(read("Work/Other.md"), "o2");
  EXPECT_EQ(report.changes, 1);
  // The same when the ship deleted it meanwhile: left alone, record kept.
  ship.remove(10);
  EXPECT_EQ(reconciled().bad.size(), 1u);
  EXPECT_TRUE(exists("Work/Binary.md"));
  EXPECT_TRUE(nb().notes.contains(10));
}

TEST_F(CatchUp, RecordedPathsNeverLeadOutOfTheSyncDirectory) {
  ship.note_list = {note(10, "Victim", kRoot, "ship text"), note(11, "Plan", kRoot, "plan")};
  pulled();
  testing::write_file(parent() / "outside/victim.md", "outside text");
  testing::write_file(parent() / "outside/gone.md", "gone text");
  move_record(10, "Work/../../outside/victim.md");
  nb().notes.put(NoteSync{.noteId = 12,
                          .title = "gone",
                          .contentHash = content_hash("gone text"),
                          .localPath = "Work/../../outside/gone.md"});
  nb().notes.put(NoteSync{.noteId = 13,
                          .title = "elsewhere",
                          .contentHash = content_hash("plan"),
                          .localPath = "Plan.md"});
  nb().folders.emplace(2, FolderSync{.folderId = 2, .name = "F", .localPath = "../../outside"});
  ship.folder_list.push_back(folder(2, "F", kRoot));
  stdfs::remove(S / "Work/Victim.md");
  reconciled();
  EXPECT_EQ(testing::read_file(parent() / "outside/victim.md"), "outside text");
  EXPECT_EQ(testing::read_file(parent() / "outside/gone.md"), "gone text");
  // The note gets a proper place again, the other records go.
  EXPECT_EQ(record(10).localPath, "Work/Victim.md");
  EXPECT_EQ(read("Work/Victim.md"), "ship text");
  EXPECT_FALSE(nb().notes.contains(12));
  EXPECT_FALSE(nb().notes.contains(13));
  EXPECT_EQ(nb().folders.at(2).localPath, "F");
  EXPECT_TRUE(stdfs::is_directory(S / "Work/F"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(parent()), stdfs::directory_iterator()), 2);

  nb().localDir = "..";
  auto refused = catch_up();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io.kind, IoError::Kind::InvalidData);
}

// ---- faults -------------------------------------------------------------------

TEST_F(CatchUp, AnInitialSyncCutShortIsCompletedByTheNextRun) {
  ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "A", kRoot)};
  for (std::uint64_t id = 10; id < 22; ++id) {
    ship.note_list.push_back(
        note(id, fmt::format("Note {}", id), id % 2 ? 2 : kRoot, fmt::format("text {}", id)));
  }
  write("Work/Note 10.md", "the user's own note");
  // Crash after every possible number of disk operations, a file's write
  // cut in half where the crash falls on one, then start over from what is
  // on disk, as the program would.
  int finished_at = -1;
  for (int k = 0; finished_at < 0; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 2000) << "never finished";
    stdfs::remove_all(S);
    write("Work/Note 10.md", "the user's own note");
    state = SyncState::fresh("~zod");
    testing::FaultyDisk disk;
    disk.crash_after(k, /*cut_write=*/true);
    auto cut = pull(disk);
    if (cut) {
      finished_at = k;
      break;
    }
    EXPECT_EQ(cut.error().kind, SyncError::Kind::Io);
    ASSERT_TRUE(files::remove_stale_temp_files(posix_disk(), S));
    auto restarted = SyncState::load(S);
    ASSERT_TRUE(restarted);
    state = *restarted;
    if (!state.notebooks.empty()) {
      finished_at = k;  // only the final save was cut short of its return
      break;
    }
    const auto second = pulled();
    EXPECT_EQ(nb().notes.size(), 12u);
    for (const auto& [id, r] : nb().notes) {
      EXPECT_EQ(read(r.localPath), fmt::format("text {}", id)) << r.localPath;
    }
    // The user's text survives, whatever was cut where.
    std::vector<std::string> texts;
    for (const auto& rel : tree()) {
      if (stdfs::is_regular_file(S / rel)) texts.push_back(read(rel));
    }
    EXPECT_THAT(texts, Contains("the user's own note"));
    // A note's half-written text is completed, not taken for the user's.
    for (const auto& rel : tree()) {
      if (rel.ends_with(".conflict.md")) {
        EXPECT_EQ(read(rel), "the user's own note") << rel;
      }
    }
  }
  EXPECT_GT(finished_at, 24);  // two operations a note at least
}

// The first pull keeps every note's text as its base (for later merges) on
// a thread of its own; all of them are in the store when it returns.
TEST_F(CatchUp, TheFirstPullKeepsEveryTextAsItsBase) {
  for (int i = 0; i < 40; ++i) {
    ship.note_list.push_back(note(100 + i, fmt::format("N{}", i), kRoot,
                                  std::string(300'000, 'a' + i % 26) + std::to_string(i)));
  }
  ApplyContext with = ctx(posix_disk());
  stdfs::create_directories(state_dir(S));
  const std::shared_ptr<Versions> store = Versions::open(S);
  with.versions = store.get();
  ASSERT_TRUE(initial_sync(with, ship, kFlag, "Work", state));
  for (const auto& n : ship.note_list) {
    EXPECT_EQ(store->text(content_hash(n.bodyMd)), n.bodyMd) << n.title;
  }
}

// A catch-up holds only the ship's texts that differ from the records. A
// file to write back with the agreed text gets it from the store of kept
// texts, or from a second read of the notes when the store lacks it.
TEST_F(CatchUp, AMissingFileGetsItsAgreedTextFromTheStoreOrASecondRead) {
  ship.note_list = {note(10, "Plan", kRoot, "plan text"), note(11, "Other", kRoot, "other")};
  pulled();
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "not stored");
    stdfs::remove(S / "Work/Plan.md");
    ApplyContext with = ctx(posix_disk());
    const std::shared_ptr<Versions> store = stored ? Versions::open(S) : nullptr;
    if (store) {
      store->keep_base("plan text", content_hash("plan text"));
      with.versions = store.get();
    }
    const int reads_before = ship.reads;
    auto done = reconcile(with, ship, kFlag, state, "");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(read("Work/Plan.md"), "plan text");
    EXPECT_EQ(read("Work/Other.md"), "other");
    EXPECT_EQ(ship.reads - reads_before, stored ? 2 : 3) << "folders, notes, and notes again";
  }
}

// A note renamed on the ship whose file cannot follow is handed on to keep
// trying; its text, the agreed one, was never held and is not handed on as
// an update (which would empty the file).
TEST_F(CatchUp, AnUnheldTextIsNeverHandedOnAsAnUpdate) {
  ship.note_list = {note(10, "Plan", kRoot, "plan text")};
  pulled();
  ship.find(10).title = "Renamed";
  testing::FaultyDisk disk;
  disk.fail(Op::RenameNoReplace, S / "Work/Plan.md", EROFS);
  disk.fail(Op::Rename, S / "Work/Plan.md", EROFS);
  auto cut = catch_up(disk);
  ASSERT_TRUE(cut) << cut.error().display();
  ASSERT_FALSE(cut->unapplied.empty());
  for (const auto& event : cut->unapplied) {
    EXPECT_EQ(std::get_if<urbit::event::NoteUpdated>(&event), nullptr);
  }
  EXPECT_EQ(read("Work/Plan.md"), "plan text");
}

// A folder whose path the file system cannot hold is not made, nor is
// anything inside it; neither has a record, nothing is left to retry here:
// the creations go to the live loop, which tells them and waits for a
// rename. The rest of the notebook is pulled, the first time and later.
TEST_F(CatchUp, AFolderTooLongForTheFileSystemIsLeftOutWithWhatIsInside) {
  namespace ev = urbit::event;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "initial sync" : "reconcile");
    stdfs::remove_all(S / "Work");
    state = SyncState::fresh("~zod");
    ship.folder_list = {folder(kRoot, "/", std::nullopt)};
    ship.note_list = {note(10, "Plan", kRoot, "plan")};
    if (!first) pulled();
    ship.folder_list = {folder(kRoot, "/", std::nullopt), folder(2, "Long", kRoot),
                        folder(3, "Sub", 2)};
    ship.note_list = {note(10, "Plan", kRoot, "plan"), note(11, "Deep", 2, "deep"),
                      note(12, "Fits", kRoot, "fits")};
    testing::FaultyDisk disk;
    disk.fail(Op::CreateDirectories, S / "Work/Long", ENAMETOOLONG);
    auto done = first ? pull(disk) : catch_up(disk);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Fits.md", "Work/Plan.md"}));
    EXPECT_FALSE(nb().folders.contains(2));
    EXPECT_FALSE(nb().folders.contains(3));
    EXPECT_FALSE(nb().notes.contains(11));
    EXPECT_TRUE(nb().notes.contains(12));
    EXPECT_THAT(done->unwritten, IsEmpty()) << "no failure to try again";
    std::vector<std::uint64_t> handed;
    for (const auto& event : done->unapplied) {
      if (const auto* f = std::get_if<ev::FolderCreated>(&event)) handed.push_back(f->folderId);
      if (const auto* n = std::get_if<ev::NoteCreated>(&event)) handed.push_back(n->noteId);
    }
    EXPECT_EQ(handed, (std::vector<std::uint64_t>{2, 3, 11})) << "folders before what is inside";
  }
}

// A note the disk will not take (here: full for one write) holds up
// nothing: the rest is caught up, that note's record stays as it was, the
// change is handed on to keep trying, and the next run completes it.
TEST_F(CatchUp, ANoteTheDiskRefusesIsLeftForLaterAndTheRestGoesOn) {
  ship.note_list = {note(10, "A", kRoot, "a"), note(11, "B", kRoot, "b"),
                    note(12, "C", kRoot, "c")};
  pulled();
  for (auto id : {10, 11, 12}) {
    ship.find(id).bodyMd += " v2";
    ++ship.find(id).revision;
  }
  write("Work/B.md", "b local");
  const NoteSync b_before = record(11);
  testing::FaultyDisk disk;
  disk.fail(Op::WriteNew, {}, ENOSPC, 2);  // the second file written: B's conflict copy
  auto cut = catch_up(disk);
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(read("Work/A.md"), "a v2");
  EXPECT_EQ(read("Work/C.md"), "c v2");
  EXPECT_EQ(read("Work/B.md"), "b local");
  EXPECT_EQ(record(11), b_before);
  ASSERT_EQ(cut->unwritten.size(), 1u);
  EXPECT_EQ(cut->unwritten[0].rel, "Work/B.md");
  ASSERT_EQ(cut->unapplied.size(), 1u);
  const auto* update = std::get_if<urbit::event::NoteUpdated>(&cut->unapplied[0]);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->note.bodyMd, "b v2");
  const auto report = reconciled();
  EXPECT_EQ(read("Work/A.md"), "a v2");
  EXPECT_EQ(read("Work/B.md"), "b v2");
  EXPECT_EQ(read("Work/B.conflict.md"), "b local");
  EXPECT_EQ(read("Work/C.md"), "c v2");
  EXPECT_FALSE(exists("Work/B (2).conflict.md"));
  for (const auto& [id, r] : nb().notes) EXPECT_EQ(content_hash(read(r.localPath)), r.contentHash);
  EXPECT_EQ(saved(), state);
}

// A ship text past the cap (1 MiB here) is refused by both catch-ups: no
// file is written or removed for it, and the record stays as it was, so a
// later catch-up looks again.
TEST_F(CatchUp, ShipTextsOverTheNoteCapAreNeitherWrittenNorRecorded) {
  const std::string big((std::size_t{1} << 20) + 1, 'x');
  PosixDisk capped(S, 1);
  ship.note_list = {note(10, "Plan", kRoot, "p"), note(11, "Huge", kRoot, big)};
  ASSERT_TRUE(pull(capped));
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Plan.md"}));
  EXPECT_FALSE(nb().notes.contains(11));
  EXPECT_TRUE(
      logs.has("warning Not synced: ~zod/work Work/Huge.md from the ship is larger than 1 MiB"));

  ship.find(10) = note(10, "Plan", kRoot, big, 3);
  const NoteSync before = record(10);
  const auto report = catch_up(capped);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_THAT(report->changed, IsEmpty());
  EXPECT_EQ(read("Work/Plan.md"), "p");
  EXPECT_EQ(record(10), before);
  EXPECT_FALSE(nb().notes.contains(11));
  EXPECT_EQ(tree(), (std::vector<std::string>{"Work", "Work/Plan.md"}));
  EXPECT_TRUE(
      logs.has("warning Not synced: ~zod/work Work/Plan.md from the ship is larger than 1 MiB"));

  // Under the cap again, both come down as any change does.
  ship.find(10) = note(10, "Plan", kRoot, "p2", 4);
  ship.find(11) = note(11, "Huge", kRoot, "h", 3);
  ASSERT_TRUE(catch_up(capped));
  EXPECT_EQ(read("Work/Plan.md"), "p2");
  EXPECT_EQ(read("Work/Huge.md"), "h");
}

}  // namespace
}  // namespace tandrel::sync
