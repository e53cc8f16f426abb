/*
 * Exercises the store that keeps texts which a sync replaced or deleted, together with the agreed
 * base text of each note. Each case works in a fresh temporary directory and passes its times in
 * as numbers, so ages of many days need no waiting. Keeping a text adds a row with its origin,
 * path and time; queries return rows, and a row's digest leads back to the text. Bases come from
 * another source: the sync records name a hash, and the file on disk supplies the text if it still
 * matches. Pruning consults the same records, so a test changes what is protected by changing the
 * state it passes in.
 */
#include "sync/versions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/content.hpp"

namespace tandrel::sync {
namespace {

// Times are in seconds, so a day is 86400.
constexpr std::uint64_t kDay = 24ULL * 3600;
// The present is day 100, far enough from zero that subtracting 40 days from this unsigned value
// cannot wrap round.
constexpr std::uint64_t kNow = 100 * kDay;

class VersionsTest : public ::testing::Test {
 protected:
  // The state directory is there before any store is opened. A test can thus plant a damaged file
  // in it, and the case without a store fails for want of the store rather than of the directory.
  VersionsTest() { std::filesystem::create_directories(state_dir(dir())); }

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path db() const { return state_dir(dir()) / kVersionsFileName; }

  // A note record whose file holds `text`.
  void note(std::uint64_t id, const std::string& rel, const std::string& text) {
    // The file and the recorded hash agree when this returns. A test that wants a stale record
    // overwrites the file afterwards, as the hash stays that of the first text.
    testing::write_file(dir() / rel, text);
    auto& nb = state_.notebooks["~zod/work"];
    // The relative path doubles as the note's title; folder and revision are both 1.
    nb.notes.put({id, rel, 1, 1, content_hash(text), rel, 0});
  }
  // Rows kept for this note share its id, which lets history find them again after the path
  // changes.
  static KeptNote plan() { return {.flag = "~zod/work", .note_id = 7, .path = "Work/Plan.md"}; }

  testing::TempDir tmp_;
  SyncState state_ = SyncState::fresh("~zod");
};

TEST_F(VersionsTest, KeepsEachTextOnceAndFindsItsRowsByPathOrNote) {
  auto store = Versions::open(dir());
  store->keep(plan(), Origin::ShipReplaced, "first\n", kNow);
  store->keep(plan(), Origin::ShipReplaced, "first\n", kNow + 1);
  KeptNote renamed = plan();
  renamed.path = "Work/Renamed.md";
  store->keep(renamed, Origin::ShipDeleted, "second\n", kNow + 2);
  store->keep({.flag = "~zod/work", .note_id = 8, .path = "Work/Other.md"}, Origin::ShipReplaced,
              "other\n", kNow);

  // The repeated text is stored once: 6 + 7 + 6 = 19 bytes, although four rows were added.
  EXPECT_EQ(store->size(), std::string("first\nsecond\nother\n").size());
  const auto rows = store->history("Work/Plan.md", "~zod/work", 7);
  ASSERT_EQ(rows.size(), 3u);  // the renamed file's row too, through its note
  // Rows come newest first: the deletion at kNow + 2 leads, and the very first keep is rows[2].
  EXPECT_EQ(rows[0].origin, Origin::ShipDeleted);
  EXPECT_EQ(rows[0].note.path, "Work/Renamed.md");
  EXPECT_EQ(rows[0].size, 7u);
  EXPECT_EQ(store->text(rows[0].digest), "second\n");
  EXPECT_EQ(store->version(rows[2].id).value().time, kNow);
  EXPECT_EQ(store->history("Work/Plan.md").size(), 2u);  // by path alone

  // What the store never held cannot be named.
  store->keep_known(plan(), Origin::LocalReplaced, content_hash("never kept"), kNow);
  // A digest the store holds no text for adds no row, so history never points at a text that
  // cannot be shown.
  EXPECT_EQ(store->history("Work/Plan.md").size(), 2u);
  // Here the text is already stored, so its digest alone is enough to add a row.
  store->keep_known(plan(), Origin::LocalReplaced, content_hash("first\n"), kNow + 3);
  EXPECT_EQ(store->history("Work/Plan.md").front().origin, Origin::LocalReplaced);

  // Another process reads what was kept.
  auto reader = Versions::open_existing(dir());
  // The writing store is still open while this second one reads.
  ASSERT_TRUE(reader) << reader.error().display();
  // By path alone: the two rows from the start and the one added through its digest. The renamed
  // file's row is not among them.
  EXPECT_EQ((*reader)->history("Work/Plan.md").size(), 3u);
}

TEST_F(VersionsTest, DeletionsAreListedByNotebookAndTime) {
  auto store = Versions::open(dir());
  store->keep(plan(), Origin::ShipDeleted, "a", kNow - 40 * kDay);
  store->keep(plan(), Origin::LocalDeleted, "b", kNow - kDay);
  store->keep({.flag = "~zod/home", .path = "Home/X.md"}, Origin::ShipDeleted, "c", kNow);
  store->keep(plan(), Origin::ShipReplaced, "d", kNow);

  // An empty flag takes in all notebooks. The deletion 40 days back is before the cutoff and the
  // replaced text is no deletion, which leaves "b" and "c".
  EXPECT_EQ(store->deleted("", kNow - 30 * kDay).size(), 2u);
  const auto work = store->deleted("~zod/work", kNow - 30 * kDay);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(store->text(work[0].digest), "b");
}

TEST_F(VersionsTest, RecentRowsAreTheNewestSinceATimeUpToALimit) {
  auto store = Versions::open(dir());
  store->keep(plan(), Origin::ShipReplaced, "too old", kNow - 40 * kDay);
  store->keep(plan(), Origin::ShipReplaced, "a", kNow - 2 * kDay);
  store->keep(plan(), Origin::LocalDeleted, "b", kNow - kDay);
  store->keep({.flag = "~zod/home", .path = "Home/X.md"}, Origin::ShipDeleted, "c", kNow);
  store->keep(plan(), Origin::Merged, "d", kNow);  // same time: the later row first

  const auto texts = [&](const std::vector<Version>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    // A digest without a text becomes "?", so a lost text shows up as a mismatch in the
    // comparison.
    for (const auto& v : rows) out.push_back(store->text(v.digest).value_or("?"));
    return out;
  };
  EXPECT_EQ(texts(store->recent(kNow - 30 * kDay, 50)),
            (std::vector<std::string>{"d", "c", "b", "a"}));
  // The limit cuts from the old end, so the newest two remain.
  EXPECT_EQ(texts(store->recent(kNow - 30 * kDay, 2)), (std::vector<std::string>{"d", "c"}));
  // The cutoff is inclusive: "b" was kept at exactly this time.
  EXPECT_EQ(texts(store->recent(kNow - kDay, 50)), (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_TRUE(store->recent(kNow + 1, 50).empty());
}

TEST_F(VersionsTest, BasesAreTakenFromFilesThatStillHoldThem) {
  note(1, "Work/A.md", "agreed a");
  note(2, "Work/B.md", "agreed b");
  testing::write_file(dir() / "Work/B.md", "edited since");  // its base is gone
  auto store = Versions::open(dir());

  // Both notes are recorded, but the file of B no longer hashes to its record, so just one base is
  // taken. Storing B's present content as the base would pass off an edit as the agreed text.
  EXPECT_EQ(store->keep_bases(state_, posix_disk(), dir(), kNow), 1u);
  EXPECT_EQ(store->text(content_hash("agreed a")), "agreed a");
  EXPECT_EQ(store->text(content_hash("agreed b")), std::nullopt);
  EXPECT_EQ(store->keep_bases(state_, posix_disk(), dir(), kNow), 0u) << "nothing read twice";

  // Bases survive a restart without being read again.
  store.reset();
  // The first store is closed by the reset before its file is opened again.
  store = Versions::open(dir());
  EXPECT_EQ(store->keep_bases(state_, posix_disk(), dir(), kNow), 0u);
  EXPECT_EQ(store->text(content_hash("agreed a")), "agreed a");
}

TEST_F(VersionsTest, RetentionDropsOldAndOldestRowsButNeverABase) {
  note(1, "Work/A.md", "the base");
  // The smallest cap is set to 10 bytes, below the 16 that the base calls for, so the base decides
  // the cap.
  auto store = Versions::open(dir(), Retention{.min_cap = 10});
  store->keep_bases(state_, posix_disk(), dir(), kNow);
  store->keep(plan(), Origin::ShipReplaced, "too old", kNow - 31 * kDay);
  store->keep(plan(), Origin::ShipReplaced, "older", kNow - 2 * kDay);
  store->keep(plan(), Origin::ShipReplaced, "newest", kNow - kDay);
  store->keep(plan(), Origin::ShipReplaced, "the base", kNow - kDay);  // a row naming a base

  // Cap: twice the bases' 8 bytes; the rows go oldest first until the texts fit.
  store->prune(state_, kNow);
  // The four texts hold 8, 7, 5 and 6 bytes, 26 in all against a cap of 16. Without "too old" 19
  // are left, without "older" 14, and so "newest" can stay.
  EXPECT_EQ(store->text(content_hash("too old")), std::nullopt);
  EXPECT_EQ(store->text(content_hash("older")), std::nullopt);
  EXPECT_EQ(store->text(content_hash("newest")), "newest");
  EXPECT_EQ(store->text(content_hash("the base")), "the base");
  EXPECT_LE(store->size(), 16u);

  // Once no record names it, a base goes like any other text.
  state_.notebooks.clear();
  // By this time the remaining rows are 61 days old, and the emptied records no longer protect the
  // base.
  store->prune(state_, kNow + 60 * kDay);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(store->history("Work/Plan.md").empty());
}

TEST_F(VersionsTest, ADamagedStoreIsSetAsideAndStartedAnew) {
  // A block of plain letters at the database's path cannot be read as a database.
  testing::write_file(db(), std::string(4096, 'x'));
  testing::LogCapture log("tandrel::sync::versions");
  auto store = Versions::open(dir());
  store->keep(plan(), Origin::ShipReplaced, "kept anyway", kNow);
  EXPECT_EQ(store->history("Work/Plan.md").size(), 1u);
  // The unreadable file is moved aside with its bytes unchanged, so nothing in it is lost by
  // starting anew.
  EXPECT_EQ(testing::read_file(db().string() + ".damaged"), std::string(4096, 'x'));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(VersionsTest, NoStoreIsAnErrorForReaders) {
  // Unlike open, this does not create a store, so a reader can tell an absent history from an
  // empty one.
  const auto none = Versions::open_existing(dir());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no versions kept in " + dir().string());
}

}  // namespace
}  // namespace tandrel::sync
