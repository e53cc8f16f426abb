// `tandrel sync` with directories of the sync directory replaced by symbolic
// links to a directory elsewhere: nothing is read or written there, the link
// is told once, and everything else goes on syncing. Links above the sync
// directory are followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "commands/config.hpp"
#include "e2e/headless_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "sync/path_mapper.hpp"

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

// Every file below `dir`, relative path -> text.
std::map<std::string, std::string> tree(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out[stdfs::relative(e.path(), dir).string()] =
        e.is_regular_file() ? testing::read_file(e.path()) : "(dir)";
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Symlinked : public Headless {
 protected:
  stdfs::path outside() const { return tmp_.path() / "outside"; }

  // Replaces `rel` (below the sync directory) by a link to a directory
  // elsewhere that holds a file of its own.
  void link_away(const std::string& rel) {
    stdfs::create_directories(outside());
    testing::write_file(outside() / "mine.md", "not the program's\n");
    stdfs::remove_all(notes() / rel);
    stdfs::create_directory_symlink(outside(), notes() / rel);
  }

  std::uint64_t folder_id(const std::string& name) {
    for (const auto& f : ship_->folders_json("~zod/work"))
      if (f["name"] == name) return f["id"];
    return 0;
  }
};

TEST_F(Symlinked, ALinkedFolderOrNotebookDirectoryIsNotSyncedAndNothingGoesThroughIt) {
  struct Case {
    std::string rel;        // below the sync directory
    std::string elsewhere;  // a note file still synced, relative to the notebook
  };
  for (const Case& c : {Case{"Work/Projects", "Welcome.md"}, Case{"Work", ""}}) {
    SCOPED_TRACE(c.rel);
    stdfs::remove_all(notes());
    stdfs::remove_all(outside());
    stop(*start());  // the first sync: every note recorded
    const auto before = texts(*ship_);
    link_away(c.rel);
    const auto untouched = tree(outside());

    auto program = start();
    // A note another member makes in the linked folder, and an edit there.
    ASSERT_TRUE(act("create-note", {{"folderId", folder_id("Projects")},
                                    {"notebookId", ship_note("Roadmap")["notebookId"]},
                                    {"title", "From nec"},
                                    {"bodyMd", "made on the ship\n"}}));
    ASSERT_TRUE(update("Roadmap", "edited on the ship\n"));
    auto expected = before;
    expected["From nec"] = "made on the ship\n";
    expected["Roadmap"] = "edited on the ship\n";
    if (!c.elsewhere.empty()) {
      // The rest of the notebook goes on syncing both ways.
      testing::write_file(work(c.elsewhere), "saved here\n");
      expected["Welcome"] = "saved here\n";
      EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "saved here\n"); }))
          << program->seen();
    }
    const std::string told = "Not synced: " + c.rel + " \u2014 a symbolic link";
    EXPECT_TRUE(program->wait_for(told, 10s)) << program->seen();
    // Touching the link again is no news.
    testing::write_file(notes() / c.rel / "mine.md", "not the program's\n");
    std::this_thread::sleep_for(1500ms);
    stop(*program);
    EXPECT_EQ(count_of(program->seen(), told), 1u) << program->seen();
    EXPECT_EQ(tree(outside()), untouched);
    EXPECT_EQ(texts(*ship_), expected) << "nothing deleted, nothing sent from outside";

    // After a restart nothing is "restored" through the link either.
    auto again = start();
    std::this_thread::sleep_for(1500ms);
    stop(*again);
    EXPECT_EQ(tree(outside()), untouched) << again->seen();
    EXPECT_EQ(texts(*ship_), expected) << again->seen();
  }
}

TEST_F(Symlinked, ALinkedStateDirectoryIsRefusedAndNothingIsKeptThroughIt) {
  stop(*start());
  link_away(".tandrel");
  const auto untouched = tree(outside());
  testing::Program program(testing::kTandrel, {"sync", "--config", config().string()},
                           {{"TANDREL_LOG", "tandrel=info"}});
  const std::string said = program.rest(20s);
  const auto status = program.wait_exit(5s);
  ASSERT_TRUE(status.has_value()) << said;
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
  EXPECT_EQ(tree(outside()), untouched);
}

// A sync directory reached through a link (a home directory elsewhere) syncs
// as any other.
TEST_F(Symlinked, ALinkAboveTheSyncDirectoryIsFollowed) {
  stdfs::create_directories(tmp_.path() / "real");
  stdfs::create_directory_symlink(tmp_.path() / "real", tmp_.path() / "home");
  commands::save_config(
      {ship_->url(), ship_->code(), (tmp_.path() / "home/Notes").string(), {"~zod/work"}, false},
      config());
  auto program = start();
  const auto welcome = tmp_.path() / "real/Notes/Work/Welcome.md";
  ASSERT_TRUE(stdfs::exists(welcome));
  testing::write_file(welcome, "through the home link\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "through the home link\n"); }))
      << program->seen();
  ASSERT_TRUE(update("Roadmap", "from the ship\n"));
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(tmp_.path() / "real/Notes/Work/Projects/Roadmap.md") ==
           "from the ship\n";
  })) << program->seen();
  stop(*program);
}

// Folders nested so deep that a note's path passes what the file system
// holds: that note and the folder below are not synced, told once each,
// and the rest of the notebook and the other notebook sync. A shorter
// title brings the note in; its absence is never a deletion.
TEST_F(Symlinked, APathTooLongIsNotSyncedAndTheRestSyncs) {
  commands::save_config(
      {ship_->url(), ship_->code(), notes().string(), {"~zod/work", "~zod/journal"}, false},
      config());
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
  EXPECT_EQ(count_of(program->seen(), told), 4u) << "a folder and a note, log and activity";
  EXPECT_TRUE(stdfs::exists(work("Welcome.md")));
  EXPECT_FALSE(testing::tree(notes() / sync::sanitize_filename("Journal \u2013 Tagebuch")).empty());
  testing::write_file(work("Welcome.md"), "still syncing\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "still syncing\n"); }))
      << program->seen();
  // A note made so deep while running is refused the same way.
  ASSERT_TRUE(act("create-note", {{"folderId", deepest},
                                  {"notebookId", nb},
                                  {"title", std::string(150, 'm')},
                                  {"bodyMd", "also deep\n"}}));
  EXPECT_TRUE(program->wait_for("/mmmmmmmmmm", 10s)) << program->seen();
  EXPECT_EQ(count_of(program->seen(), told), 5u);
  stop(*program);

  // A restart syncs as before, and deletes nothing on the ship.
  program = start();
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
