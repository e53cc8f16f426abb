// What a settled change means for the ship, decided from the disk and the
// records alone: one table of editor and tool patterns.
#include "sync/outbound/resolver.hpp"

#include <gtest/gtest.h>

#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"

namespace tandrel::sync {
namespace {

// Nothing has to exist here: what the disk holds is handed to resolve as facts, and this path only
// serves to turn absolute paths into relative ones.
const std::filesystem::path kSyncRoot = "/home/me/.local/share/Notes";

// Two notebooks, so that a move can cross from one to the other. The recorded hashes are those of
// "alpha" and "draft": a row that finds "alpha" in Plan.md sees an unchanged note, and one that
// finds "beta" sees an edit.
SyncState fixture() {
  SyncState s = SyncState::fresh("~zod");
  NotebookSync work{.notebookId = 1, .title = "Work", .localDir = "Work"};
  work.folders[10] = {10, "/", std::nullopt, ""};
  work.folders[11] = {11, "Projects", 10, "Projects"};
  // Deep holds no note, so rows can remove or move it and expect a single folder step.
  work.folders[12] = {12, "Deep", 11, "Projects/Deep"};
  work.notes.put({20, "Plan", 10, 3, content_hash("alpha"), "Work/Plan.md", 0});
  work.notes.put({21, "Draft", 11, 1, content_hash("draft"), "Work/Projects/Draft.md", 0});
  s.notebooks["~zod/work"] = work;
  NotebookSync home{.notebookId = 2, .title = "Home", .localDir = "Home"};
  home.folders[30] = {30, "/", std::nullopt, ""};
  s.notebooks["~zod/home"] = home;
  return s;
}

// `rel` must be relative: joining an absolute path would drop kSyncRoot. Rows that need a path
// outside the sync directory pass it whole, such as "/tmp/x".
std::filesystem::path at(std::string_view rel) { return kSyncRoot / rel; }

DiskEntry file(std::string text) { return DiskEntry::file(std::move(text)); }

// One change with what the disk showed for it, and the steps it must lead to. The records and the
// sync directory are the same for the whole table.
struct Case {
  std::string name;
  // Either one path where something happened, or a rename given as old path, then new path.
  LocalChange change;
  // Filled by position. First comes what is at the change's path, which for a rename is the new
  // one, then what is at the old path. In the Plan.md to Plan.md~ row, "alpha" is thus in the
  // backup and "beta" in Plan.md. After these come whether things below a directory were lost, the
  // notebooks whose directory is gone, the path the records hold for the moved item, and whether
  // notes were lost track of.
  ChangeFacts facts;
  // Order counts. A folder is made before what goes into it ("A", then "A/B", then the note), and
  // a note that changes notebooks is created in the new one before it is deleted from the old, so
  // stopping halfway leaves two copies and not none. Folder steps name paths inside the notebook,
  // note steps paths from the sync directory.
  std::vector<Step> steps;
};

// A recorded note is followed by its path. Within the notebook a rename to another note name keeps
// its id (MoveNote), and a changed text adds an UpdateNote after it. If the old path has a file
// again, as after an editor's backup, the note stays there and only its text is compared. When
// Draft.md is moved over Plan.md, the path wins: note 20 takes the text "draft", and note 21,
// whose file is gone, is deleted.
TEST(Resolver, DecidesFromDiskAndRecords) {
  // Steps name a notebook by its flag, the key in the state's map, and not by its directory
  // "Work".
  const std::string W = "~zod/work";
  // Used both in the facts and in the expected step, so the row checks that the disk's own error
  // is passed on unchanged.
  const IoError not_utf8 = IoError::invalid_data("not UTF-8");
  // The wording is part of the step and is compared with it, so a reworded message must be changed
  // here as well.
  const std::string kOnlyMd = "only .md files are notes";
  // Directories follow the same pattern as notes, with one addition: where the records cannot tell
  // what a directory holds, the answer is a Rescan. That is so when it was removed and made again,
  // came from outside every notebook, went to another notebook, or stands at both ends of a
  // rename. Files that are not notes split in two: a name a user may have meant as a note gives
  // NotSynced with a reason, while editor files, symlinks and hidden directories give no step at
  // all.
  const Case cases[] = {
      {"unchanged text (touch, own write, :w without edits)",
       LocalChange::at(at("Work/Plan.md")),
       {file("alpha"), {}},
       {}},
      {"in-place edit",
       LocalChange::at(at("Work/Plan.md")),
       {file("beta"), {}},
       {step::UpdateNote{W, 20, "beta"}}},
      {"vim/Emacs: renamed away to Plan.md~, new file at Plan.md",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/Plan.md~")),
       {file("alpha"), file("beta")},
       {step::UpdateNote{W, 20, "beta"}}},
      {"sed -i.bak: renamed to Plan.md.bak, new file at Plan.md",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/Plan.md.bak")),
       {file("alpha"), file("beta")},
       {step::UpdateNote{W, 20, "beta"}}},
      {"temp file renamed over the note (GIO, rsync, sed)",
       LocalChange::renamed(at("Work/.goutputstream-X"), at("Work/Plan.md")),
       {file("beta"), DiskEntry::absent()},
       {step::UpdateNote{W, 20, "beta"}}},
      {"delete then re-create with the same text (git checkout)",
       LocalChange::at(at("Work/Plan.md")),
       {file("alpha"), {}},
       {}},
      {"gone for good",
       LocalChange::at(at("Work/Plan.md")),
       {DiskEntry::absent(), {}},
       {step::DeleteNote{W, 20}}},
      {"renamed to a name that is no note (Plan.txt)",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/Plan.txt")),
       {file("alpha"), DiskEntry::absent()},
       {step::DeleteNote{W, 20}}},
      {"renamed into a hidden trash directory",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/.trash/Plan.md")),
       {file("alpha"), DiskEntry::absent()},
       {step::DeleteNote{W, 20}}},
      {"renamed to another note name",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/Goals.md")),
       {file("alpha"), DiskEntry::absent()},
       {step::MoveNote{W, 20, "Work/Goals.md"}}},
      {"moved into a folder and edited",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/Projects/Plan.md")),
       {file("beta"), DiskEntry::absent()},
       {step::MoveNote{W, 20, "Work/Projects/Plan.md"}, step::UpdateNote{W, 20, "beta"}}},
      {"moved into a directory without folder record",
       LocalChange::renamed(at("Work/Plan.md"), at("Work/New/Plan.md")),
       {file("alpha"), DiskEntry::absent()},
       {step::CreateFolder{W, "New"}, step::MoveNote{W, 20, "Work/New/Plan.md"}}},
      {"moved over another note (mv Draft.md ../Plan.md)",
       LocalChange::renamed(at("Work/Projects/Draft.md"), at("Work/Plan.md")),
       {file("draft"), DiskEntry::absent()},
       {step::UpdateNote{W, 20, "draft"}, step::DeleteNote{W, 21}}},
      {"moved to another notebook",
       LocalChange::renamed(at("Work/Plan.md"), at("Home/Plan.md")),
       {file("alpha"), DiskEntry::absent()},
       {step::CreateNote{"~zod/home", "Home/Plan.md", "alpha"}, step::DeleteNote{W, 20}}},
      {"new file in the notebook's root",
       LocalChange::at(at("Work/Ideas.md")),
       {file("i"), {}},
       {step::CreateNote{W, "Work/Ideas.md", "i"}}},
      {"new file two directories down (mkdir -p + write)",
       LocalChange::at(at("Work/A/B/N.md")),
       {file("n"), {}},
       {step::CreateFolder{W, "A"}, step::CreateFolder{W, "A/B"},
        step::CreateNote{W, "Work/A/B/N.md", "n"}}},
      {"hidden staging file revealed (mv .Draft.md Draft.md)",
       LocalChange::renamed(at("Work/.Draft.md"), at("Work/Draft.md")),
       {file("d"), DiskEntry::absent()},
       {step::CreateNote{W, "Work/Draft.md", "d"}}},
      {"not a note, told once: other extension, upper case, hidden",
       LocalChange::at(at("Work/notes.txt")),
       {file("x"), {}},
       {step::NotSynced{"Work/notes.txt", kOnlyMd}}},
      {"upper-case extension",
       LocalChange::at(at("Work/NOTES.MD")),
       {file("x"), {}},
       {step::NotSynced{"Work/NOTES.MD", kOnlyMd}}},
      {"hidden name",
       LocalChange::at(at("Work/.Plan.md")),
       {file("x"), {}},
       {step::NotSynced{"Work/.Plan.md", "hidden files are not notes"}}},
      {"not a note, nothing to tell: an editor's files, a hidden directory",
       LocalChange::at(at("Work/4913")),
       {file(""), {}},
       {}},
      {"vim's swap file", LocalChange::at(at("Work/.Plan.md.swp")), {file("x"), {}}, {}},
      {"inside a hidden directory", LocalChange::at(at("Work/.git/x.md")), {file("x"), {}}, {}},
      {"emacs auto-save", LocalChange::at(at("Work/#Plan.md#")), {file("x"), {}}, {}},
      {"unknown notebook directory", LocalChange::at(at("Other/Plan.md")), {file("x"), {}}, {}},
      {"directly in the sync directory",
       LocalChange::at(at("Plan.md")),
       {file("x"), {}},
       {step::NotSynced{"Plan.md",
                        "notes live in a notebook's directory, not at the top of the "
                        "sync directory"}}},
      {"file that is not UTF-8",
       LocalChange::at(at("Work/Bad.md")),
       {DiskEntry::bad_file(not_utf8, "d1"), {}},
       {step::BadFile{"Work/Bad.md", "d1", not_utf8}}},
      {"directory with a record: our own mkdir echoed",
       LocalChange::at(at("Work/Projects")),
       {DiskEntry::dir(), {}},
       {}},
      {"directory removed and made again before it settled: compare what was below",
       LocalChange::at(at("Work/Projects")),
       {DiskEntry::dir(), {}, /*lost_below=*/true},
       {step::Rescan{}}},
      {"new directory",
       LocalChange::at(at("Work/Projects/Fresh")),
       {DiskEntry::dir(), {}},
       {step::CreateFolder{W, "Projects/Fresh"}}},
      {"new notebook-level directory is no folder, and no notebook: told",
       LocalChange::at(at("Elsewhere")),
       {DiskEntry::dir(), {}},
       {step::NotSynced{"Elsewhere",
                        "no notebook syncs to this directory (to sync a notebook, select it; a "
                        "notebook directory that was renamed is not followed, and comes back "
                        "from the ship under its own name)"}}},
      {"a notebook's own directory made again",
       LocalChange::at(at("Work")),
       {DiskEntry::dir(), {}},
       {}},
      {"directory removed",
       LocalChange::at(at("Work/Projects/Deep")),
       {DiskEntry::absent(), {}},
       {step::DeleteFolder{W, 12}}},
      {"directory renamed",
       LocalChange::renamed(at("Work/Projects"), at("Work/Plans")),
       {DiskEntry::dir(), DiskEntry::absent()},
       {step::MoveFolder{W, 11, "Plans"}}},
      {"directory moved under a new directory",
       LocalChange::renamed(at("Work/Projects/Deep"), at("Work/Archive/Deep")),
       {DiskEntry::dir(), DiskEntry::absent()},
       {step::CreateFolder{W, "Archive"}, step::MoveFolder{W, 12, "Archive/Deep"}}},
      {"directory rename whose records already moved (our own rename echoed)",
       LocalChange::renamed(at("Work/Old"), at("Work/Projects")),
       {DiskEntry::dir(), DiskEntry::absent()},
       {}},
      {"directory moved out of the tree",
       LocalChange::renamed(at("Work/Projects"), "/tmp/x"),
       {DiskEntry::absent(), DiskEntry::absent()},
       {step::DeleteFolder{W, 11}}},
      {"directory moved to a hidden name",
       LocalChange::renamed(at("Work/Projects"), at("Work/.old")),
       {DiskEntry::dir(), DiskEntry::absent()},
       {step::DeleteFolder{W, 11}}},
      {"directory moved to another notebook",
       LocalChange::renamed(at("Work/Projects"), at("Home/Projects")),
       {DiskEntry::dir(), DiskEntry::absent()},
       {step::Rescan{}}},
      {"directory moved in from outside every notebook: what came inside is compared",
       LocalChange::renamed(at("Elsewhere"), at("Work/Elsewhere")),
       {DiskEntry::dir(), DiskEntry::absent()},
       {step::CreateFolder{W, "Elsewhere"}, step::Rescan{}}},
      {"a directory at both ends (two swapped through a temporary name, or one made anew "
       "where the other was): what each holds is compared",
       LocalChange::renamed(at("Work/Projects"), at("Work/Plans")),
       {DiskEntry::dir(), DiskEntry::dir()},
       {step::CreateFolder{W, "Plans"}, step::Rescan{}}},
      // The program renamed Old.md to Projects/Draft.md for the ship, then
      // the user renamed that to Mine.md before it settled: the hints say
      // Old.md -> Mine.md, and the record says Projects/Draft.md.
      {"renamed again before the program's own rename settled",
       LocalChange::renamed(at("Work/Old.md"), at("Work/Mine.md")),
       {file("draft"), DiskEntry::absent(), false, {}, "Work/Projects/Draft.md"},
       {step::MoveNote{W, 21, "Work/Mine.md"}}},
      {"a folder renamed again before the program's own rename settled",
       LocalChange::renamed(at("Work/Old"), at("Work/Mine")),
       {DiskEntry::dir(), DiskEntry::absent(), false, {}, "Work/Projects"},
       {step::MoveFolder{W, 11, "Mine"}}},
      {"a move seen as a new file, the recorded one gone",
       LocalChange::at(at("Work/Mine.md")),
       {file("draft"), {}, false, {}, "Work/Projects/Draft.md"},
       {step::MoveNote{W, 21, "Work/Mine.md"}}},
      {"renamed from an untracked note path, edited too: compared with the records",
       LocalChange::renamed(at("Work/Gone.md"), at("Work/Mine.md")),
       {file("new"), DiskEntry::absent(), false, {}, {}, /*notes_lost=*/true},
       {step::CreateNote{W, "Work/Mine.md", "new"}, step::Rescan{}}},
      {"a symlink where a note was",
       LocalChange::at(at("Work/Plan.md")),
       {{DiskEntry::Kind::Other, {}, {}, {}}, {}},
       {}},
  };
  // Shared by all rows and const, so no row sees the effect of another and their order is free.
  const SyncState state = fixture();
  for (const auto& c : cases) {
    auto steps = resolve(c.change, c.facts, state, kSyncRoot);
    // Reading *steps needs a value, so a row that ends in an error stops the table here. A row
    // with the wrong steps is only noted, and the rest still run.
    ASSERT_TRUE(steps) << c.name;
    // An empty list is a result of its own: the change was understood, and the ship has nothing to
    // hear of it.
    EXPECT_EQ(*steps, c.steps) << c.name;
  }
}

// A notebook whose directory is gone (rm -rf, moved out, unreadable) is
// brought back from the ship, never emptied on it; the rest of a change
// still goes.
TEST(Resolver, NothingIsDeletedInANotebookWhoseDirectoryIsGone) {
  const std::string W = "~zod/work";
  // Serves twice: as the facts' list of notebooks whose directory is gone, and below as the answer
  // notebooks_missing must give.
  const std::vector<std::string> work_gone = {W};
  // The first row is the "gone for good" row of the table above with one fact added. There the
  // absent Plan.md gives DeleteNote for note 20, here RestoreNotebook takes its place. In the row
  // that moves the note to Home, the CreateNote stays and only the delete is replaced. The last
  // row lists Home as gone instead, and the delete in Work stands, so the list is matched notebook
  // by notebook.
  const Case cases[] = {
      {"a note's file",
       LocalChange::at(at("Work/Plan.md")),
       {DiskEntry::absent(), {}, false, work_gone},
       {step::RestoreNotebook{W}}},
      {"a folder's directory",
       LocalChange::at(at("Work/Projects")),
       {DiskEntry::absent(), {}, false, work_gone},
       {step::RestoreNotebook{W}}},
      {"a note moved out to another notebook: created there, not deleted here",
       LocalChange::renamed(at("Work/Plan.md"), at("Home/Plan.md")),
       {file("alpha"), DiskEntry::absent(), false, work_gone},
       {step::CreateNote{"~zod/home", "Home/Plan.md", "alpha"}, step::RestoreNotebook{W}}},
      {"the notebook's own directory moved away, with no hint of what it held",
       LocalChange::at(at("Work")),
       {DiskEntry::absent(), {}, false, work_gone},
       {step::RestoreNotebook{W}}},
      {"the notebook's own directory renamed: the new name is told, the old one comes back",
       LocalChange::renamed(at("Work"), at("Work2")),
       {DiskEntry::dir(), DiskEntry::absent(), false, work_gone},
       {step::NotSynced{"Work2",
                        "no notebook syncs to this directory (to sync a notebook, select it; a "
                        "notebook directory that was renamed is not followed, and comes back "
                        "from the ship under its own name)"},
        step::RestoreNotebook{W}}},
      {"the other notebook's deletions are its own",
       LocalChange::at(at("Work/Plan.md")),
       {DiskEntry::absent(), {}, false, {"~zod/home"}},
       {step::DeleteNote{W, 20}}},
  };
  // Still holds every record of Work. Compared with an empty disk, those records alone would call
  // for deletes.
  const SyncState state = fixture();
  for (const auto& c : cases) {
    auto steps = resolve(c.change, c.facts, state, kSyncRoot);
    ASSERT_TRUE(steps) << c.name;
    EXPECT_EQ(*steps, c.steps) << c.name;
  }
  // Plays the disk for notebooks_missing, which asks by directory name: Home is there, Work is
  // not.
  const auto is_dir = [](std::string_view dir) { return dir != "Work"; };
  // Both ends of a rename are asked about: Home, where the note went, is present, but Work, where
  // it came from, is missing and must be reported.
  EXPECT_EQ(notebooks_missing(LocalChange::renamed(at("Work/Plan.md"), at("Home/Plan.md")),
                              kSyncRoot, state, is_dir),
            work_gone);
  // Work is missing here too, but the change does not touch it, so it is not reported.
  EXPECT_TRUE(
      notebooks_missing(LocalChange::at(at("Home/x.md")), kSyncRoot, state, is_dir).empty());
  // The change names the notebook's directory itself, with no path below it, and still finds the
  // notebook.
  EXPECT_EQ(notebooks_missing(LocalChange::at(at("Work")), kSyncRoot, state, is_dir), work_gone);
}

TEST(Resolver, PathOutsideTheSyncDirectoryIsAnError) {
  const SyncState state = fixture();
  // Three ways to be outside. The second begins with the sync directory's text and leaves it
  // through "..", and even when resolved, ".../Notes2" begins with the letters of ".../Notes", so
  // comparing strings is not enough. The third is the sync directory itself, which leaves no
  // relative path to work with.
  for (const auto& outside : {std::filesystem::path("/home/me/other/Plan.md"),
                              kSyncRoot / "../Notes2/Work/Plan.md", kSyncRoot}) {
    // The facts describe a readable file, so only the path can be the cause of the error.
    auto steps = resolve(LocalChange::at(outside), {file("x"), {}}, state, kSyncRoot);
    ASSERT_FALSE(steps) << outside;
    EXPECT_EQ(steps.error().kind, LocalSyncError::Kind::OutsideSyncRoot);
  }
  // A note moved in from outside is a new note.
  auto moved_in = resolve(LocalChange::renamed("/tmp/x.md", at("Work/x.md")),
                          {file("x"), DiskEntry::absent()}, state, kSyncRoot);
  // One end inside is enough. The table above has the opposite direction, where Projects moved to
  // "/tmp/x" gives a DeleteFolder and no error.
  ASSERT_TRUE(moved_in);
  const std::vector<Step> create = {step::CreateNote{"~zod/work", "Work/x.md", "x"}};
  EXPECT_EQ(*moved_in, create);
}

// Only the directory and the final ".md" are cut off, so earlier dots stay in the title: "a.b.md"
// gives "a.b".
TEST(Resolver, TitlesComeFromFileNames) {
  EXPECT_EQ(rel_path::title_of("Work/Plan.md"), "Plan");
  EXPECT_EQ(rel_path::title_of("Work/a.b.md"), "a.b");
  EXPECT_EQ(rel_path::title_of("Work/Plan.conflict.md"), "Plan.conflict");
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, the replacement character, written as
  // the three bytes EF BF BD, so a title is valid text even when the file name is not.
  EXPECT_EQ(rel_path::title_of("Work/\xff.md"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tandrel::sync
