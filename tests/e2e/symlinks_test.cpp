// `tandrel sync` with directories of the sync directory replaced by symbolic
// links to a directory elsewhere: nothing is read or written there, the link
// is told once, and everything else goes on syncing. Links above the sync
// directory are followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "sync/core/path_mapper.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Headless;

std::map<std::string, std::string> texts(devship::Ship& ship) {
  std::map<std::string, std::string> out;
  for (const auto& n : ship.notes_json("~zod/work")) out[n["title"]] = n["bodyMd"];
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every entry below `dir` with its text and when it last changed: what a
// run must leave exactly as it was.
std::map<std::string, std::pair<std::string, stdfs::file_time_type>> untouched(
    const stdfs::path& dir) {
  std::map<std::string, std::pair<std::string, stdfs::file_time_type>> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out[stdfs::relative(e.path(), dir).string()] = {
        e.is_regular_file() ? testing::read_file(e.path()) : "(dir)", e.last_write_time()};
  }
  return out;
}

// How often `part` is in what `program` said, once it said it `times`
// times or a pause passed.
std::size_t seen_times(testing::Program& program, const std::string& part, std::size_t times) {
  while (count_of(program.seen(), part) < times && program.wait_for(part, 10s)) {
  }
  return count_of(program.seen(), part);
}

class Symlinked : public Headless {
 protected:
  Symlinked() {
    settings::save_config(
        {ship_->url(), ship_->code(), notes().string(), {"~zod/work", "~zod/journal"}, false},
        config());
  }

  stdfs::path outside() const { return tmp_.path() / "outside"; }
  // A note's text kept elsewhere, which must never reach the ship.
  static constexpr const char* kOutsideText = "not the program's\n";

  // Replaces `rel` (below the sync directory) by a link to a directory
  // elsewhere that holds a file of its own.
  void link_away(const std::string& rel) {
    stdfs::remove_all(notes() / rel);
    stdfs::create_directory_symlink(outside(), notes() / rel);
  }

  stdfs::path journal(const std::string& title) const {
    return at_ / sync::sanitize_filename("Journal \u2013 Tagebuch") /
           (sync::sanitize_filename(title) + ".md");
  }
  std::expected<void, std::string> update_journal(const std::string& title,
                                                  const std::string& body) {
    for (const auto& n : ship_->notes_json("~zod/journal")) {
      if (n["title"] != title) continue;
      return ship_->act({{"_flag", "~zod/journal"},
                         {"update-note",
                          {{"noteId", n["id"]},
                           {"notebookId", n["notebookId"]},
                           {"bodyMd", body},
                           {"expectedRevision", n["revision"]}}}},
                        "~nec");
    }
    return std::unexpected("no note " + title);
  }
  bool on_ship_anywhere(const std::string& body) {
    for (const char* flag : {"~zod/work", "~zod/journal"})
      for (const auto& n : ship_->notes_json(flag))
        if (n["bodyMd"] == body) return true;
    return false;
  }
  // The other notebook syncs both ways: a save here, an edit there.
  void the_rest_syncs(Program& program, const std::string& round) {
    testing::write_file(journal("Caf\u00e9 \u00fcber Stra\u00dfe"), "saved here " + round + "\n");
    ASSERT_TRUE(update_journal("\u65e5\u672c\u8a9e\u306e\u30ce\u30fc\u30c8",
                               "from the ship " + round + "\n"));
    EXPECT_TRUE(eventually([&] {
      return ship_->notes_json("~zod/journal").dump().find("saved here " + round) !=
             std::string::npos;
    })) << program.seen();
    EXPECT_TRUE(eventually([&] {
      return testing::read_file(journal("\u65e5\u672c\u8a9e\u306e\u30ce\u30fc\u30c8")) ==
             "from the ship " + round + "\n";
    })) << program.seen();
  }

  stdfs::path at_ = notes();  // the sync directory as the program is told it

  std::uint64_t folder_id(const std::string& name) {
    for (const auto& f : ship_->folders_json("~zod/work"))
      if (f["name"] == name) return f["id"];
    return 0;
  }
};

// Links below the sync directory are never gone through: nothing elsewhere
// is read, written or sent, the link is told once, and everything else goes
// on syncing, then and after a restart. A link above the sync directory is
// followed.
TEST_F(Symlinked, NothingGoesThroughALinkBelowTheSyncDirectory) {
  struct Row {
    std::string name;
    std::function<void()> link;  // made after a first sync
    std::string told;            // what the program says of it
    bool refused = false;        // the program will not start
    std::string beside;          // a note whose file is a link: left alone, the text put beside it
  };
  const std::vector<Row> rows{
      {"folder", [this] { link_away("Work/Projects"); },
       "Not synced: Work/Projects \u2014 a symbolic link"},
      {"notebook", [this] { link_away("Work"); }, "Not synced: Work \u2014 a symbolic link"},
      {"state directory", [this] { link_away(".tandrel"); },
       ".tandrel is a symbolic link; remove it or choose another sync directory", true},
      {"note file",
       [this] {
         stdfs::remove(work("Welcome.md"));
         stdfs::create_symlink(outside() / "mine.md", work("Welcome.md"));
       },
       "", false, "Welcome.md"},
      {"above the sync directory",
       [this] {
         const auto real = tmp_.path() / "real";
         stdfs::create_directories(real);
         stdfs::rename(notes(), real / "Notes");
         stdfs::create_directory_symlink(real, tmp_.path() / "home");
         settings::save_config({ship_->url(),
                                ship_->code(),
                                (tmp_.path() / "home/Notes").string(),
                                {"~zod/work", "~zod/journal"},
                                false},
                               config());
         at_ = tmp_.path() / "home/Notes";
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    at_ = notes();
    for (const auto& p : {notes(), outside(), tmp_.path() / "home", tmp_.path() / "real"})
      stdfs::remove_all(p);
    settings::save_config(
        {ship_->url(), ship_->code(), notes().string(), {"~zod/work", "~zod/journal"}, false},
        config());
    stop(*start());  // the first sync: every note recorded
    const auto before = texts(*ship_);
    stdfs::create_directories(outside() / "sub");
    testing::write_file(outside() / "mine.md", kOutsideText);
    testing::write_file(outside() / "Roadmap.md", kOutsideText);
    row.link();
    const auto kept = untouched(outside());

    if (row.refused) {
      Program refused(testing::kTandrel, {"sync", "--config", config().string()},
                      {{"TANDREL_LOG", "tandrel=info"}});
      const std::string said = refused.rest(20s);
      const auto status = refused.wait_exit(5s);
      ASSERT_TRUE(status.has_value()) << said;
      EXPECT_NE(WEXITSTATUS(*status), 0);
      EXPECT_NE(said.find(row.told), std::string::npos) << said;
      EXPECT_EQ(untouched(outside()), kept);
      stdfs::remove(notes() / ".tandrel");  // the user's way out
    }
    auto program = start();
    // Changes the ship makes behind the link wait; none is written through it.
    ASSERT_TRUE(update("Roadmap", "edited on the ship\n"));
    ASSERT_TRUE(act("create-note", {{"folderId", folder_id("Projects")},
                                    {"notebookId", ship_note("Roadmap")["notebookId"]},
                                    {"title", "From nec"},
                                    {"bodyMd", "made on the ship\n"}}));
    the_rest_syncs(*program, "one");
    if (!row.told.empty() && !row.refused) {
      EXPECT_TRUE(program->seen().find(row.told) != std::string::npos ||
                  program->wait_for(row.told, 10s))
          << program->seen();
    }
    // Touching what lies behind the link is no news.
    testing::write_file(outside() / "later.md", kOutsideText);
    std::this_thread::sleep_for(1500ms);
    stop(*program);
    if (!row.told.empty() && !row.refused) {
      EXPECT_EQ(count_of(program->seen(), row.told), 1u);
    }
    auto now = untouched(outside());
    now.erase("later.md");
    EXPECT_EQ(now, kept) << program->seen();
    EXPECT_FALSE(on_ship_anywhere(kOutsideText)) << program->seen();
    auto expected = before;
    expected["Roadmap"] = "edited on the ship\n";
    expected["From nec"] = "made on the ship\n";
    EXPECT_EQ(texts(*ship_), expected) << "nothing deleted, nothing sent from outside";
    if (!row.beside.empty()) {
      EXPECT_TRUE(stdfs::is_symlink(work(row.beside)));
      EXPECT_TRUE(local_texts().contains(before.at("Welcome")));
    }

    // After a restart nothing is "restored" through the link, and the next
    // change still syncs.
    auto again = start();
    the_rest_syncs(*again, "two");
    stop(*again);
    now = untouched(outside());
    now.erase("later.md");
    EXPECT_EQ(now, kept) << again->seen();
    EXPECT_FALSE(on_ship_anywhere(kOutsideText)) << again->seen();
    EXPECT_EQ(texts(*ship_), expected) << again->seen();
  }
}

// Folders nested so deep that a note's path passes what the file system
// holds: that note and the folder below are not synced, told once each,
// and the rest of the notebook and the other notebook sync. A shorter
// title brings the note in; its absence is never a deletion.
TEST_F(Symlinked, APathTooLongIsNotSyncedAndTheRestSyncs) {
  const auto nb = ship_note("Welcome")["notebookId"];
  // Folder names summing to 100 bytes short of the limit, 200 bytes each at most.
  const std::size_t room = 4096 - (notes() / "Work").string().size() - 100;
  nlohmann::json parent = nullptr;
  std::uint64_t deepest = 0;
  for (std::size_t used = 0; used < room;) {
    const std::size_t size = std::min<std::size_t>(200, room - used - 1);
    ASSERT_TRUE(act("create-folder", {{"notebookId", nb},
                                      {"parentFolderId", parent},
                                      {"name", std::string(size, char('a' + used % 26))}}));
    used += size + 1;
    for (const auto& f : ship_->folders_json("~zod/work"))
      deepest = std::max<std::uint64_t>(deepest, f["id"]);
    parent = deepest;
  }
  const std::string long_title(150, 'n');
  ASSERT_TRUE(act("create-note", {{"folderId", deepest},
                                  {"notebookId", nb},
                                  {"title", long_title},
                                  {"bodyMd", "deep down\n"}}));
  ASSERT_TRUE(
      act("create-folder",
          {{"notebookId", nb}, {"parentFolderId", deepest}, {"name", std::string(150, 'f')}}));

  auto program = start();
  const std::string told = " \u2014 the path is too long for this file system";
  EXPECT_EQ(seen_times(*program, told, 4), 4u) << "a folder and a note, log and activity";
  testing::write_file(work("Welcome.md"), "still syncing\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "still syncing\n"); }))
      << program->seen();
  the_rest_syncs(*program, "one");
  // A note made so deep while running is refused the same way.
  ASSERT_TRUE(act("create-note", {{"folderId", deepest},
                                  {"notebookId", nb},
                                  {"title", std::string(150, 'm')},
                                  {"bodyMd", "also deep\n"}}));
  EXPECT_EQ(seen_times(*program, "/mmmmmmmmmm", 2), 2u) << program->seen();
  EXPECT_EQ(seen_times(*program, told, 6), 6u) << program->seen();
  stop(*program);

  // A restart syncs as before, and deletes nothing on the ship.
  program = start();
  the_rest_syncs(*program, "two");
  const auto n = ship_note(long_title);
  ASSERT_TRUE(act("rename-note", {{"noteId", n["id"]}, {"notebookId", nb}, {"title", "Short"}}));
  EXPECT_TRUE(eventually([&] {
    return std::ranges::any_of(testing::tree(notes()), [&](const std::string& rel) {
      return rel.ends_with("/Short.md") && testing::read_file(notes() / rel) == "deep down\n";
    });
  })) << program->seen();
  stop(*program);
  EXPECT_FALSE(ship_note(std::string(150, 'm')).is_null());
  EXPECT_TRUE(ship_has("Short", "deep down\n"));
}

}  // namespace
}  // namespace tandrel
