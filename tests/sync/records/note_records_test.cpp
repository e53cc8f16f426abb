// The note records' path index: lookups by path and below a directory must
// agree with a plain scan of the records after any sequence of changes.
#include "sync/records/note_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/core/rel_path.hpp"
#include "sync/disk/names.hpp"

namespace tandrel::sync {
namespace {

// Id and path are what the index works with; the title is a filler and the other fields keep their
// defaults.
NoteSync note_at(std::uint64_t id, std::string path) {
  return NoteSync{.noteId = id, .title = "n", .localPath = std::move(path)};
}

// The visitor answers false each time, which keeps the walk going to the end. The set drops the
// order and would also hide a record visited twice.
std::set<std::uint64_t> visited_below(const NoteRecords& records, std::string_view rel) {
  std::set<std::uint64_t> ids;
  records.any_at_or_below(rel, [&](const NoteSync& r) {
    ids.insert(r.noteId);
    return false;
  });
  return ids;
}

// What a scan finds below `rel` under the loosest rules.
std::set<std::uint64_t> scanned_below(const NoteRecords& records, std::string_view rel) {
  // any_at_or_below takes no name rules, so it has to find whatever could match on some file
  // system. Folding case and normalising together give that widest match.
  constexpr NameRules loosest{.fold_case = true, .normalize = true};
  std::set<std::uint64_t> ids;
  for (const auto& [id, r] : records) {
    if (loosest.at_or_below(r.localPath, rel)) ids.insert(id);
  }
  return ids;
}

TEST(NoteRecords, FindsByExactPathAndBelowADirectoryUnderAnySpelling) {
  const NoteRecords records{note_at(1, "Work/Plan.md"),       note_at(2, "Work/plan.md"),
                            note_at(3, "Work/A/Deep.md"),     note_at(4, "Work (2)/Other.md"),
                            note_at(5, "Work-x/Sibling.md"),  note_at(6, "Work/Caf\u00e9.md"),
                            note_at(7, "WORK/a/Shouting.md"), note_at(8, "Workbench.md")};
  ASSERT_NE(records.find_by_path("Work/Plan.md"), nullptr);
  EXPECT_EQ(records.find_by_path("Work/Plan.md")->noteId, 1u);
  EXPECT_EQ(records.find_by_path("Work/plan.md")->noteId, 2u);
  EXPECT_EQ(records.find_by_path("Work/PLAN.md"), nullptr);  // exact bytes only
  // A directory that has records below it is not itself a record.
  EXPECT_EQ(records.find_by_path("Work"), nullptr);

  // A path counts as below itself, so "Work/Plan.md" finds records 1 and 2, which differ only in
  // case. An empty path finds nothing, not everything.
  const struct {
    std::string_view rel;
    std::set<std::uint64_t> below;
  } cases[] = {
      {"Work", {1, 2, 3, 6, 7}},  // "Work (2)", "Work-x" and "Workbench" sort in between
      {"work/a", {3, 7}},
      {"Work/Plan.md", {1, 2}},
      {"Work/cafe\u0301.md", {6}},  // the decomposed spelling
      {"Nothing", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Index and scan are each held against the written answer, so they cannot agree on a wrong
    // one.
    EXPECT_EQ(visited_below(records, c.rel), c.below) << c.rel;
    EXPECT_EQ(scanned_below(records, c.rel), c.below) << c.rel;
  }
}

TEST(NoteRecords, StopsAtTheFirstRecordTheVisitorTakes) {
  const NoteRecords records{note_at(1, "Work/A.md"), note_at(2, "Work/B.md"),
                            note_at(3, "Work/C.md")};
  int calls = 0;
  // Taking the second record makes the whole call true, and the third is never visited.
  EXPECT_TRUE(records.any_at_or_below("Work", [&](const NoteSync&) { return ++calls == 2; }));
  EXPECT_EQ(calls, 2);
}

// Random puts, moves, swaps, renamed directories and erasures: the index
// answers what a scan of the records answers, and copies keep their own.
TEST(NoteRecords, TheIndexFollowsEveryChange) {
  // Spellings that fall together under folding or normalising, and "Work (2)", which must stay
  // apart from "Work".
  const std::vector<std::string> dirs = {"Work", "work", "Work/A", "Work/a", "Work (2)", "Home"};
  const std::vector<std::string> leaves = {"Plan.md", "plan.md", "Caf\u00e9.md", "Cafe\u0301.md"};
  // A fixed seed, so a failing step number comes up again on the next run.
  std::mt19937 random(7);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  NoteRecords records;
  for (int step = 0; step < 2000; ++step) {
    // Thirty ids share 24 joined paths (6 directories, 4 names), so puts often replace a record,
    // and several records can hold the same path.
    const std::uint64_t id = 1 + random() % 30;
    switch (random() % 5) {
      case 0:
      case 1:
        records.put(note_at(id, rel_path::join(pick(dirs), pick(leaves))));
        break;
      case 2:
        if (records.contains(id)) {
          // The path is edited inside change, which lets the index refile the record. Unlike this
          // call, the erase below also runs for ids that have no record.
          records.change(
              id, [&](NoteSync& r) { r.localPath = rel_path::join(pick(dirs), pick(leaves)); });
        }
        break;
      case 3:
        // The two may be equal, or one may lie inside the other, as with "Work" and "Work/A".
        records.rebase(pick(dirs), pick(dirs));
        break;
      default:
        records.erase(id);
    }
    const NoteRecords copy = records;
    for (const std::string& dir : dirs) {
      ASSERT_EQ(visited_below(copy, dir), scanned_below(records, dir)) << "step " << step;
      for (const std::string& leaf : leaves) {
        const std::string rel = rel_path::join(dir, leaf);
        const NoteSync* found = records.find_by_path(rel);
        // Checks that some record has the path, not which one, since several may share it.
        const bool recorded = std::ranges::any_of(
            records, [&](const auto& entry) { return entry.second.localPath == rel; });
        ASSERT_EQ(found != nullptr, recorded) << rel << " at step " << step;
        if (found) {
          ASSERT_EQ(found->localPath, rel);
        }
      }
    }
  }
}

TEST(NoteRecords, RebaseMovesOnlyWhatLiesStrictlyBelow) {
  NoteRecords records{note_at(1, "Work/A/Plan.md"), note_at(2, "Work/A"),
                      note_at(3, "Work/AB/Other.md"), note_at(4, "Work/A/Deep/Low.md")};
  // Record 2 is the path "Work/A" itself and record 3 only shares its first letters, so both keep
  // their paths.
  records.rebase("Work/A", "Work/Renamed");
  EXPECT_EQ(records.at(1).localPath, "Work/Renamed/Plan.md");
  EXPECT_EQ(records.at(2).localPath, "Work/A");
  EXPECT_EQ(records.at(3).localPath, "Work/AB/Other.md");
  EXPECT_EQ(records.at(4).localPath, "Work/Renamed/Deep/Low.md");
  // The index has moved along: the new path finds the note, and the old one finds nothing.
  EXPECT_EQ(records.find_by_path("Work/Renamed/Deep/Low.md")->noteId, 4u);
  EXPECT_EQ(records.find_by_path("Work/A/Plan.md"), nullptr);
}

}  // namespace
}  // namespace tandrel::sync
