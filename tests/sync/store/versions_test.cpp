/*
 * Exercises the store of replaced and deleted note texts, an SQLite file in the state directory of
 * a synced folder. Callers hand it a text with its note, origin and time; it holds each distinct
 * text once under its digest, with rows that point to it, and lists those rows by path, note,
 * notebook or time. Further tests cover agreed base texts taken from files on disk, the age and
 * size limits that let texts go, and how an open store recovers when its file is damaged, removed,
 * blocked or replaced by a link.
 */
#include "sync/store/versions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/content.hpp"

namespace tandrel::sync {
namespace {

constexpr std::uint64_t kDay = 24ULL * 3600;
// A hundred days after zero, so that the unsigned subtractions below, up to 40 days, do not wrap
// round to a huge time.
constexpr std::uint64_t kNow = 100 * kDay;

// The lines of a level of warning or above.
std::vector<std::string> warnings(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.starts_with("warning ") || line.starts_with("error ")) out.push_back(line);
  }
  return out;
}

// Gives each test its own temporary folder and a fresh sync state. Stores are locals of the test
// bodies, so they are closed before the fixture and its folder object are destroyed.
class VersionsTest : public ::testing::Test {
 protected:
  VersionsTest() { std::filesystem::create_directories(state_dir(dir())); }

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path db() const { return state_dir(dir()) / kVersionsFileName; }

  // A note record whose file holds `text`.
  void note(std::uint64_t id, const std::string& rel, const std::string& text) {
    testing::write_file(dir() / rel, text);
    auto& nb = state_.notebooks["~zod/work"];
    // The record keeps the hash of the text as written here. A test that later rewrites the file
    // leaves the record naming a text the file no longer holds.
    nb.notes.put({id, rel, 1, 1, content_hash(text), rel, 0});
  }
  static KeptNote plan() { return {.flag = "~zod/work", .note_id = 7, .path = "Work/Plan.md"}; }

  testing::TempDir tmp_;
  SyncState state_ = SyncState::fresh("~zod");
};

TEST_F(VersionsTest, KeepsEachTextOnceAndFindsItsRowsByPathOrNote) {
  auto store = Versions::open(dir());
  // A minute apart: versions closer than that thin out.
  store->keep(plan(), Origin::ShipReplaced, "first\n", kNow);
  store->keep(plan(), Origin::ShipReplaced, "first\n", kNow + 60);
  KeptNote renamed = plan();
  renamed.path = "Work/Renamed.md";
  store->keep(renamed, Origin::ShipDeleted, "second\n", kNow + 120);
  store->keep({.flag = "~zod/work", .note_id = 8, .path = "Work/Other.md"}, Origin::ShipReplaced,
              "other\n", kNow);

  // "first\n" was kept twice but counts once: 6 + 7 + 6 = 19 bytes.
  EXPECT_EQ(store->size(), std::string("first\nsecond\nother\n").size());
  // Rows match by path or by note id and come newest first: the deletion at kNow + 120, then the
  // two "first" rows at kNow + 60 and kNow.
  const auto rows = store->history("Work/Plan.md", "~zod/work", 7);
  ASSERT_EQ(rows.size(), 3u);  // the renamed file's row too, through its note
  EXPECT_EQ(rows[0].origin, Origin::ShipDeleted);
  EXPECT_EQ(rows[0].note.path, "Work/Renamed.md");
  EXPECT_EQ(rows[0].size, 7u);
  EXPECT_EQ(store->text(rows[0].digest), "second\n");
  EXPECT_EQ(store->version(rows[2].id).value().time, kNow);
  EXPECT_EQ(store->history("Work/Plan.md").size(), 2u);  // by path alone

  // What the store never held cannot be named.
  store->keep_known(plan(), Origin::LocalReplaced, content_hash("never kept"), kNow);
  EXPECT_EQ(store->history("Work/Plan.md").size(), 2u);
  // This digest is held, so naming it adds a row without passing the text again. The call before
  // it named an unknown digest and had to leave the history as it was.
  store->keep_known(plan(), Origin::LocalReplaced, content_hash("first\n"), kNow + 180);
  EXPECT_EQ(store->history("Work/Plan.md").front().origin, Origin::LocalReplaced);

  // Another process reads what was kept.
  auto reader = Versions::open_existing(dir());
  // The first store is still open here, so the reader must see its rows without waiting for it to
  // close.
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ((*reader)->history("Work/Plan.md").size(), 3u);
}

TEST_F(VersionsTest, DeletionsAreListedByNotebookAndTime) {
  auto store = Versions::open(dir());
  store->keep(plan(), Origin::ShipDeleted, "a", kNow - 40 * kDay);
  store->keep(plan(), Origin::LocalDeleted, "b", kNow - kDay);
  store->keep({.flag = "~zod/home", .path = "Home/X.md"}, Origin::ShipDeleted, "c", kNow);
  store->keep(plan(), Origin::ShipReplaced, "d", kNow);

  // An empty flag means any notebook. Of the four rows, "a" is 40 days old and "d" is a
  // replacement, which leaves "b" and "c"; deletions from either side count.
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
    // A digest without a text shows up as "?", so a lost text fails the comparison instead of
    // being skipped.
    for (const auto& v : rows) out.push_back(store->text(v.digest).value_or("?"));
    return out;
  };
  EXPECT_EQ(texts(store->recent(kNow - 30 * kDay, 50)),
            (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(texts(store->recent(kNow - 30 * kDay, 2)), (std::vector<std::string>{"d", "c"}));
  // The start time is included: "b" was kept at exactly kNow - kDay and is still listed.
  EXPECT_EQ(texts(store->recent(kNow - kDay, 50)), (std::vector<std::string>{"d", "c", "b"}));
  EXPECT_TRUE(store->recent(kNow + 1, 50).empty());
}

TEST_F(VersionsTest, BasesAreTakenFromFilesThatStillHoldThem) {
  note(1, "Work/A.md", "agreed a");
  note(2, "Work/B.md", "agreed b");
  // The record still carries the hash of "agreed b", but the file now has other contents, so that
  // base cannot be recovered from disk.
  testing::write_file(dir() / "Work/B.md", "edited since");  // its base is gone
  auto store = Versions::open(dir());

  // The result counts the bases newly taken: A's file still matches its record, B's does not.
  EXPECT_EQ(store->keep_bases(state_, posix_disk(), dir(), kNow), 1u);
  EXPECT_EQ(store->text(content_hash("agreed a")), "agreed a");
  EXPECT_EQ(store->text(content_hash("agreed b")), std::nullopt);
  EXPECT_EQ(store->keep_bases(state_, posix_disk(), dir(), kNow), 0u) << "nothing read twice";

  // Bases survive a restart without being read again.
  store.reset();
  // The old store is closed by the reset above first. Assigning over it directly would open the
  // second store while the first was still open.
  store = Versions::open(dir());
  EXPECT_EQ(store->keep_bases(state_, posix_disk(), dir(), kNow), 0u);
  EXPECT_EQ(store->text(content_hash("agreed a")), "agreed a");
}

// The base takes 8 bytes, so the cap is 16, above the minimum of 10. With "older" (5) and "newest"
// (6) the texts come to 19 bytes and "older" has to go, which leaves 14. "too old" is dated 31
// days back and goes as well.
TEST_F(VersionsTest, RetentionDropsOldAndOldestRowsButNeverABase) {
  note(1, "Work/A.md", "the base");
  auto store = Versions::open(dir(), Retention{.min_cap = 10});
  store->keep_bases(state_, posix_disk(), dir(), kNow);
  store->keep(plan(), Origin::ShipReplaced, "too old", kNow - 31 * kDay);
  store->keep(plan(), Origin::ShipReplaced, "older", kNow - 2 * kDay);
  store->keep(plan(), Origin::ShipReplaced, "newest", kNow - kDay);
  // This row adds no bytes, since its text is the base already held.
  store->keep(plan(), Origin::ShipReplaced, "the base", kNow - kDay);  // a row naming a base

  // Cap: twice the bases' 8 bytes; the rows go oldest first until the texts fit.
  store->prune(state_, kNow);
  EXPECT_EQ(store->text(content_hash("too old")), std::nullopt);
  EXPECT_EQ(store->text(content_hash("older")), std::nullopt);
  EXPECT_EQ(store->text(content_hash("newest")), "newest");
  EXPECT_EQ(store->text(content_hash("the base")), "the base");
  EXPECT_LE(store->size(), 16u);

  // Once no record names it, a base goes like any other text.
  state_.notebooks.clear();
  // Clearing the notebooks takes away the record that protected the base, and 60 days on the
  // remaining rows are past their age too, so neither texts nor rows are left.
  store->prune(state_, kNow + 60 * kDay);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(store->history("Work/Plan.md").empty());
}

// A text of `bytes` of its own.
std::string text_of(std::size_t i, std::size_t bytes) {
  // The number in front keeps texts apart whose filler letter is the same, such as 0 and 26, which
  // are both filled with 'a'. `bytes` must have room for it, because resize would otherwise cut it
  // off.
  std::string text = std::to_string(i) + "\n";
  text.resize(bytes, static_cast<char>('a' + (i % 26)));
  return text;
}

// No call to prune here: keep itself must hold the limits as each text arrives. No bases are held,
// so the minimum cap of 16 MB is the one that applies.
TEST_F(VersionsTest, AFloodKeepsTheCapAsTextsComeAndADeletedNotesOnlyTextStays) {
  constexpr std::uint64_t kMB = 1024 * 1024;
  constexpr std::uint64_t kCap = 16 * kMB;
  auto store = Versions::open(dir(), Retention{.min_cap = kCap});
  const KeptNote gone{.flag = "~zod/work", .note_id = 9, .path = "Work/Gone.md"};
  store->keep(gone, Origin::ShipDeleted, "the only copy of a note deleted a while ago\n",
              kNow - 600);
  std::uint64_t most_db = 0;
  std::uint64_t most_log = 0;
  // Run after each keep, so a passing excess over the cap is caught and not just the final state.
  // The peaks of the database file and its write-ahead log are gathered for the checks at the end.
  const auto measure = [&] {
    EXPECT_LE(store->size(), kCap);
    most_db = std::max(most_db, std::filesystem::file_size(db()));
    most_log = std::max(most_log, std::filesystem::file_size(db().string() + "-wal"));
  };
  // One note saved every second for a minute by another member: a few kept.
  for (std::size_t i = 0; i < 60; ++i) {
    store->keep(plan(), Origin::ShipReplaced, text_of(i, kMB), kNow + i);
    measure();
  }
  // Thinning leaves the saves at seconds 0, 30 and 59: the first, the first one 30 s after it, and
  // the newest.
  EXPECT_EQ(store->history("Work/Plan.md").size(), 3u);
  // Sixty notes replaced once each: the cap holds as they come.
  for (std::size_t i = 0; i < 60; ++i) {
    // Texts are numbered from 100, so none repeats one from the loop above. The deleted note's few
    // bytes count towards the 16 MB as well, so at most fifteen of these 1 MB texts fit beside it.
    store->keep({.flag = "~zod/work", .note_id = 100 + i, .path = fmt::format("Work/N{}.md", i)},
                Origin::ShipReplaced, text_of(100 + i, kMB), kNow + 60 + i);
    measure();
  }
  std::printf("largest file %.1f MB, largest log %.1f MB, cap %.1f MB\n", double(most_db) / kMB,
              double(most_log) / kMB, double(kCap) / kMB);
  EXPECT_LE(most_db, kCap + 2 * kMB) << "the cap, a text and the free pages left";
  EXPECT_LE(most_log, 4 * kMB + 2 * kMB) << "the log's own limit and a text";
  EXPECT_EQ(store->deleted("", 0).size(), 1u);
  EXPECT_TRUE(store->text(content_hash("the only copy of a note deleted a while ago\n")));
  // The newest notes' texts are the ones left.
  EXPECT_TRUE(store->text(content_hash(text_of(159, kMB))));
  // Text 100 belongs to the first of the sixty notes, so it had to make way for later ones.
  EXPECT_FALSE(store->text(content_hash(text_of(100, kMB))));
}

TEST_F(VersionsTest, TextsLetGoGiveTheirSpaceBackEvenInAStoreMadeBeforeThat) {
  constexpr std::uint64_t kMB = 1024 * 1024;
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "a store made without giving space back" : "a new store");
    std::filesystem::remove_all(state_dir(dir()));
    std::filesystem::create_directories(state_dir(dir()));
    if (older) {
      // Opening creates the store file, and the reset closes it before the raw connection below
      // changes its layout.
      Versions::open(dir()).reset();
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
      // SQLite takes up a change from or to auto_vacuum=NONE in an existing database only when
      // VACUUM rebuilds the file, so both statements are needed.
      EXPECT_EQ(sqlite3_exec(raw, "PRAGMA auto_vacuum=NONE; VACUUM;", nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(raw);
    }
    // Capturing starts after the old-style store is prepared but before it is opened again, so the
    // message about the rewrite is caught whenever it comes.
    testing::LogCapture log("tandrel::sync::store");
    auto store = Versions::open(dir());
    for (std::size_t i = 0; i < 20; ++i) {
      // A note of its own for each text, so that thinning versions of one note cannot shrink the
      // total before it is measured.
      store->keep({.flag = "~zod/work", .note_id = 100 + i, .path = fmt::format("Work/N{}.md", i)},
                  Origin::ShipReplaced, text_of(i, kMB), kNow - 29 * kDay);
    }
    const auto full = std::filesystem::file_size(db());
    EXPECT_GE(full, 20 * kMB);
    // The rows are dated 29 days before kNow, so two days later they are 31 days old. The file
    // itself must shrink, not merely hold free pages.
    store->prune(state_, kNow + 2 * kDay);  // all past their age now
    EXPECT_EQ(store->size(), 0u);
    EXPECT_LT(std::filesystem::file_size(db()), kMB) << "from " << full;
    const auto rewritten = std::ranges::count_if(
        log.lines(), [](const std::string& l) { return l.find("was rewritten") != l.npos; });
    EXPECT_EQ(rewritten, older ? 1 : 0);
    // Once rewritten, it gives space back as a new store does.
    store->keep(plan(), Origin::ShipReplaced, text_of(1, 4 * kMB), kNow - 29 * kDay);
    store->prune(state_, kNow + 3 * kDay);
    EXPECT_LT(std::filesystem::file_size(db()), kMB);
  }
}

TEST_F(VersionsTest, ADamagedStoreIsSetAsideAndStartedAnew) {
  // A page's worth of x's has no SQLite header, so opening it cannot succeed as a database.
  testing::write_file(db(), std::string(4096, 'x'));
  testing::LogCapture log("tandrel::sync::store");
  auto store = Versions::open(dir());
  store->keep(plan(), Origin::ShipReplaced, "kept anyway", kNow);
  EXPECT_EQ(store->history("Work/Plan.md").size(), 1u);
  // The unusable file is moved aside with its bytes unchanged, not deleted.
  EXPECT_EQ(testing::read_file(db().string() + ".damaged"), std::string(4096, 'x'));
  EXPECT_EQ(warnings(log).size(), 1u);
}

TEST_F(VersionsTest, AStoreDamagedWhileOpenIsMadeAnewAndKeepsWhatIsReplacedAfterwards) {
  namespace stdfs = std::filesystem;
  struct Damage {
    const char* name;
    std::function<void(const stdfs::path&)> apply;
    const char* told;  // the start of the one notice
  };
  // Opening for both reading and writing keeps the file's length and identity, so the open store
  // goes on using the very file that now holds junk.
  const auto overwrite = [](const stdfs::path& file, char byte) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(static_cast<std::size_t>(stdfs::file_size(file)), byte);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  // Each row damages the file in a different way under an open store and gives the start of the
  // notice expected for it.
  const Damage damages[] = {
      {"removed", [](const stdfs::path& f) { stdfs::remove(f); },
       "The store of replaced texts (.tandrel/versions.db) was removed, so a new one was made"},
      {"removed with its journals",
       [](const stdfs::path& f) {
         for (const char* s : {"", "-wal", "-shm"}) stdfs::remove(f.string() + s);
       },
       "The store of replaced texts (.tandrel/versions.db) was removed"},
      {"truncated", [](const stdfs::path& f) { stdfs::resize_file(f, stdfs::file_size(f) / 2); },
       "The store of replaced texts (.tandrel/versions.db) was damaged, so a new one was made"},
      {"emptied", [](const stdfs::path& f) { stdfs::resize_file(f, 0); },
       "The store of replaced texts (.tandrel/versions.db) was damaged"},
      {"garbage in place", [&](const stdfs::path& f) { overwrite(f, '\x5a'); },
       "The store of replaced texts (.tandrel/versions.db) was damaged"},
      {"replaced by garbage",
       [](const stdfs::path& f) {
         // Unlike the overwrite above, this puts a new file at the same path while the store still
         // holds the removed one. The expected notice stops at "was", so it may go on as removed
         // or as damaged.
         stdfs::remove(f);
         testing::write_file(f, std::string(100000, 'g'));
       },
       "The store of replaced texts (.tandrel/versions.db) was"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    stdfs::remove_all(state_dir(dir()));
    stdfs::create_directories(state_dir(dir()));
    // The temporary store closes at the end of this statement, which is what moves its text out of
    // the log into the database file.
    Versions::open(dir())->keep(plan(), Origin::ShipReplaced, "before\n", kNow);
    // A store carried over from an earlier run: its texts in the file itself.
    std::vector<std::string> told;
    auto store = Versions::open(
        dir(), StoreOptions{.notice = [&](std::string line) { told.push_back(std::move(line)); }});
    ASSERT_EQ(store->text(content_hash("before\n")), "before\n");

    testing::LogCapture log("tandrel::sync::store");
    damage.apply(db());
    // The keep that meets the damage must make the new store and still save its own text there.
    // The next keep finds a working store and must add no second notice.
    store->keep(plan(), Origin::ShipReplaced, "after\n", kNow + 1);
    store->keep(plan(), Origin::ShipReplaced, "later\n", kNow + 2);

    ASSERT_EQ(told.size(), 1u) << (told.empty() ? "" : told.back());
    EXPECT_TRUE(told[0].starts_with(damage.told)) << told[0];
    EXPECT_NE(told[0].find("texts kept before"), std::string::npos) << told[0];
    EXPECT_EQ(warnings(log).size(), 1u);
    EXPECT_EQ(store->trouble(), std::nullopt);
    // What a restore run meanwhile reads: the new store, with the texts
    // replaced since.
    auto reader = Versions::open_existing(dir());
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ((*reader)->text(content_hash("after\n")), "after\n");
    EXPECT_EQ((*reader)->text(content_hash("before\n")), std::nullopt);
    // "after" and "later" are the two rows; the row for "before" went with the old store.
    EXPECT_EQ((*reader)->history("Work/Plan.md").size(), 2u);
  }
}

TEST_F(VersionsTest, AStoreThatCannotBeMadeIsSaidOnceShownAndTriedAgainAfterAPause) {
  // Declared before the store, which holds a pointer to it. Time moves only through advance, so
  // the retry pauses need no real waiting.
  testing::ManualClock clock;
  std::vector<std::string> told;
  auto store = Versions::open(
      dir(),
      StoreOptions{.notice = [&](std::string line) { told.push_back(std::move(line)); },
                   .retry = {.first = std::chrono::seconds(5), .cap = std::chrono::minutes(1)},
                   .clock = &clock});
  testing::LogCapture log("tandrel::sync::store");
  std::filesystem::remove(db());
  std::filesystem::create_directory(db());  // something in its place that is no store

  // A failed keep does not stop the caller: the text is lost, and the failure shows through
  // trouble() and a single notice.
  store->keep(plan(), Origin::ShipReplaced, "lost\n", kNow);
  EXPECT_EQ(store->trouble(), ".tandrel/versions.db cannot be used: a directory is in its place");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "Replaced texts cannot be kept for now: .tandrel/versions.db cannot be used (a "
            "directory is in its place); syncing goes on, and the store is tried again");

  // Tried again only once the pause has passed, and said no more.
  std::filesystem::remove(db());
  // The obstacle is gone, but the first pause of 5 s has not passed, so no attempt is made and no
  // file appears.
  store->keep(plan(), Origin::ShipReplaced, "too soon\n", kNow + 1);
  EXPECT_FALSE(std::filesystem::exists(db()));
  std::filesystem::create_directory(db());
  // Six seconds is past the first pause, so this keep does try, fails on the directory again and
  // starts a longer pause.
  clock.advance(std::chrono::seconds(6));
  store->keep(plan(), Origin::ShipReplaced, "still no\n", kNow + 2);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(warnings(log).size(), 1u);

  // Gone again: the next try after the (longer) pause makes it.
  std::filesystem::remove(db());
  clock.advance(std::chrono::seconds(9));
  store->keep(plan(), Origin::ShipReplaced, "not yet\n", kNow + 3);
  EXPECT_FALSE(std::filesystem::exists(db()));
  // Nine seconds were too few after the second failure and eleven are enough, which fits a pause
  // doubled from 5 s to 10 s.
  clock.advance(std::chrono::seconds(2));
  store->keep(plan(), Origin::ShipReplaced, "kept\n", kNow + 4);
  EXPECT_EQ(store->trouble(), std::nullopt);
  EXPECT_EQ(told.back(),
            "Replaced texts are kept again, in a new store; the texts kept before are gone");
  EXPECT_EQ(store->text(content_hash("kept\n")), "kept\n");
  // Texts offered during a pause are not queued: only the keep that brings the store back saves
  // its text.
  EXPECT_EQ(store->text(content_hash("not yet\n")), std::nullopt);
}

// The store is never reached through a link: not its file, nor a .tandrel
// put in place of the directory while it is open. A store elsewhere that
// the link leads to stays as it was.
TEST_F(VersionsTest, NothingIsKeptThroughALink) {
  namespace stdfs = std::filesystem;
  const stdfs::path elsewhere = dir() / "elsewhere";
  stdfs::create_directories(state_dir(elsewhere));
  // This store is closed again at once, so its bytes and modification time are settled before they
  // are recorded.
  Versions::open(elsewhere)->keep(plan(), Origin::ShipReplaced, "theirs\n", kNow);
  const stdfs::path their_db = state_dir(elsewhere) / kVersionsFileName;
  const std::string their_bytes = testing::read_file(their_db);
  const auto their_time = stdfs::last_write_time(their_db);

  for (const bool whole_directory : {false, true}) {
    SCOPED_TRACE(whole_directory ? "a linked .tandrel" : "a linked store file");
    // remove_all deletes a link itself and not what it points to, so clearing up after the first
    // round leaves the store elsewhere alone.
    stdfs::remove_all(state_dir(dir()));
    stdfs::create_directories(state_dir(dir()));
    auto store = Versions::open(dir());
    store->keep(plan(), Origin::ShipReplaced, "before\n", kNow);
    if (whole_directory) {
      // The open store's directory is moved away, not deleted, so its file still exists while the
      // old path now leads to the other store.
      stdfs::rename(state_dir(dir()), dir() / "moved");
      stdfs::create_directory_symlink(state_dir(elsewhere), state_dir(dir()));
    } else {
      stdfs::remove(db());
      stdfs::create_symlink(their_db, db());
    }
    store->keep(plan(), Origin::ShipReplaced, "mine\n", kNow + 1);
    EXPECT_EQ(Versions::open(dir())->text(content_hash("mine\n")), std::nullopt);
    EXPECT_EQ(testing::read_file(their_db), their_bytes);
    // The time is compared as well as the bytes, since a write that put back the same contents
    // would pass the check above.
    EXPECT_EQ(stdfs::last_write_time(their_db), their_time);
  }
}

TEST_F(VersionsTest, NoStoreIsAnErrorForReaders) {
  // The state directory exists but holds no store file. Opening for reading must report that
  // rather than create an empty store, and the message names the synced folder, not the state
  // directory inside it.
  const auto none = Versions::open_existing(dir());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no versions kept in " + dir().string());
}

}  // namespace
}  // namespace tandrel::sync
