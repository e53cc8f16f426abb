// Every text either side replaced or deleted comes back with one command of
// the built program, and edits on both sides merge, against the HTTP ship.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Headless;
using testing::read_file;

class History : public Headless {
 protected:
  // `tandrel ARGS --config …`: what it printed, and its exit code.
  std::pair<std::string, int> cli(std::vector<std::string> args) {
    args.push_back("--config");
    args.push_back(config().string());
    Program program(testing::kTandrel, args);
    std::string out = program.rest(30s);
    const auto exit = program.wait_exit(10s);
    return {out, exit && WIFEXITED(*exit) ? WEXITSTATUS(*exit) : -1};
  }
  // The id at the start of the first line that mentions `what`.
  static std::string id_of(const std::string& listing, const std::string& what) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(what) == std::string::npos) continue;
      const auto start = line.find_first_not_of(' ');
      const auto end = line.find(' ', start);
      if (start == std::string::npos || end == std::string::npos) continue;
      return line.substr(start, end - start);
    }
    return {};
  }
};

TEST_F(History, TextsReplacedOrDeletedOnEitherSideComeBackWithOneCommand) {
  auto program = start();
  ASSERT_TRUE(testing::attached(*program)) << program->seen();
  const std::string welcome = read_file(work("Welcome.md"));
  const std::string roadmap = read_file(work("Projects/Roadmap.md"));
  const std::string lower = read_file(work("Projects/roadmap.md"));

  // Another member's text replaced ours: back with `restore`.
  ASSERT_TRUE(update("Welcome", "theirs\n"));
  ASSERT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == "theirs\n"; }));
  const auto [listing, listed] = cli({"history", work("Welcome.md").string()});
  EXPECT_EQ(listed, 0) << listing;
  EXPECT_NE(listing.find("replaced by the ship's text"), std::string::npos) << listing;
  const auto [restored, code] = cli({"restore", "Work/Welcome.md"});
  EXPECT_EQ(code, 0) << restored;
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", welcome); })) << program->seen();
  // The store's size and cap in the status.
  const auto status = nlohmann::json::parse(cli({"status", "--json"}).first, nullptr, false);
  ASSERT_TRUE(status.is_object()) << status.dump();
  const auto& store = status["status"]["store"];
  EXPECT_GE(store.value("bytes", 0ULL), welcome.size()) << store.dump();
  EXPECT_EQ(store.value("cap", 0ULL), 200ULL * 1024 * 1024) << store.dump();
  EXPECT_GT(store.value("file", 0ULL), 0ULL) << store.dump();
  EXPECT_NE(cli({"status"}).first.find("Kept texts: "), std::string::npos);

  // Deleted on the ship, then here: both listed and made again.
  ASSERT_TRUE(act("delete-note", {{"noteId", ship_note("Roadmap")["id"]},
                                  {"notebookId", ship_note("Roadmap")["notebookId"]}}));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(work("Projects/Roadmap.md")); }));
  std::filesystem::remove(work("Projects/roadmap.md"));
  ASSERT_TRUE(eventually([&] { return ship_note("roadmap").is_null(); })) << program->seen();
  std::string deleted;
  std::string on_ship;
  std::string here;
  EXPECT_TRUE(eventually([&] {
    deleted = cli({"deleted"}).first;
    on_ship = id_of(deleted, "Roadmap.md  (deleted on the ship)");
    here = id_of(deleted, "roadmap.md  (deleted here)");
    return !on_ship.empty() && !here.empty();
  })) << deleted;
  for (const auto& id : {on_ship, here}) {
    const auto [out, restore_code] = cli({"restore", "--deleted", id});
    EXPECT_EQ(restore_code, 0) << out;
  }
  EXPECT_TRUE(eventually([&] {
    return ship_has("Roadmap", roadmap) && ship_has("roadmap", lower);
  })) << program->seen();

  // What is not there says so.
  const auto [none, none_code] = cli({"restore", "--deleted", "999999"});
  EXPECT_EQ(none_code, 1);
  EXPECT_NE(none.find("No kept text has the id 999999"), std::string::npos) << none;
  const auto [outside, outside_code] = cli({"history", "/etc/passwd"});
  EXPECT_EQ(outside_code, 1);
  EXPECT_NE(outside.find("/etc/passwd is not in the sync directory"), std::string::npos) << outside;
  stop(*program);
}

// The store of kept texts removed under the running program: made anew,
// said once, and what is replaced afterwards still comes back; a store
// that cannot be made is shown by `tandrel status`.
TEST_F(History, AStoreRemovedWhileRunningIsMadeAnewAndOneThatCannotBeIsShown) {
  auto program = start();
  ASSERT_TRUE(testing::attached(*program)) << program->seen();
  const std::string welcome = read_file(work("Welcome.md"));
  const auto db = notes() / ".tandrel" / "versions.db";
  ASSERT_TRUE(std::filesystem::remove(db));

  ASSERT_TRUE(update("Welcome", "theirs\n"));
  ASSERT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == "theirs\n"; }));
  const std::string told =
      "The store of replaced texts (.tandrel/versions.db) was removed, so a new one was made";
  ASSERT_TRUE(program->wait_for(told)) << program->seen();
  const auto [restored, code] = cli({"restore", "Work/Welcome.md"});
  EXPECT_EQ(code, 0) << restored;
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", welcome); })) << program->seen();

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  std::filesystem::create_directory(db);
  ASSERT_TRUE(update("Welcome", "again\n"));
  ASSERT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == "again\n"; }));
  nlohmann::json status;
  EXPECT_TRUE(eventually([&] {
    status = nlohmann::json::parse(cli({"status", "--json"}).first, nullptr, false);
    return status.is_object() && status["status"]["versions"].is_object();
  })) << status.dump();
  EXPECT_EQ(status["status"]["versions"]["reason"],
            ".tandrel/versions.db cannot be used: a directory is in its place");
  EXPECT_NE(cli({"status"})
                .first.find("Replaced texts: not kept now, .tandrel/versions.db cannot "
                            "be used: a directory is in its place"),
            std::string::npos);
  EXPECT_TRUE(program->wait_for("Replaced texts cannot be kept for now")) << program->seen();
  stop(*program);
  const std::string seen = program->seen() + program->rest(1s);
  EXPECT_EQ(seen.find(told), seen.rfind(told)) << "said once";
}

// Edited here while the program was stopped and there meanwhile, on other
// lines: the catch-up merges the two instead of making a conflict copy.
TEST_F(History, EditsOnBothSidesWhileStoppedAreMerged) {
  auto first = start();
  ASSERT_TRUE(testing::attached(*first)) << first->seen();
  stop(*first);
  const std::string welcome = read_file(work("Welcome.md"));
  ASSERT_EQ(welcome, "# Welcome\n\nThis notebook lives on the simulated ship.\n");
  testing::write_file(work("Welcome.md"), "# Welcome\n\nThis notebook lives on our ship.\n");
  ASSERT_TRUE(update("Welcome", "# Welcome, team\n\nThis notebook lives on the simulated ship.\n"));

  auto program = start();
  const std::string merged = "# Welcome, team\n\nThis notebook lives on our ship.\n";
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", merged); })) << program->seen();
  EXPECT_EQ(read_file(work("Welcome.md")), merged);
  EXPECT_FALSE(std::filesystem::exists(work("Welcome.conflict.md")));
  EXPECT_NE(program->seen().find("Merged your edit of Welcome.md with ~nec's"), std::string::npos)
      << program->seen();
  stop(*program);
}

}  // namespace
}  // namespace tandrel
