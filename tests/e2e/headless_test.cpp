// `tandrel sync` as a user runs it: the built program against the simulated
// ship, a real sync directory, signals and kill -9.
#include "support/headless.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <devship/ship.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/path_mapper.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Program;
using testing::read_file;
using testing::write_file;

using testing::Headless;
using testing::kTandrel;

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
  // Refused before it logs in: the lock is the first thing it checks.
  const std::string said = second.rest();
  EXPECT_NE(said.find("Another Tandrel is already syncing"), std::string::npos) << said;
  EXPECT_EQ(said.find("Connecting to"), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot reach this program"), std::string::npos) << said;
  stop(*first);
}

// `tandrel status` for the configuration at `config`: what it printed and
// its exit code (-1 when it did not exit by itself).
std::pair<std::string, int> ask_status(const stdfs::path& config,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"status", "--config", config.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  Program cli(kTandrel, args);
  std::string out = cli.rest(30s);
  const auto exit = cli.wait_exit(10s);
  return {out, exit && WIFEXITED(*exit) ? WEXITSTATUS(*exit) : -1};
}

// `tandrel status` asks the running sync what it is doing; with none
// running it says so and exits 3.
TEST_F(Headless, StatusTellsWhatTheRunningSyncDoes) {
  const auto status = [&](const std::vector<std::string>& extra) {
    return ask_status(config(), extra);
  };
  const auto [stopped, stopped_code] = status({});
  EXPECT_EQ(stopped_code, 3);
  EXPECT_NE(stopped.find("tandrel is not running for " + notes().string()), std::string::npos)
      << stopped;

  auto program = start();
  write_file(work("Mine.conflict.md"), "kept\n");
  const auto [said, code] = status({});
  EXPECT_EQ(code, 0);
  for (const std::string& line :
       {"In sync with ~zod at " + ship_->url(), std::string("Notebooks: ~zod/work"),
        "Sync directory: " + notes().string(), std::string("Waiting: nothing"),
        std::string("Conflicts: 1 (tandrel conflicts lists them)")}) {
    EXPECT_NE(said.find(line + "\n"), std::string::npos) << line << "\n" << said;
  }
  const auto [json_text, json_code] = status({"--json"});
  EXPECT_EQ(json_code, 0);
  const auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json_text;
  EXPECT_EQ(parsed["status"]["state"], "live");
  // A conflict file is there: the one state says so, and the flow's own words follow.
  EXPECT_EQ(parsed["status"]["sync"]["state"], "needs_you") << json_text;
  EXPECT_EQ(parsed["notebooks"], nlohmann::json::array({"~zod/work"}));
  stop(*program);
}

// The ship's process dies under a running sync: the status says the link
// is down, why and that it keeps trying, never that all is in sync.
TEST_F(Headless, StatusWhileTheShipIsDownSaysWhyAndThatItRetries) {
  const std::string code = "lidlut-tabwed-pillex-ridrup";
  Program ship(testing::built("devship"),
               {"--port", "0", "--ship", "~zod", "--code", code, "--seed", testing::sample_seed()});
  const auto url = ship.line();
  ASSERT_TRUE(url && url->starts_with("http://")) << url.value_or(ship.rest(100ms));
  settings::save_config({*url, code, notes().string(), {"~zod/work"}, false}, config());
  auto program = start();
  ASSERT_TRUE(testing::attached(*program)) << program->seen();
  ASSERT_NE(ask_status(config()).first.find("In sync with ~zod at " + *url), std::string::npos);

  ship.signal(SIGKILL);
  ASSERT_TRUE(ship.wait_exit(10s));
  // A try has failed since, so the reason is the latest one.
  ASSERT_TRUE(program->wait_for("Reconnect failed", 30s)) << program->seen();

  const auto [said, said_code] = ask_status(config());
  EXPECT_EQ(said_code, 0) << said;
  const std::string down = "Not connected to ~zod at " + *url + " for ";
  EXPECT_TRUE(said.starts_with(down)) << said;
  EXPECT_NE(said.find("; retrying "), std::string::npos) << said;
  EXPECT_NE(said.find("\nWhy: Cannot reach the ship at " + *url), std::string::npos) << said;
  EXPECT_EQ(said.find("Syncing"), std::string::npos) << said;
  EXPECT_EQ(said.find("In sync"), std::string::npos) << said;

  const auto [json_text, json_code] = ask_status(config(), {"--json"});
  EXPECT_EQ(json_code, 0);
  const auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json_text;
  const auto& status = parsed["status"];
  EXPECT_EQ(status["connected"], false) << json_text;
  EXPECT_EQ(status["state"], "reconnecting") << json_text;
  ASSERT_TRUE(status["outage"].is_object()) << json_text;
  EXPECT_NE(status["outage"]["reason"].get<std::string>().find("Cannot reach the ship"),
            std::string::npos)
      << json_text;
  EXPECT_GT(status["outage"]["since"].get<std::uint64_t>(), 0u) << json_text;
  EXPECT_EQ(status["sync"]["state"], "offline") << json_text;

  stop(*program);  // SIGINT ends it while it waits for the ship, too
}

// Uploads that do not get through (every PUT answered 502; a frozen ship
// whose every answer takes 14 s): `tandrel status` says retrying and why,
// never that all is in sync, until the ship takes uploads again; the last
// sync moves with each upload that gets through.
TEST_F(Headless, StatusSaysRetryingWhileUploadsDoNotGetThroughThenInSyncAgain) {
  auto program = start();
  const auto json_status = [&] {
    const auto [text, code] = ask_status(config(), {"--json"});
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    return code == 0 && parsed.is_object() ? parsed["status"] : nlohmann::json();
  };
  const auto last_sync = [](const nlohmann::json& status) {
    return status.is_object() && status["last_sync"].is_number_unsigned()
               ? status["last_sync"].get<std::uint64_t>()
               : 0;
  };
  // Asks until `holds` is true of the answer; the last answer.
  const auto until = [&](const std::function<bool(const nlohmann::json&)>& holds) {
    nlohmann::json status;
    for (int i = 0; i < 150; ++i) {
      status = json_status();
      if (holds(status)) break;
      std::this_thread::sleep_for(200ms);
    }
    return status;
  };
  const auto in_state = [](const char* state) {
    return
        [state](const nlohmann::json& s) { return s.is_object() && s["sync"]["state"] == state; };
  };
  const auto first = until(in_state("in_sync"));
  ASSERT_EQ(first["sync"]["state"], "in_sync") << first.dump();
  std::uint64_t agreed = last_sync(first);
  ASSERT_GT(agreed, 0u) << first.dump();

  struct Fault {
    const char* name;
    std::function<void(bool)> set;
    std::string header;
    std::string said;  // how `tandrel status` begins
    std::string why;
  };
  const Fault faults[] = {
      {"every PUT answered 502", [&](bool on) { ship_->fail_puts(on ? 502 : 0); }, "Retrying\u2026",
       "Retrying: 1 change not yet on ~zod at " + ship_->url(), "\nWhy: the ship answered 502 "},
      {"every answer 14 s late", [&](bool on) { ship_->delay_responses(on ? 14'000ms : 0ms); },
       "Waiting for the ship\u2026", "Retrying: ~zod at " + ship_->url() + " has not answered for ",
       "\nWhy: the ship is slow or not answering"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.set(true);
    const std::string text = std::string("saved while ") + fault.name + "\n";
    write_file(work("Welcome.md"), text);
    const auto failing = until(in_state("retrying"));
    ASSERT_EQ(failing["sync"]["state"], "retrying") << failing.dump();
    EXPECT_EQ(failing["sync"]["header"], fault.header) << failing.dump();
    EXPECT_EQ(last_sync(failing), agreed) << "both sides do not agree now: " << failing.dump();
    const auto [said, code] = ask_status(config());
    EXPECT_EQ(code, 0) << said;
    EXPECT_TRUE(said.starts_with(fault.said)) << said;
    EXPECT_NE(said.find(fault.why), std::string::npos) << said;
    EXPECT_EQ(said.find("In sync"), std::string::npos) << said;

    fault.set(false);
    const auto back = until(in_state("in_sync"));
    ASSERT_EQ(back["sync"]["state"], "in_sync") << back.dump();
    EXPECT_TRUE(ship_has("Welcome", text));
    // The upload came at least a second after the last agreement: the
    // settle window and a retry's pause, or the ship's lateness.
    EXPECT_GT(last_sync(back), agreed) << back.dump();
    agreed = last_sync(back);
  }

  // A plain upload moves it too (in whole seconds: a second later).
  std::this_thread::sleep_for(1100ms);
  write_file(work("Welcome.md"), "saved once more\n");
  ASSERT_TRUE(eventually([&] { return ship_has("Welcome", "saved once more\n"); }));
  const auto moved = until([&](const nlohmann::json& s) { return last_sync(s) > agreed; });
  EXPECT_GT(last_sync(moved), agreed) << moved.dump();
  EXPECT_EQ(moved["sync"]["state"], "in_sync") << moved.dump();
  stop(*program);
}

TEST_F(Headless, UnusableConfigurationsSayWhatIsWrong) {
  struct Case {
    std::string name;
    settings::AppConfig config;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no url", {"", "x", notes().string(), {}, false}, "No ship URL is configured in"},
      {"wrong code",
       {ship_->url(), "wrong", notes().string(), {}, false},
       "The ship refused the access code. Get the current one with +code in the ship's Dojo and "
       "give it to `tandrel login`"},
      {"no code",
       {ship_->url(), "", notes().string(), {}, false},
       "No access code is saved for the ship at " + ship_->url() + ". Save one with tandrel login"},
      {"sync dir is a file",
       {ship_->url(), ship_->code(), (tmp_.path() / "config.json").string(), {}, false},
       "The sync directory cannot be used (Not a directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::save_config(c.config, tmp_.path() / "case.json");
    Program program(kTandrel, {"sync", "--config", (tmp_.path() / "case.json").string()});
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(program.rest().find(c.says), std::string::npos);
  }
}

}  // namespace
}  // namespace tandrel
