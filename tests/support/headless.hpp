// `tandrel sync` as a user runs it, for the end-to-end suites: the built
// program against the in-process simulated ship, a real sync directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <devship/ship.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

inline const std::string kTandrel = tandrel::testing::built("tandrel");

// The program's link timings, scaled down about thirty times from the product's.
inline std::vector<std::string> quick_timings() {
  return {"--silence-ms",       "1500", "--stall-ms", "1500", "--reconnect-ms", "200",
          "--reconnect-cap-ms", "1000", "--reack-ms", "400"};
}

// A ship whose heartbeats and clog limit match those timings, with its
// control switches on.
inline devship::Options quick_ship() {
  devship::Options o;
  o.timing.heartbeat = std::chrono::milliseconds(300);
  o.timing.clog_timeout = std::chrono::milliseconds(1500);
  o.control = true;
  return o;
}

// Whether the program's stream is attached: the snapshot came down it.
inline bool attached(Program& program) {
  return program.seen().find("Connected to ~zod/work") != std::string::npos ||
         program.wait_for("Connected to ~zod/work", std::chrono::seconds(20));
}

// The set-up every end-to-end test of `tandrel sync` starts from: the
// simulated ship seeded with notebook ~zod/work, an empty sync directory
// and a configuration naming both, in a temporary directory of the test's.
class Headless : public ::testing::Test {
 protected:
  using Program = testing::Program;

  // `seed_file`: the ship's first notebooks; `notes_dir`: the sync
  // directory, relative to the test's directory.
  explicit Headless(const std::string& seed_file = tandrel::testing::sample_seed(),
                    devship::Options options = {}, std::string notes_dir = "Notes")
      : seed_file_(seed_file), notes_dir_(std::move(notes_dir)) {
    restart_ship(std::move(options));
  }
  // A seed of the test's own, written into its directory.
  explicit Headless(const nlohmann::json& seed, devship::Options options = {},
                    std::string notes_dir = "Notes")
      : seed_file_((tmp_.path() / "seed.json").string()), notes_dir_(std::move(notes_dir)) {
    std::ofstream(seed_file_) << seed.dump();
    restart_ship(std::move(options));
  }

  std::filesystem::path notes() const { return tmp_.path() / notes_dir_; }
  std::filesystem::path config() const { return tmp_.path() / "config.json"; }
  std::filesystem::path work(const std::string& rel = "") const { return notes() / "Work" / rel; }

  // A fresh ship from the seed (the old one, if any, is gone), and the
  // configuration written anew for it.
  void restart_ship(devship::Options options = {}) {
    ship_.reset();
    options.seed_file = seed_file_;
    ship_ = std::make_unique<devship::Ship>(options);
    settings::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false},
                          config());
  }

  // `tandrel sync` with the test's configuration (and `extra` arguments),
  // once it says it is syncing.
  std::unique_ptr<Program> start(const std::vector<std::string>& extra = {},
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> args{"sync", "--config", config().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto program = std::make_unique<Program>(
        kTandrel, args, std::map<std::string, std::string>{{"TANDREL_LOG", "tandrel=info"}});
    EXPECT_TRUE(program->wait_for("Sync started", limit))
        << program->seen() << program->rest(std::chrono::milliseconds(100));
    return program;
  }

  static void stop(Program& program) {
    program.signal(SIGINT);
    const auto status = program.wait_exit(std::chrono::seconds(10));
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
    for (const auto& entry : std::filesystem::recursive_directory_iterator(notes() / "Work")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md") {
        out.insert(read_file(entry.path()));
      }
    }
    return out;
  }

  TempDir tmp_;
  const std::string seed_file_;
  const std::string notes_dir_;
  std::unique_ptr<devship::Ship> ship_;
};

}  // namespace tandrel::testing
