// What a local delete may take from the ship, against what the ship holds
// that was never seen here: one table over a folder tree.
#include "sync/outbound/delete_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sync/core/content.hpp"

namespace tandrel::sync {
namespace {

// Folder paths are relative to the notebook's directory (the root folder's is empty), while note
// paths start with that directory: folder 11 is "Projects", and its note 21 lies at
// "Work/Projects/Draft.md". Folder 12 lies inside 11, and 13 beside it, so a delete of 11 has
// something below it and something to leave alone.
NotebookSync records() {
  NotebookSync work{.notebookId = 1, .title = "Work", .localDir = "Work"};
  work.folders[10] = {10, "/", std::nullopt, ""};
  work.folders[11] = {11, "Projects", 10, "Projects"};
  work.folders[12] = {12, "Deep", 11, "Projects/Deep"};
  work.folders[13] = {13, "Other", 10, "Other"};
  work.notes.put({20, "Plan", 10, 3, content_hash("plan"), "Work/Plan.md", 0});
  work.notes.put({21, "Draft", 11, 1, content_hash("draft"), "Work/Projects/Draft.md", 0});
  work.notes.put({22, "Low", 12, 2, content_hash("low"), "Work/Projects/Deep/Low.md", 0});
  return work;
}

urbit::Note note(std::uint64_t id, std::uint64_t folder, std::uint64_t revision, std::string body) {
  return {.id = id,
          .notebookId = 1,
          .folderId = folder,
          .bodyMd = std::move(body),
          .revision = revision};
}

urbit::Folder folder(std::uint64_t id, std::optional<std::uint64_t> parent) {
  return {.id = id, .notebookId = 1, .parentFolderId = parent};
}

// The ship in agreement with the records.
struct Ship {
  // Ids, folders, revisions and texts must match records() one for one, so that what a row expects
  // follows from its own change alone.
  std::vector<urbit::Note> notes = {note(20, 10, 3, "plan"), note(21, 11, 1, "draft"),
                                    note(22, 12, 2, "low")};
  std::vector<urbit::Folder> folders = {folder(10, std::nullopt), folder(11, 10), folder(12, 11),
                                        folder(13, 10)};
  // Throws for an unknown id, so a mistyped row fails instead of testing nothing. The reference
  // points into `notes` and does not outlive a push_back.
  urbit::Note& at(std::uint64_t id) {
    for (auto& n : notes) {
      if (n.id == id) return n;
    }
    throw std::out_of_range("no such note");
  }
};

TEST(DeleteCheck, ARemovedDirectoryTakesOnlyWhatWasSeenHere) {
  struct Case {
    std::string name;
    std::function<void(Ship&)> ship_meanwhile;
    // Compared as vectors, so the order of the ids counts too.
    std::vector<std::uint64_t> notes, kept;
  };
  const std::vector<Case> cases = {
      {"all seen", [](Ship&) {}, {21, 22}, {}},
      {"an unseen note deep down stays",
       [](Ship& s) { s.notes.push_back(note(40, 12, 1, "unseen")); },
       {21, 22},
       {40}},
      {"an unseen note in the folder itself stays",
       [](Ship& s) { s.notes.push_back(note(40, 11, 1, "unseen")); },
       {21, 22},
       {40}},
      {"a text changed on the ship stays",
       [](Ship& s) {
         // The text changes along with the revision. The next row raises the revision alone, from
         // 1 to 5, and the note still goes, so it is the text that decides.
         s.at(21).revision = 2;
         s.at(21).bodyMd = "theirs";
       },
       {22},
       {21}},
      {"a later revision with the same text (a rename) is no news",
       [](Ship& s) { s.at(21).revision = 5; },
       {21, 22},
       {}},
      {"a note the ship moved out meanwhile goes: its file went with the directory",
       [](Ship& s) { s.at(22).folderId = 13; },
       {21, 22},
       {}},
      {"a note the ship moved in meanwhile, its file elsewhere, stays",
       [](Ship& s) { s.at(20).folderId = 12; },
       {21, 22},
       {20}},
      {"notes already gone from the ship are still let go of",
       [](Ship& s) {
         // Only note 20 and folders 10 and 13 are left on the ship, yet 21, 22 and both folders
         // stay in the plan: it draws on the records as well as on the ship's lists.
         std::erase_if(s.notes, [](const auto& n) { return n.id != 20; });
         std::erase_if(s.folders, [](const auto& f) { return f.id == 11 || f.id == 12; });
       },
       {21, 22},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ship ship;
    c.ship_meanwhile(ship);
    // Folder 11 is the removed directory. Note 20 lies outside it in the root, so it turns up in
    // neither list until a row moves it to folder 12.
    const FolderDelete plan = plan_folder_delete(records(), 11, ship.notes, ship.folders);
    EXPECT_EQ(plan.notes, c.notes);
    EXPECT_EQ(plan.kept, c.kept);
    // Deepest first, each deleted only while the ship finds it empty.
    EXPECT_EQ(plan.folders, (std::vector<std::uint64_t>{12, 11}));
  }
}

}  // namespace
}  // namespace tandrel::sync
