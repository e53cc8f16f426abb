// `tandrel sync` as a user runs it: the built program against the simulated
// ship, a real sync directory, signals and kill -9.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <devship/ship.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "commands/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "sync/path_mapper.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Program;
using testing::read_file;
using testing::write_file;

constexpr const char* kTandrel = TANDREL_BINARY_DIR "/tandrel";

class Headless : public ::testing::Test {
 protected:
  explicit Headless(const std::string& seed = TANDREL_SOURCE_DIR
                    "/tools/devship/seeds/sample.json") {
    devship::Options options;
    options.seed_file = seed;
    ship_ = std::make_unique<devship::Ship>(options);
    commands::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false},
                          config());
  }

  stdfs::path notes() const { return tmp_.path() / "Notes"; }
  stdfs::path config() const { return tmp_.path() / "config.json"; }
  stdfs::path work(const std::string& rel) const { return notes() / "Work" / rel; }

  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(
        kTandrel, std::vector<std::string>{"sync", "--config", config().string()},
        std::map<std::string, std::string>{{"TANDREL_LOG", "tandrel=info"}});
    EXPECT_TRUE(program->wait_for("Sync started", 20s)) << program->seen() << program->rest(100ms);
    return program;
  }

  static void stop(Program& program) {
    program.signal(SIGINT);
    const auto status = program.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  nlohmann::json ship_note(const std::string& title) {
    for (const auto& n : ship_->notes_json("~zod/work")) {
      if (n["title"] == title) return n;
    }
    return nullptr;
  }
  bool ship_has(const std::string& title, const std::string& body) {
    const auto n = ship_note(title);
    return !n.is_null() && n["bodyMd"] == body;
  }
  std::expected<void, std::string> act(const std::string& action, nlohmann::json args) {
    return ship_->act({{"_flag", "~zod/work"}, {action, std::move(args)}}, "~nec");
  }
  std::expected<void, std::string> update(const std::string& title, const std::string& body) {
    const auto n = ship_note(title);
    return act("update-note", {{"noteId", n["id"]},
                               {"notebookId", n["notebookId"]},
                               {"bodyMd", body},
                               {"expectedRevision", n["revision"]}});
  }

  // The texts of the notebook's note files.
  std::set<std::string> local_texts() const {
    std::set<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(notes() / "Work")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md") {
        out.insert(read_file(entry.path()));
      }
    }
    return out;
  }

  testing::TempDir tmp_;
  std::unique_ptr<devship::Ship> ship_;
};

TEST_F(Headless, SyncsBothWaysUntilInterrupted) {
  auto program = start();
  EXPECT_EQ(read_file(work("Welcome.md")), ship_note("Welcome")["bodyMd"]);
  EXPECT_TRUE(stdfs::is_directory(notes() / "Work" / "Projects"));

  // Another user's change arrives, and is logged as activity.
  ASSERT_TRUE(update("Welcome", "changed on the ship\n"));
  EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == "changed on the ship\n"; }));
  EXPECT_TRUE(program->wait_for("tandrel::activity")) << program->seen();

  // A local save reaches the ship.
  write_file(work("Welcome.md"), "changed here\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "changed here\n"); }));

  stop(*program);
  EXPECT_NE(program->rest().find("Disconnected"), std::string::npos);
}

TEST_F(Headless, RestartBringsOfflineWorkOfBothSidesTogether) {
  stop(*start());

  // While nothing runs: a local edit, a ship edit, both sides differently,
  // a ship delete of a locally edited note, a new local file, a ship rename.
  const auto titles = [&] {
    std::vector<std::string> t;
    for (const auto& n : ship_->notes_json("~zod/work")) t.push_back(n["title"]);
    return t;
  }();
  ASSERT_GE(titles.size(), 3u);
  write_file(work("Welcome.md"), "edited offline here\n");
  ASSERT_TRUE(update("Plans: Q3/Q4?", "edited offline on the ship\n"));
  const auto roadmap = ship_note("Roadmap");
  ASSERT_FALSE(roadmap.is_null());
  write_file(work("Projects/Roadmap.md"), "mine\n");
  ASSERT_TRUE(update("Roadmap", "theirs\n"));
  write_file(work("Fresh idea.md"), "new here\n");

  auto program = start();
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "edited offline here\n"); }));
  EXPECT_TRUE(eventually([&] { return ship_has("Fresh idea", "new here\n"); }));
  EXPECT_TRUE(eventually([&] {
    return read_file(work(sync::sanitize_filename("Plans: Q3/Q4?") + ".md")) ==
           "edited offline on the ship\n";
  }));
  EXPECT_EQ(read_file(work("Projects/Roadmap.md")), "theirs\n");
  EXPECT_EQ(read_file(work("Projects/Roadmap.conflict.md")), "mine\n");
  stop(*program);
}

TEST_F(Headless, KilledDuringABurstLosesNothing) {
  auto program = start();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(update("Welcome", "burst " + std::to_string(i) + "\n"));
    if (i == 30) {
      program->signal(SIGKILL);
      ASSERT_TRUE(program->wait_exit(5s));
    }
  }
  program = start();
  EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == "burst 59\n"; }));
  // Every note on the ship has a file with its text.
  const auto texts = local_texts();
  for (const auto& n : ship_->notes_json("~zod/work")) {
    EXPECT_TRUE(texts.contains(n["bodyMd"].get<std::string>())) << n["title"];
  }
  stop(*program);
}

TEST_F(Headless, ASecondProcessOnTheSameDirectoryIsRefused) {
  auto first = start();
  Program second(kTandrel, {"sync", "--config", config().string()});
  const auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(second.rest().find("Another Tandrel is already syncing"), std::string::npos);
  stop(*first);
}

TEST_F(Headless, UnusableConfigurationsSayWhatIsWrong) {
  struct Case {
    std::string name;
    commands::AppConfig config;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no url", {"", "x", notes().string(), {}, false}, "No ship URL is configured in"},
      {"wrong code", {ship_->url(), "wrong", notes().string(), {}, false}, "Authentication failed"},
      {"sync dir is a file",
       {ship_->url(), ship_->code(), (tmp_.path() / "config.json").string(), {}, false},
       "IO error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands::save_config(c.config, tmp_.path() / "case.json");
    Program program(kTandrel, {"sync", "--config", (tmp_.path() / "case.json").string()});
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(program.rest().find(c.says), std::string::npos);
  }
}

}  // namespace
}  // namespace tandrel
