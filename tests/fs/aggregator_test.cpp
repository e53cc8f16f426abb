/*
 * Checks how a burst of inotify records becomes a short list of changes to notes and directories.
 * Records run through MovePairer, classify and Aggregator, which holds hints per path until they
 * are quiet; settle then compares each released entry with the disk and decides what it means. Two
 * tables of scripts drive that whole chain through outcome(), and the tests after them work on
 * Aggregator or settle alone. Time is an argument everywhere, so nothing sleeps and the deadlines
 * can be checked to the millisecond.
 */
#include "fs/aggregator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fs/classify.hpp"
#include "fs/inotify_events.hpp"
#include "fs/settle.hpp"
#include "fs_test_support.hpp"

namespace tandrel::fs {
namespace {

using namespace std::chrono_literals;

const Path kRoot = "/home/u/Notes";
// The times in this file are offsets from this point, passed in by hand.
const runtime::SteadyTime kT0 = runtime::SteadyTime{} + 1h;

// What the pipeline ends with for a sequence of inotify records, one per
// millisecond, once everything has settled against `disk`: each change as
// `describe` writes it, with the root left out.
std::vector<std::string> outcome(const std::vector<std::string>& records,
                                 const std::vector<std::string>& disk) {
  // One probe serves the whole run and describes the disk as it is at the end. classify therefore
  // sees the final state even for the first record, much as a reader that lags behind the file
  // system would.
  const auto probe = testing::disk(kRoot, disk);
  MovePairer pairer;
  Aggregator aggregator;
  auto now = kT0;
  // One record can yield no event or several, hence the vector. An event that classify has no
  // change for goes no further and never reaches the aggregator.
  auto add = [&](const std::vector<RawEvent>& events) {
    for (const RawEvent& event : events) {
      if (auto change = classify(event, kRoot, probe)) aggregator.add(*change, now);
    }
  };
  for (const std::string& line : records) {
    // The longest script has 14 records, so a whole script spans 14 ms at most and its hints are
    // still held together when the last one arrives.
    now += 1ms;
    add(pairer.feed(testing::record(kRoot, line)));
  }
  // A MOVED_FROM whose other half never came is still waiting in the pairer. Without the flush a
  // note moved out of the tree would leave no trace; with it the script "directory moved out of
  // the tree" ends in DirDeleted.
  add(pairer.flush());

  std::vector<std::string> out;
  const auto deadline = aggregator.next_deadline();
  // No deadline means that nothing is held: the script produced no change at all.
  if (!deadline) return out;
  // next_deadline() is the earliest one. The records lie milliseconds apart, so three seconds more
  // takes in the paths that were touched later and a single call to due() is enough.
  for (const DueEntry& entry : aggregator.due(*deadline + 3s)) {
    for (const FsChange& change : settle(entry, probe)) {
      std::string text = describe(change);
      // A rename names two paths, so the root is cut out until none is left: "Renamed
      // /home/u/Notes/a.md -> /home/u/Notes/b.md" ends as "Renamed a.md -> b.md". The extra 1 in
      // the erase is the slash.
      for (std::size_t at; (at = text.find(kRoot.string() + "/")) != std::string::npos;) {
        text.erase(at, kRoot.string().size() + 1);
      }
      out.push_back(text);
    }
  }
  return out;
}

// In `disk` a trailing slash marks a directory; "notes/" alone says that the directory is still
// there without the note. `expected` is compared as a vector, so the order of the changes counts
// as much as the changes do.
struct Script {
  const char* name;
  std::vector<std::string> records;
  std::vector<std::string> disk;  // what is there once it is over
  std::vector<std::string> expected;
};

// Sequences as inotify reported them for real editors and tools
// (OPEN/ACCESS/CLOSE_NOWRITE left out; cookies renumbered).
TEST(Aggregator, EditorSavesSettleIntoOneChangeOfTheSameNote) {
  const std::vector<std::string> notes = {"notes/Plan.md", "notes/other.md", "Other/"};
  // Created does not mean that the path is new. It comes out whenever the file at the path was put
  // there afresh: deleted and made again, moved aside to a backup, or covered by a temporary file
  // renamed onto it. Modified is left for writes in place. So nano's MODIFY and CLOSE_WRITE give
  // one Modified, while sed -i, which renames a name that is no note onto Plan.md, gives Created.
  // The temporary and backup names must not show up in the result.
  const std::vector<Script> scripts = {
      {"vim, default backupcopy",
       {"CREATE notes/4913", "ATTRIB notes/4913", "CLOSE_WRITE notes/4913", "DELETE notes/4913",
        "MOVED_FROM notes/Plan.md c=1", "MOVED_TO notes/Plan.md~ c=1", "MODIFY notes/.Plan.md.swp",
        "CREATE notes/Plan.md", "MODIFY notes/Plan.md", "ATTRIB notes/Plan.md",
        "CLOSE_WRITE notes/Plan.md", "ATTRIB notes/Plan.md", "MODIFY notes/.Plan.md.swp",
        "DELETE notes/Plan.md~"},
       notes,
       {"Created notes/Plan.md"}},
      {"vim, backupcopy=yes (in place)",
       {"CREATE notes/Plan.md~", "MODIFY notes/Plan.md~", "CLOSE_WRITE notes/Plan.md~",
        "MODIFY notes/Plan.md", "ATTRIB notes/Plan.md", "CLOSE_WRITE notes/Plan.md",
        "DELETE notes/Plan.md~"},
       notes,
       {"Modified notes/Plan.md"}},
      {"vim with backup kept, second save",
       {"DELETE notes/Plan.md~", "MOVED_FROM notes/Plan.md c=2", "MOVED_TO notes/Plan.md~ c=2",
        "CREATE notes/Plan.md", "MODIFY notes/Plan.md", "CLOSE_WRITE notes/Plan.md"},
       {"notes/Plan.md", "notes/Plan.md~", "notes/other.md"},
       {"Created notes/Plan.md"}},
      {"Emacs, first save",
       {"MOVED_FROM notes/Plan.md c=3", "MOVED_TO notes/Plan.md~ c=3", "CREATE notes/Plan.md",
        "MODIFY notes/Plan.md", "CLOSE_WRITE notes/Plan.md", "CLOSE_WRITE notes/Plan.md",
        "DELETE notes/.#Plan.md", "ATTRIB notes/Plan.md", "DELETE notes/#Plan.md#"},
       {"notes/Plan.md", "notes/Plan.md~", "notes/other.md"},
       {"Created notes/Plan.md"}},
      {"Emacs, file-precious-flag",
       {"CREATE notes/Plan.md~", "CLOSE_WRITE notes/Plan.md~", "CREATE notes/tmphvL69o",
        "CLOSE_WRITE notes/tmphvL69o", "MODIFY notes/tmphvL69o", "DELETE notes/.#Plan.md",
        "MOVED_FROM notes/tmphvL69o c=4", "MOVED_TO notes/Plan.md c=4", "ATTRIB notes/Plan.md",
        "DELETE notes/#Plan.md#"},
       {"notes/Plan.md", "notes/Plan.md~", "notes/other.md"},
       {"Created notes/Plan.md"}},
      {"nano (in place)",
       {"MODIFY notes/Plan.md", "CLOSE_WRITE notes/Plan.md"},
       notes,
       {"Modified notes/Plan.md"}},
      {"sed -i",
       {"CREATE notes/sedR8IGa0", "ATTRIB notes/sedR8IGa0", "MODIFY notes/sedR8IGa0",
        "CLOSE_WRITE notes/sedR8IGa0", "MOVED_FROM notes/sedR8IGa0 c=5",
        "MOVED_TO notes/Plan.md c=5"},
       notes,
       {"Created notes/Plan.md"}},
      {"sed -i.bak",
       {"CREATE notes/sed3KVIAf", "CLOSE_WRITE notes/sed3KVIAf", "MOVED_FROM notes/Plan.md c=6",
        "MOVED_TO notes/Plan.md.bak c=6", "MOVED_FROM notes/sed3KVIAf c=7",
        "MOVED_TO notes/Plan.md c=7"},
       {"notes/Plan.md", "notes/Plan.md.bak", "notes/other.md"},
       {"Created notes/Plan.md"}},
      {"perl -pi",
       {"CREATE notes/XXbKKiSv", "CLOSE_WRITE notes/XXbKKiSv", "MOVED_FROM notes/XXbKKiSv c=8",
        "MOVED_TO notes/Plan.md c=8"},
       notes,
       {"Created notes/Plan.md"}},
      {"GIO replace (gedit)",
       {"CREATE notes/.goutputstream-TBVC03", "ATTRIB notes/.goutputstream-TBVC03",
        "CLOSE_WRITE notes/Plan.md", "MODIFY notes/.goutputstream-TBVC03",
        "MOVED_FROM notes/.goutputstream-TBVC03 c=9", "MOVED_TO notes/Plan.md c=9",
        "CLOSE_WRITE notes/Plan.md"},
       notes,
       {"Created notes/Plan.md"}},
      {"Qt QSaveFile",
       {"ATTRIB notes/#11043378", "MODIFY notes/#11043378", "CREATE notes/Plan.md.YcuxYj",
        "CLOSE_WRITE notes/#11043378", "MOVED_FROM notes/Plan.md.YcuxYj c=10",
        "MOVED_TO notes/Plan.md c=10"},
       notes,
       {"Created notes/Plan.md"}},
      {"Qt QSaveFile, new file",
       {"MODIFY notes/#11043388", "CREATE notes/New.md", "CLOSE_WRITE notes/#11043388"},
       {"notes/Plan.md", "notes/New.md"},
       {"Created notes/New.md"}},
      {"npm write-file-atomic",
       {"CREATE notes/Plan.md.4154626919", "MODIFY notes/Plan.md.4154626919",
        "CLOSE_WRITE notes/Plan.md.4154626919", "ATTRIB notes/Plan.md.4154626919",
        "MOVED_FROM notes/Plan.md.4154626919 c=11", "MOVED_TO notes/Plan.md c=11"},
       notes,
       {"Created notes/Plan.md"}},
      {"rsync",
       {"CREATE notes/.Plan.md.hieVyZ", "ATTRIB notes/.Plan.md.hieVyZ",
        "MODIFY notes/.Plan.md.hieVyZ", "CLOSE_WRITE notes/.Plan.md.hieVyZ",
        "MOVED_FROM notes/.Plan.md.hieVyZ c=12", "MOVED_TO notes/Plan.md c=12"},
       notes,
       {"Created notes/Plan.md"}},
      {"temp file outside the tree renamed in",
       {"MOVED_TO notes/Plan.md c=13"},
       notes,
       {"Created notes/Plan.md"}},
      {"mv across devices onto a note",
       {"DELETE notes/Plan.md", "CREATE notes/Plan.md", "MODIFY notes/Plan.md",
        "ATTRIB notes/Plan.md", "CLOSE_WRITE notes/Plan.md"},
       notes,
       {"Created notes/Plan.md"}},
      {"touch",
       {"ATTRIB notes/Plan.md", "CLOSE_WRITE notes/Plan.md"},
       notes,
       {"Modified notes/Plan.md"}},
  };
  // EXPECT lets the remaining scripts run after a mismatch, and the name tells which one failed.
  for (const Script& s : scripts) EXPECT_EQ(outcome(s.records, s.disk), s.expected) << s.name;
}

// Changes come out in an order in which they can be applied one after another: a directory before
// what lies in it, even if its record came last, as in "rm -rf". Paths are given as they are after
// the directory renames ahead of them, so a note edited as notes/Plan.md is reported as
// Notes2/Plan.md once notes has become Notes2.
TEST(Aggregator, MovesDeletesAndDirectoriesSettleAgainstTheDisk) {
  // The hardest script is the one with three directory moves. notes/sub goes to notes/mid and on
  // to sub, which folds into one move from notes/sub to sub. Then notes becomes Renamed. That
  // rename comes out first, so the origin of the other must be rewritten to Renamed/sub, where it
  // is found by then. B.md was saved under notes/sub and is reported last, as sub/B.md. Chained
  // note renames fold in the same way: a to b to c gives a to c.
  const std::vector<Script> scripts = {
      {"rename",
       {"MOVED_FROM notes/Plan.md c=1", "MOVED_TO notes/Plan2.md c=1"},
       {"notes/Plan2.md"},
       {"Renamed notes/Plan.md -> notes/Plan2.md"}},
      {"move to another folder",
       {"MOVED_FROM notes/Plan.md c=1", "MOVED_TO Other/Plan.md c=1"},
       {"Other/Plan.md", "notes/"},
       {"Renamed notes/Plan.md -> Other/Plan.md"}},
      {"mv over another note",
       {"MOVED_FROM notes/other.md c=1", "MOVED_TO notes/Plan.md c=1"},
       {"notes/Plan.md"},
       {"Renamed notes/other.md -> notes/Plan.md"}},
      {"renamed twice",
       {"MOVED_FROM notes/a.md c=1", "MOVED_TO notes/b.md c=1", "MOVED_FROM notes/b.md c=2",
        "MOVED_TO notes/c.md c=2"},
       {"notes/c.md"},
       {"Renamed notes/a.md -> notes/c.md"}},
      {"renamed (maybe over a note), then removed",
       {"MOVED_FROM notes/a.md c=1", "MOVED_TO notes/b.md c=1", "DELETE notes/b.md"},
       {"notes/"},
       {"Deleted notes/a.md", "Deleted notes/b.md"}},
      // The program moved a note for the ship (its records already name the
      // new place) and the user removed it there at once: the removal must
      // name that place, not only where the note came from.
      {"moved in by the program, then moved out of the tree",
       {"MOVED_FROM notes/Inbox/Alpha.md c=1", "MOVED_TO notes/Alpha.md c=1",
        "MOVED_FROM notes/Alpha.md c=2"},
       {"notes/Inbox/"},
       {"Deleted notes/Inbox/Alpha.md", "Deleted notes/Alpha.md"}},
      {"renamed to a non-note name",
       {"MOVED_FROM notes/Plan.md c=1", "MOVED_TO notes/Plan.txt c=1"},
       {"notes/Plan.txt"},
       {"Deleted notes/Plan.md"}},
      {"moved into a hidden trash (unwatched)",
       {"MOVED_FROM notes/Plan.md c=1"},
       {"notes/.trash/Plan.md"},
       {"Deleted notes/Plan.md"}},
      {"hidden draft revealed",
       {"MOVED_FROM notes/.Draft.md c=1", "MOVED_TO notes/Draft.md c=1"},
       {"notes/Draft.md"},
       {"Created notes/Draft.md"}},
      {"rm", {"DELETE notes/Plan.md"}, {"notes/"}, {"Deleted notes/Plan.md"}},
      {"directory renamed, then a note inside edited",
       {"MOVED_FROM,ISDIR notes c=1", "MOVED_TO,ISDIR Notes2 c=1", "MODIFY Notes2/Plan.md",
        "CLOSE_WRITE Notes2/Plan.md"},
       {"Notes2/Plan.md"},
       {"DirRenamed notes -> Notes2", "Modified Notes2/Plan.md"}},
      {"note edited, then its directory renamed",
       {"MODIFY notes/Plan.md", "MOVED_FROM,ISDIR notes c=1", "MOVED_TO,ISDIR Notes2 c=1"},
       {"Notes2/Plan.md"},
       {"DirRenamed notes -> Notes2", "Modified Notes2/Plan.md"}},
      // A sub-directory moved out, then its old parent renamed: each comes out
      // behind the parent's rename, and the saved note behind its directory.
      {"saved, its directory moved out twice, then its old parent renamed",
       {"MODIFY notes/sub/B.md", "MOVED_FROM,ISDIR notes/sub c=1", "MOVED_TO,ISDIR notes/mid c=1",
        "MOVED_FROM,ISDIR notes/mid c=2", "MOVED_TO,ISDIR sub c=2", "MOVED_FROM,ISDIR notes c=3",
        "MOVED_TO,ISDIR Renamed c=3"},
       {"sub/B.md", "Renamed/"},
       {"DirRenamed notes -> Renamed", "DirRenamed Renamed/sub -> sub", "Modified sub/B.md"}},
      {"note moved, then its new directory renamed",
       {"MOVED_FROM notes/Plan.md c=1", "MOVED_TO Other/Plan.md c=1", "MOVED_FROM,ISDIR Other c=2",
        "MOVED_TO,ISDIR Archive c=2"},
       {"Archive/Plan.md", "notes/"},
       {"DirRenamed Other -> Archive", "Renamed notes/Plan.md -> Archive/Plan.md"}},
      {"directory moved out of the tree",
       {"MOVED_FROM,ISDIR notes c=1"},
       {"Other/"},
       {"DirDeleted notes"}},
      {"hidden staging directory revealed, then listed",
       {"MOVED_FROM,ISDIR notes/.staging c=1", "MOVED_TO,ISDIR notes/Imported c=1",
        "CREATE notes/Imported/I.md"},
       {"notes/Imported/I.md"},
       {"DirCreated notes/Imported", "Created notes/Imported/I.md"}},
      {"rm -rf",
       {"DELETE notes/other.md", "DELETE notes/Plan.md", "DELETE,ISDIR notes"},
       {"Other/"},
       {"DirDeleted notes", "Deleted notes/other.md", "Deleted notes/Plan.md"}},
      {"git checkout of another branch",
       {"DELETE notes/other.md", "CREATE notes/New.md", "MODIFY notes/New.md",
        "CLOSE_WRITE notes/New.md", "DELETE notes/Plan.md", "CREATE notes/Plan.md",
        "MODIFY notes/Plan.md", "CLOSE_WRITE notes/Plan.md", "CREATE,ISDIR notes/sub",
        "MODIFY notes/sub/Deep.md", "CLOSE_WRITE notes/sub/Deep.md"},
       {"notes/Plan.md", "notes/New.md", "notes/sub/Deep.md"},
       {"Deleted notes/other.md", "Created notes/New.md", "Created notes/Plan.md",
        "DirCreated notes/sub", "Modified notes/sub/Deep.md"}},
      {"tar x (unzip -o is the same without the directory mtimes)",
       {"CREATE notes/New.md", "CLOSE_WRITE notes/New.md", "DELETE notes/Plan.md",
        "CREATE notes/Plan.md", "MODIFY notes/Plan.md", "CLOSE_WRITE notes/Plan.md",
        "CREATE,ISDIR notes/zdir", "CREATE notes/zdir/Z.md", "MODIFY,ISDIR notes/zdir",
        "ATTRIB,ISDIR notes"},
       {"notes/Plan.md", "notes/New.md", "notes/zdir/Z.md"},
       {"Created notes/New.md", "Created notes/Plan.md", "DirCreated notes/zdir",
        "Created notes/zdir/Z.md"}},
  };
  // A script that expects "Deleted" for both ends of a rename depends on the disk list holding
  // neither of them.
  for (const Script& s : scripts) EXPECT_EQ(outcome(s.records, s.disk), s.expected) << s.name;
}

TEST(Aggregator, HoldsAPathUntilItHasBeenQuietForTheWindow) {
  // Two limits work together: a path is released after 300 ms without a new hint, or after 3 s in
  // any case. This test stays well below the second.
  Aggregator agg({.settle_window = 300ms, .max_hold = 3s});
  const Path plan = kRoot / "Plan.md";
  EXPECT_FALSE(agg.next_deadline());

  agg.add(Deleted{plan}, kT0);
  EXPECT_EQ(agg.next_deadline(), kT0 + 300ms);
  // One millisecond before the deadline nothing is released, and asking early does not disturb the
  // entry.
  EXPECT_TRUE(agg.due(kT0 + 299ms).empty());

  // Each further hint restarts the window, and the latest one is what comes out.
  agg.add(Created{plan}, kT0 + 200ms);
  // The last hint came at 400 ms, so the path is due at 400 + 300 = 700 ms, not at 300 ms as the
  // first hint alone would have it.
  agg.add(Modified{plan}, kT0 + 400ms);
  EXPECT_TRUE(agg.due(kT0 + 699ms).empty());
  const auto due = agg.due(kT0 + 700ms);
  ASSERT_EQ(due.size(), 1u);
  // The three hints have merged into one entry. `last` holds only the latest, Modified, so
  // `replaced` has to remember that a deletion was among them; settle needs it to report Created
  // instead of Modified.
  const auto& hint = std::get<PathHint>(due[0]);
  EXPECT_EQ(hint.path, plan);
  EXPECT_TRUE(hint.replaced);
  EXPECT_EQ(hint.last, FsChange{Modified{plan}});
  // due() takes out what it returns, so the same change is not delivered twice.
  EXPECT_TRUE(agg.empty());
  EXPECT_FALSE(agg.next_deadline());
}

TEST(Aggregator, APathThatNeverGoesQuietStillComesOutAfterTheLongestHold) {
  // The hints come every 100 ms, so the 300 ms window never runs out and only the hold of 1 s can
  // release the path.
  Aggregator agg({.settle_window = 300ms, .max_hold = 1s});
  const Path log = kRoot / "Log.md";
  std::vector<DueEntry> out;
  // Hints arrive at 0, 100, up to 2400 ms. The hold that began at 0 ends at 1000 ms and releases
  // the first entry. The next hint, at 1100 ms, begins a new hold, which ends at 2100 ms with the
  // second entry. The hints from 2200 ms on are still held when the loop ends.
  for (auto t = kT0; t < kT0 + 2500ms; t += 100ms) {
    agg.add(Modified{log}, t);
    for (auto& e : agg.due(t)) out.push_back(std::move(e));
  }
  // Every second at most, and nothing dropped at the end.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(agg.empty());
  // The last hint came at 2400 ms, so its window ended at 2700 ms and the remainder is due by 3 s.
  // In all, 25 hints came out as three entries.
  EXPECT_EQ(agg.due(kT0 + 3s).size(), 1u);
}

TEST(Aggregator, RescanComesOutAtOnceAndFirst) {
  Aggregator agg;
  agg.add(Modified{kRoot / "a.md"}, kT0);
  agg.add(Rescan{}, kT0 + 1ms);
  // A rescan has no quiet window: it is due at the moment it was added. The note added before it
  // goes on waiting and is missing from the first batch.
  EXPECT_LE(agg.next_deadline(), kT0 + 1ms);
  auto now_due = agg.due(kT0 + 1ms);
  ASSERT_EQ(now_due.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Rescan>(now_due[0]));

  // By now a.md has long been quiet and is due as well. The rescan still goes ahead of it,
  // although it was added a second later.
  agg.add(Rescan{}, kT0 + 1s);
  auto later = agg.due(kT0 + 1s);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Rescan>(later[0]));
  EXPECT_TRUE(std::holds_alternative<PathHint>(later[1]));
}

// If the note came out first, the later DirDeleted of its directory would seem to take it away
// again. A pending directory therefore holds back what lies below it, and both come out in one
// batch with the directory in front.
TEST(Aggregator, ANoteWaitsForThePendingDirectoryAboveIt) {
  Aggregator agg({.settle_window = 300ms, .max_hold = 3s});
  const Path dir = kRoot / "d";
  agg.add(Created{dir / "x.md"}, kT0);
  agg.add(DirDeleted{dir}, kT0 + 250ms);
  agg.add(DirCreated{dir}, kT0 + 260ms);
  // The note's own window ended at +300 ms, but the directory is still settling.
  EXPECT_TRUE(agg.due(kT0 + 400ms).empty());
  // The directory's last hint came at 260 ms, so it is due at 260 + 300 = 560 ms. The reported
  // deadline must be this one and not the note's own 300 ms, or a caller that sleeps until the
  // deadline would wake up to an empty result.
  EXPECT_EQ(agg.next_deadline(), kT0 + 560ms);
  const auto due = agg.due(kT0 + 560ms);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(std::get<PathHint>(due[0]).path, dir);
  EXPECT_EQ(std::get<PathHint>(due[1]).path, dir / "x.md");
}

TEST(Settle, TheDiskDecidesWhatAHintMeans) {
  const Path a = kRoot / "a.md";
  const Path b = kRoot / "b.md";
  const Path d = kRoot / "d";
  const Path e = kRoot / "e";
  struct Case {
    const char* name;
    // Filled by position: the path, where it was renamed from (empty if it was not), whether it is
    // a directory, whether the old entry was replaced, and the last change seen. For a rename the
    // path is the target, so Renamed{a, b} goes with {b, a, ...}.
    PathHint hint;
    std::vector<std::string> disk;
    std::vector<FsChange> expected;
  };
  // The hint says what may have happened, and the disk decides. A rename whose target is gone
  // gives a deletion for both ends, as a note may have stood at the target before. If the origin
  // is back, it counts as Modified, not Deleted. Where a file has taken a directory's place,
  // DirDeleted comes before Created, so that the name is free before it is used again.
  const std::vector<Case> cases = {
      {"held delete, path back", {a, {}, false, true, Deleted{a}}, {"a.md"}, {Created{a}}},
      {"held delete, still gone", {a, {}, false, true, Deleted{a}}, {}, {Deleted{a}}},
      {"in-place write", {a, {}, false, false, Modified{a}}, {"a.md"}, {Modified{a}}},
      {"rename, target there", {b, a, false, false, Renamed{a, b}}, {"b.md"}, {Renamed{a, b}}},
      {"rename, target gone", {b, a, false, false, Renamed{a, b}}, {}, {Deleted{a}, Deleted{b}}},
      {"rename, target gone, origin back",
       {b, a, false, false, Renamed{a, b}},
       {"a.md"},
       {Modified{a}, Deleted{b}}},
      {"rename, a directory at the target",
       {b, a, false, false, Renamed{a, b}},
       {"b.md/"},
       {Deleted{a}, DirCreated{b}}},
      {"directory renamed", {e, d, true, false, DirRenamed{d, e}}, {"e/"}, {DirRenamed{d, e}}},
      {"directory renamed, then gone",
       {e, d, true, false, DirRenamed{d, e}},
       {},
       {DirDeleted{d}, DirDeleted{e}}},
      {"directory renamed, then replaced by a file",
       {e, d, true, false, DirRenamed{d, e}},
       {"e"},
       {DirDeleted{d}, DirDeleted{e}, Created{e}}},
      {"directory deleted and made again",
       {d, {}, true, true, DirDeleted{d}},
       {"d/"},
       {DirCreated{d}}},
      {"directory replaced by a file",
       {d, {}, true, true, DirDeleted{d}},
       {"d"},
       {DirDeleted{d}, Created{d}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settle(c.hint, testing::disk(kRoot, c.disk)), c.expected) << c.name;
  }
  // A rescan names no path to look up, so it passes through unchanged, here with nothing on the
  // disk.
  EXPECT_EQ(settle(Rescan{}, testing::disk(kRoot, {})), std::vector<FsChange>{Rescan{}});
}

}  // namespace
}  // namespace tandrel::fs
