// The page's commands through the handler (names, JSON arguments and
// answers), against the engine and the simulated ship in process.
#include <gtest/gtest.h>

#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "desktop/app_tasks.hpp"
#include "page/handler.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_keyring.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/records/state.hpp"
#include "sync/store/versions.hpp"
#include "text/utf8.hpp"

namespace tandrel::page {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeKeyring;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Two notebooks with one note each, hosted by ~zod once the ship has loaded them. The first title
// holds `<`, `>` and `/`, so its folder name differs from its title and tests have to build the
// path through sanitize_filename; "Diary" needs no such step.
constexpr std::string_view kSeed = R"({"notebooks": [
  {"flagName": "work", "title": "Work <b>bold</b>",
   "notes": [{"title": "Plan", "bodyMd": "alpha\n"}]},
  {"flagName": "diary", "title": "Diary", "notes": [{"title": "Monday", "bodyMd": "m\n"}]}]})";

// The settle window is kept to 100 ms so that a change passes through the loop well inside the
// time `eventually` waits, and a request without an answer costs a test 3 s at most.
sync::EngineOptions quick() {
  sync::EngineOptions options;
  options.loop.aggregator.settle_window = 100ms;
  options.answer_timeout = 3s;
  return options;
}

// Each test gets a fresh directory, ship and handler, and nothing is connected until the test asks
// for it. Tests call start() themselves, because many first have to put files or a saved config in
// place for the program to find.
class PageCommands : public ::testing::Test {
 protected:
  PageCommands() {
    // The seed has to be on disk before the ship is built, since the options carry only its path.
    write_file(tmp_ / "seed.json", kSeed);
    devship::Options options;
    options.seed_file = (tmp_ / "seed.json").string();
    ship_ = std::make_unique<devship::Ship>(options);
  }

  // A complete record for the running simulated ship: its URL, its real access code, the notes
  // directory, the selection, and sync on launch switched on. Tests copy it and spoil one field to
  // get a failing variant.
  settings::AppConfig config(std::vector<std::string> selected = {}) const {
    return {ship_->url(), ship_->code(), notes().string(), std::move(selected), true};
  }
  stdfs::path notes() const { return tmp_ / "Notes"; }
  // The fixture creates neither this file nor its directory, so the file's existence later shows
  // that a command saved the settings.
  stdfs::path config_file() const { return tmp_ / "config" / "config.json"; }
  stdfs::path autostart_file() const { return tmp_ / "autostart" / "app.tandrel.Tandrel.desktop"; }

  // Builds the program's state first and the handler on top of it, because the handler works on a
  // reference to that state. Without a keyring argument the state gets a null store, which stands
  // for a desktop that has no keyring.
  void start(const settings::AppConfig& initial,
             std::shared_ptr<settings::SecretStore> keyring = nullptr) {
    app_ = std::make_unique<app::AppState>(initial, config_file(), quick(), std::move(keyring));
    // The hooks record instead of acting: quitting is counted and opened paths are listed, so a
    // test can check both what was opened and that nothing was. The program path in the login
    // command has a space in it on purpose, to make quoting necessary in the autostart entry.
    handler_ = std::make_unique<CommandHandler>(
        *app_, DesktopHooks{.quit = [this] { ++quits_; },
                            .open_file = [this](const stdfs::path& p) { opened_.push_back(p); },
                            .autostart_file = autostart_file(),
                            .login_command = {"/opt/My Apps/tandrel-desktop", "--config",
                                              config_file().string()}});
  }

  // The answer as JSON, failing the test on a refusal.
  json ok(std::string_view name, std::string_view args = "{}") {
    // Uses EXPECT because a function that returns a value cannot use ASSERT. After a refusal it
    // returns null JSON, the same value a command without a result gives, so the recorded failure
    // is what tells the two apart.
    auto answer = handler_->call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? json::parse(*answer) : json();
  }
  std::string refused(std::string_view name, std::string_view args = "{}") {
    auto answer = handler_->call(name, args);
    // The streamed `*answer` is evaluated only when the expectation fails, which is just when
    // there is a value to read. The same holds for `answer.error()` in ok().
    EXPECT_FALSE(answer) << name << " answered " << *answer;
    return answer ? std::string() : answer.error();
  }

  // Members are destroyed in reverse order, so the handler goes before the state it refers to, the
  // state before the ship it talks to, and the temporary directory last, when nothing uses its
  // files any more.
  TempDir tmp_;
  std::unique_ptr<devship::Ship> ship_;
  std::unique_ptr<app::AppState> app_;
  std::unique_ptr<CommandHandler> handler_;
  int quits_ = 0;
  std::vector<stdfs::path> opened_;
};

TEST_F(PageCommands, BeforeConnecting) {
  // Written before start(), so the very first status already counts it: conflicts are found in the
  // directory and need no connection. That is why the state is "offline" while the summary says
  // "needs you".
  write_file(notes() / "Work" / "Plan.conflict.md", "mine\n");
  start(config());
  testing::LogCapture engine_log("tandrel::sync::engine");

  EXPECT_EQ(ok("get_status"), json::parse(R"({"connected":false,"ship":null,"url":null,
      "last_sync":null,"conflicts":1,"state":"offline","waiting":null,"held":[],"syncing":false,
      "outage":null,"connect_error":null,"versions":null,"store":null,"sending":null,
      "sync":{"state":"needs_you","header":"Needs you",
              "summary":"needs you — 1 conflict; not connected","detail":"",
              "lines":["Needs you: 1 conflict","Not connected to the ship"]}})"));
  EXPECT_EQ(refused("get_notebooks"), "Not connected");
  EXPECT_EQ(refused("decide_deletions", R"({"flag":"~zod/work","choice":"restore"})"),
            "Not connected");
  // Disconnecting while not connected is answered like a normal disconnect and still logged; it
  // adds nothing to the activity list.
  EXPECT_EQ(ok("disconnect"), json(nullptr));
  EXPECT_TRUE(engine_log.has("info Disconnected"));
  EXPECT_EQ(ok("get_activity"), json::array());

  // The status tells what the link is doing now, not what it did at the last publish.
  app_->engine.link->set(sync::LinkState::Reconnecting);
  EXPECT_EQ(ok("get_status")["state"], "reconnecting");
}

// Follows the order a person would take: connect only logs in, get_notebooks offers the choice,
// and select_notebooks starts the sync. After disconnect the ship's name and URL are null again
// and the notebook list is refused, as before the connect.
TEST_F(PageCommands, ConnectSelectAndDisconnect) {
  start(config());
  EXPECT_EQ(ok("connect"), json(nullptr));
  auto status = ok("get_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["ship"], "~zod");
  EXPECT_EQ(status["url"], ship_->url());

  EXPECT_EQ(ok("get_notebooks"), json::parse(R"([
      {"flag":"~zod/work","title":"Work <b>bold</b>","host":"~zod"},
      {"flag":"~zod/diary","title":"Diary","host":"~zod"}])"));

  EXPECT_EQ(ok("select_notebooks", R"({"flags":["~zod/work"]})"), json(nullptr));
  const stdfs::path work = notes() / sync::sanitize_filename("Work <b>bold</b>");
  // Read at once, without `eventually`: select_notebooks answers only after the first pull has put
  // the notes on disk.
  EXPECT_EQ(read_file(work / "Plan.md"), "alpha\n");
  EXPECT_EQ(ok("get_config")["selected_notebooks"], json::array({"~zod/work"}));
  // The selection is checked in two places, the running settings through get_config and the saved
  // file, because a restart depends on the second.
  EXPECT_EQ(settings::load_config(config_file()).selected_notebooks,
            std::vector<std::string>{"~zod/work"});
  // The last sync time is read only while the loop does not hold the state.
  EXPECT_TRUE(eventually([&] { return ok("get_status")["last_sync"].is_number_unsigned(); }))
      << ok("get_status");
  EXPECT_EQ(ok("get_status")["state"], "live");

  // A conflict file made meanwhile shows within a recount.
  write_file(work / "Plan.conflict.md", "mine\n");
  EXPECT_TRUE(eventually([&] { return ok("get_status")["conflicts"] == 1; }));
  // Conflicts are listed relative to the sync directory, folder first, which is a form open_path
  // accepts back.
  EXPECT_EQ(ok("get_conflicts"), json::array({work.filename().string() + "/Plan.conflict.md"}));

  EXPECT_EQ(ok("disconnect"), json(nullptr));
  status = ok("get_status");
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["ship"].is_null());
  EXPECT_TRUE(status["url"].is_null());
  EXPECT_EQ(status["state"], "offline");
  EXPECT_EQ(refused("get_notebooks"), "Not connected");
}

// The picker while the sync runs: the notebook chosen now is pulled and
// follows the ship, the one left out no longer does.
TEST_F(PageCommands, ThePickerWhileSyncingChangesWhatSyncs) {
  start(config());
  EXPECT_EQ(ok("connect"), json(nullptr));
  EXPECT_EQ(ok("select_notebooks", R"({"flags":["~zod/work"]})"), json(nullptr));
  const stdfs::path plan = notes() / sync::sanitize_filename("Work <b>bold</b>") / "Plan.md";
  const stdfs::path monday = notes() / "Diary" / "Monday.md";
  ASSERT_EQ(read_file(plan), "alpha\n");

  EXPECT_EQ(ok("select_notebooks", R"({"flags":["~zod/diary"]})"), json(nullptr));
  EXPECT_EQ(ok("get_config")["selected_notebooks"], json::array({"~zod/diary"}));
  EXPECT_EQ(settings::load_config(config_file()).selected_notebooks,
            std::vector<std::string>{"~zod/diary"});
  // Here the file is waited for, unlike after the first selection: a loop is already running, and
  // the new notebook may be pulled after the command has answered. ASSERT, because the edits below
  // mean nothing without the file.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(monday); }));
  // Changes the only note of a notebook on the ship itself, as another client would. The note is
  // fetched anew on each call, so expectedRevision matches what the ship holds at that moment.
  const auto edit = [&](const std::string& flag, const std::string& body) {
    const auto n = ship_->notes_json(flag).at(0);
    return ship_->act({{"_flag", flag},
                       {"update-note",
                        {{"noteId", n["id"]},
                         {"notebookId", n["notebookId"]},
                         {"bodyMd", body},
                         {"expectedRevision", n["revision"]}}}},
                      "~zod");
  };
  // The dropped notebook is edited first and the chosen one second. Once the second edit shows up
  // in Monday.md, the first has had at least as long to arrive, so finding Plan.md unchanged says
  // something without a fixed sleep.
  ASSERT_TRUE(edit("~zod/work", "theirs\n"));
  ASSERT_TRUE(edit("~zod/diary", "tuesday\n"));
  EXPECT_TRUE(eventually([&] { return read_file(monday) == "tuesday\n"; }));
  EXPECT_EQ(read_file(plan), "alpha\n");
  EXPECT_EQ(ok("disconnect"), json(nullptr));
}

// A failed connect is worded for two readers: the page gets a sentence without the settings' field
// names, and the log gets the HTTP status. Neither may contain the code that was tried, so each
// captured engine line is searched for it.
TEST_F(PageCommands, FailuresAnswerAPersonsWords) {
  settings::AppConfig wrong = config();
  wrong.access_code = "wrong-code";
  start(wrong);
  testing::LogCapture engine_log("tandrel::sync::engine");
  const std::string error = refused("connect");
  EXPECT_TRUE(error.starts_with("The ship refused the access code. ")) << error;
  EXPECT_EQ(error.find("access_code"), std::string::npos) << error;
  // The log keeps why, never the code.
  EXPECT_TRUE(engine_log.has("warning The ship refused the access code (400 Bad Request)"));
  for (const auto& line : engine_log.lines()) {
    EXPECT_EQ(line.find("wrong-code"), std::string::npos) << line;
  }
  EXPECT_EQ(ok("get_status")["connected"], false);

  // All five fields are given because save_config refuses a record that lacks one; only the URL is
  // empty. The connect after it passes no form, so it works from the settings just saved and stops
  // at the missing URL.
  const json empty_url = {{"ship_url", ""},
                          {"access_code", "c"},
                          {"sync_dir", "/tmp/x"},
                          {"selected_notebooks", json::array()},
                          {"sync_on_launch", true}};
  ok("save_config", json{{"config", empty_url}}.dump());
  EXPECT_EQ(refused("connect"), "Ship URL is required");
}

// A form given to connect is a trial until the login succeeds. A refusal must leave the file, the
// settings in memory and what the page is shown as they were, or a mistyped code would replace
// settings that work.
TEST_F(PageCommands, ConnectWithTheFormSavesItOnlyOnceLoggedIn) {
  const settings::AppConfig before{"", "", (tmp_ / "Configured").string(), {}, false};
  save_config(before, config_file());
  // The raw text is kept, not the parsed record, so even a rewrite with equal values but another
  // layout would be noticed.
  const std::string file_before = read_file(config_file());
  start(before);
  const auto form = [&](const std::string& url, const std::string& code) {
    return json{{"ship_url", url}, {"access_code", code}, {"sync_dir", notes().string()}}.dump();
  };

  struct Refused {
    std::string name;
    std::string args;
  };
  // One case per stage of failure: a ship that answers and refuses, and an address on this machine
  // where no ship is expected to listen. The second uses the right code, so only the address can
  // be at fault.
  const std::vector<Refused> refusals = {
      {"wrong code", form(ship_->url(), "wrong-code")},
      {"no ship there", form("http://127.0.0.1:1", ship_->code())},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    refused("connect", c.args);
    EXPECT_EQ(read_file(config_file()), file_before);
    EXPECT_EQ(app::to_config(app_->engine.settings), before);
    EXPECT_EQ(ok("get_config")["ship_url"], "");
  }

  EXPECT_EQ(ok("connect", form(ship_->url(), ship_->code())), json(nullptr));
  // The form has no field for sync on launch, yet the kept record has it on although `before` had
  // it off: a successful connect with the form switches it on.
  const settings::AppConfig kept{ship_->url(), ship_->code(), notes().string(), {}, true};
  EXPECT_EQ(settings::load_config(config_file()), kept);
  EXPECT_EQ(app::to_config(app_->engine.settings), kept);
  EXPECT_EQ(ok("get_status")["connected"], true);
}

TEST_F(PageCommands, SaveConfigThenGetConfig) {
  // Differs from config() in every field, so an adopted record cannot be mistaken for the one the
  // program started with. The extra "unknown" field must be ignored without a refusal and must not
  // come back from get_config.
  const json saved = {{"ship_url", "http://localhost:8080"},
                      {"access_code", "lidlut"},
                      {"sync_dir", (tmp_ / "Elsewhere").string()},
                      {"selected_notebooks", {"~zod/work", "~nec/café"}},
                      {"sync_on_launch", false},
                      {"unknown", 1}};
  // The page is told where the code is kept, never the code.
  json expected = saved;
  expected.erase("unknown");
  expected["access_code"] = "";

  // Whether or not the file can be written, the program adopts the record.
  struct Case {
    std::string name;
    stdfs::path file;
    bool written;
    json kept;
  };
  write_file(tmp_ / "plain-file", "x");
  // The second path runs through a regular file where a directory would be needed, so the write
  // fails whatever the user's permissions. The code is then kept nowhere lasting, and
  // access_code_kept is null instead of "file".
  const std::vector<Case> cases = {
      {"writable", config_file(), true, "file"},
      {"unwritable", tmp_ / "plain-file" / "config.json", false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_unique<app::AppState>(config(), c.file, quick());
    handler_ = std::make_unique<CommandHandler>(*app_, DesktopHooks{});
    // The answer is null in both cases: a file that cannot be written is not a refusal, and the
    // checks below find the new values in the running settings either way.
    EXPECT_EQ(ok("save_config", json{{"config", saved}}.dump()), json(nullptr));
    expected["access_code_kept"] = c.kept;
    EXPECT_EQ(ok("get_config"), expected);
    // The program itself holds the real code. The blank in get_config's answer is only what the
    // page is shown.
    EXPECT_EQ(app_->engine.settings.access_code, "lidlut");
    EXPECT_EQ(app_->engine.settings.sync_dir, (tmp_ / "Elsewhere").string());
    EXPECT_EQ(stdfs::exists(c.file), c.written);
    if (c.written) {
      EXPECT_EQ(settings::load_config(c.file), app::to_config(app_->engine.settings));
    }
  }
}

// Arguments are decoded in full before a command acts, so after the whole table the file, the
// settings and the connection are checked once and must be as they were at the start.
TEST_F(PageCommands, ArgumentsThatDoNotDecodeChangeNothing) {
  save_config(config(), config_file());
  const std::string file_before = read_file(config_file());
  start(config());
  // An empty argument text is accepted here like `{}`. The answer serves as a record that is
  // complete apart from the one field erased next, so the refusal can only name that field.
  json lacking = json::parse(handler_->call("get_config", "").value());
  lacking.erase("sync_on_launch");

  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // An empty `error` means that only the prefix with the command's name is compared. In
  // {"ship_url": 1} other fields are missing too, but the wrong type is what gets reported. For
  // connect, `{}` would mean no form at all, whereas a form with a URL must bring an access_code
  // as well. The id 9223372036854775808 is 2^63, one above the largest signed 64-bit value, so it
  // is valid JSON that must be refused and not wrapped to a negative id.
  const std::vector<Case> cases = {
      {"save_config", json{{"config", lacking}}.dump(),
       "invalid arguments for save_config: missing field `sync_on_launch`"},
      {"save_config", "{}", "invalid arguments for save_config: missing field `config`"},
      {"save_config", R"({"config": {"ship_url": 1}})",
       "invalid arguments for save_config: invalid type: integer, expected a string"},
      {"select_notebooks", R"({"flags": "~zod/work"})",
       "invalid arguments for select_notebooks: invalid type: string, expected a sequence"},
      {"select_notebooks", R"({"flags": [1]})",
       "invalid arguments for select_notebooks: invalid type: integer, expected a string"},
      {"get_status", "[]",
       "invalid arguments for get_status: invalid type: sequence, expected an object"},
      {"connect", "{", ""},  // the parser's message
      {"connect", R"({"ship_url": "http://localhost:8080"})",
       "invalid arguments for connect: missing field `access_code`"},
      {"open_path", "{}", "invalid arguments for open_path: missing field `path`"},
      {"decide_deletions", R"({"flag": "~zod/work", "choice": "maybe"})",
       "invalid arguments for decide_deletions: unknown variant `maybe`, expected `confirm` or "
       "`restore`"},
      {"restore_kept", "{}", "invalid arguments for restore_kept: missing field `id`"},
      {"restore_kept", R"({"id": -3})", ""},
      {"restore_kept", R"({"id": 9223372036854775808})",
       "invalid arguments for restore_kept: id out of range"},
      {"make_coffee", "{}", "unknown command: make_coffee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const std::string error = refused(c.name, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("invalid arguments for " + c.name + ": ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(read_file(config_file()), file_before);
  EXPECT_EQ(app::to_config(app_->engine.settings), config());
  EXPECT_FALSE(app_->engine.connected);
}

// The page's quick commands must answer while the engine is held exclusively. For each one the
// test checks both what may_wait promises and that the call really finishes under the lock, since
// the promise alone would not show a lock taken by mistake.
TEST_F(PageCommands, QuickAnswersDoNotWaitBehindAWriter) {
  start(config());
  std::unique_lock writer(app_->engine_lock);  // as a long initial sync would
  for (const char* name :
       {"get_status", "get_activity", "get_config", "get_conflicts", "get_kept"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CommandHandler::may_wait(name));
    // Runs on another thread because this one owns the lock: a thread must not lock a shared_mutex
    // it already holds. The bounded wait turns a blocked call into a failed check.
    auto answer = std::async(std::launch::async, [&] { return handler_->call(name, "{}"); });
    ASSERT_EQ(answer.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_TRUE(answer.get());
  }
  // A restore works on the directory alone (refused here: nothing is kept).
  EXPECT_FALSE(CommandHandler::may_wait("restore_kept"));
  auto restore =
      std::async(std::launch::async, [&] { return handler_->call("restore_kept", R"({"id":1})"); });
  ASSERT_EQ(restore.wait_for(testing::kPatience), std::future_status::ready);
  const auto refusal = restore.get();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error(), "No texts are kept yet");
  // These two are only asked about and not called: connect waits for the engine and could not
  // finish while this thread holds it.
  EXPECT_TRUE(CommandHandler::may_wait("connect"));
  EXPECT_TRUE(CommandHandler::may_wait("get_notebooks"));
}

// The kept texts are put straight into the store, without a sync, so that their ages and origins
// can be chosen. The directory for the store is made by hand for the same reason.
TEST_F(PageCommands, KeptTextsAreListedNewestFirstAndRestored) {
  start(config());
  EXPECT_EQ(ok("get_kept"), json::array());  // no store yet
  EXPECT_EQ(refused("restore_kept", R"({"id": 1})"), "No texts are kept yet");

  stdfs::create_directories(sync::state_dir(notes()));
  auto store = sync::Versions::open(notes());
  // Taken from the system clock because the listing leaves out texts by age; the times below are
  // offsets from the real present.
  const std::uint64_t now = runtime::system_clock().wall_seconds();
  // Keeps one text and returns its id. history() lists a path's newest version first, and each
  // path is kept once here, so the front is the one just added.
  const auto keep = [&](const std::string& rel, sync::Origin origin, const std::string& text,
                        std::uint64_t time) {
    store->keep({.flag = "~zod/work", .note_id = 0, .path = rel, .title = "T " + rel}, origin, text,
                time);
    return store->history(rel).front().id;
  };
  // 31 days old, that is 2,678,400 seconds. It is in the store but missing from the expected list,
  // which shows that get_kept filters by age.
  keep("Work/Ancient.md", sync::Origin::ShipReplaced, "past retention\n",
       now - std::uint64_t{31} * 24 * 3600);
  const auto replaced = keep("Work/Plan.md", sync::Origin::ShipReplaced, "older\n", now - 60);
  const auto deleted = keep("Work/Gone.md", sync::Origin::LocalDeleted, "gone\n", now - 30);
  const auto outside = keep("../Outside.md", sync::Origin::Merged, "x", now - 90);
  write_file(notes() / "Work" / "Plan.md", "current\n");

  // One row as the page gets it. The size counts the bytes of the text including the newline:
  // "gone\n" is 5, "older\n" is 6 and "x" is 1.
  const auto row = [](std::int64_t id, std::uint64_t time, const std::string& path,
                      const std::string& what, bool deleted, std::uint64_t size) {
    return json{{"id", id},     {"time", time},       {"path", path}, {"title", "T " + path},
                {"what", what}, {"deleted", deleted}, {"size", size}};
  };
  // The order comes from the times and not from the order of keeping: Plan.md was kept before
  // Gone.md, but it is 60 s old against 30 s and so stands second.
  EXPECT_EQ(
      ok("get_kept"),
      json::array({row(deleted, now - 30, "Work/Gone.md", "deleted here", true, 5),
                   row(replaced, now - 60, "Work/Plan.md", "replaced by the ship's text", false, 6),
                   row(outside, now - 90, "../Outside.md",
                       "an edit here, merged with the ship's text", false, 1)}));

  // A replaced text goes back into its file; what the file held is kept.
  const auto restored = ok("restore_kept", json{{"id", replaced}}.dump()).get<std::string>();
  EXPECT_TRUE(restored.starts_with("Restored Work/Plan.md to version " + std::to_string(replaced)))
      << restored;
  EXPECT_EQ(read_file(notes() / "Work" / "Plan.md"), "older\n");
  // A deleted note comes back as a file of its own.
  EXPECT_EQ(ok("restore_kept", json{{"id", deleted}}.dump()),
            "Restored T Work/Gone.md as Work/Gone.md; it syncs as a new note");
  EXPECT_EQ(read_file(notes() / "Work" / "Gone.md"), "gone\n");

  const json after = ok("get_kept");
  // Three rows from before plus one: restoring Plan.md first kept the "current" text it overwrote,
  // while Gone.md had no file to replace and added nothing. The new row carries the time of the
  // restore, so it comes first.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["what"], "replaced by a restore");
  EXPECT_EQ(after[0]["path"], "Work/Plan.md");
  const auto kept_now = store->version(after[0]["id"].get<std::int64_t>());
  EXPECT_EQ(store->text(kept_now.value_or(sync::Version{}).digest), "current\n");

  struct Case {
    std::int64_t id;
    std::string error;
  };
  // An id nobody has, and one that is listed but whose path leads out of the sync directory. Being
  // listed is not enough to be restored: the path is checked at the restore, and the last line
  // confirms that nothing was written next to the notes directory.
  for (const auto& c : {Case{999999, "No kept text has the id 999999"},
                        Case{outside, "../Outside.md has no place in the sync directory"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(refused("restore_kept", json{{"id", c.id}}.dump()), c.error);
  }
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "Outside.md"));
}

TEST_F(PageCommands, ActivityKeepsTheLastFiftyWithTheTimeEachHappened) {
  start(config());
  testing::ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> broadcast;  // the event payloads as the page gets them
  // The forwarder takes entries from the engine's queue, stamps them with the manual clock, and
  // both stores and broadcasts them. It is declared after the clock, mutex and list its body
  // refers to, so it is destroyed before them.
  runtime::Task forwarder([&](std::stop_token stop) {
    desktop::forward_activity(
        *app_,
        [&](const sync::ActivityEntry& entry) {
          std::lock_guard lock(mutex);
          broadcast.push_back(activity_json(entry));
        },
        stop, clock);
  });
  const auto received = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return broadcast.size() == n;
    });
  };
  const std::uint64_t t0 = testing::ManualClock::kStartWallSeconds;

  // Stamped when it happened: a later look answers the same time.
  ASSERT_TRUE(app_->engine.activity.send("first"));
  // The wait has to come before the clock moves: the time is stamped when the forwarder takes the
  // line, so advancing earlier could give "first" the time t0 + 90.
  ASSERT_TRUE(received(1));
  clock.advance(90s);
  ASSERT_TRUE(app_->engine.activity.send("second"));
  ASSERT_TRUE(received(2));
  clock.advance(600s);
  const json both =
      json::array({{{"time", t0}, {"line", "first"}}, {{"time", t0 + 90}, {"line", "second"}}});
  // Asked twice, 600 s after the last line, to show that the times are stored with the entries and
  // not worked out when the page asks.
  EXPECT_EQ(ok("get_activity"), both);
  EXPECT_EQ(ok("get_activity"), both);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(json::parse(broadcast[1]), both[1]);
  }

  std::vector<std::string> sent = {"first", "second"};
  for (int i = 3; i <= 60; ++i) {
    sent.push_back("line " + std::to_string(i));
    ASSERT_TRUE(app_->engine.activity.send(sent.back()));
  }
  ASSERT_TRUE(received(60));
  std::vector<std::string> kept;
  for (const auto& entry : ok("get_activity")) kept.push_back(entry["line"]);
  EXPECT_EQ(kept, std::vector<std::string>(sent.begin() + 10, sent.end()));

  // The queue is taken once; a second forwarder has nothing to do.
  desktop::forward_activity(*app_, [](const sync::ActivityEntry&) { FAIL(); }, {});
}

// The decision rests on where a path ends after links are followed, together with the name of a
// conflict file. Neither the spelling of the path nor the name alone is enough, so the table holds
// right names in wrong places and the reverse.
TEST_F(PageCommands, OpenPathOpensOnlyConflictFilesInside) {
  const stdfs::path work = notes() / "Work";
  write_file(work / "Plan.conflict.md", "mine\n");
  write_file(work / "Plan.md", "note\n");
  write_file(tmp_ / "Outside.conflict.md", "secret\n");
  // `up` leads from inside the notes directory to its parent's contents, so a path through it can
  // end outside or come back in. The link after it has a conflict file's name and place, but its
  // target lies outside.
  stdfs::create_directory_symlink(tmp_.path(), work / "up");
  stdfs::create_symlink(tmp_ / "Outside.conflict.md", work / "Link.conflict.md");
  start(config());

  // The handler passes on the resolved path, so the expectation is resolved too; every accepted
  // spelling must open this one path.
  const auto inside = stdfs::canonical(work / "Plan.conflict.md");
  struct Case {
    std::string path;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"Work/Plan.conflict.md", true},
      {inside.string(), true},
      {"Work/./up/Notes/Work/Plan.conflict.md", true},  // a way round that ends inside
      {"Work/Plan.md", false},
      {"Work/Missing.conflict.md", false},
      {"../Outside.conflict.md", false},
      {"Work/up/Outside.conflict.md", false},
      {"Work/Link.conflict.md", false},
      {(tmp_ / "Outside.conflict.md").string(), false},
      {"Work", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    opened_.clear();
    auto answer = handler_->call("open_path", json{{"path", c.path}}.dump());
    EXPECT_EQ(answer.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(opened_, std::vector<stdfs::path>{inside});
    } else {
      EXPECT_TRUE(opened_.empty());
      // Guards the error() call: if a path was wrongly accepted, there is no error to read, and
      // the expectation above has already recorded the failure.
      if (!answer) {
        EXPECT_EQ(answer.error(), "Not a conflict file: " + c.path);
      }
    }
  }
  EXPECT_EQ(ok("quit_app"), json(nullptr));
  EXPECT_EQ(quits_, 1);
}

TEST_F(PageCommands, OpenFolderAndStartAtLogin) {
  start(config());
  EXPECT_EQ(refused("open_folder"), "The sync directory does not exist yet: " + notes().string());
  stdfs::create_directories(notes());
  EXPECT_EQ(ok("open_folder"), json(nullptr));
  // Exactly one entry: the refused call before the directory existed opened nothing, and it did
  // not create the directory either.
  EXPECT_EQ(opened_, std::vector<stdfs::path>{notes()});

  EXPECT_EQ(ok("get_start_at_login"), false);
  EXPECT_EQ(ok("set_start_at_login", R"({"on":true})"), json(nullptr));
  EXPECT_EQ(ok("get_start_at_login"), true);
  // The newlines on both ends pin the whole Exec line. The program path has a space and must be in
  // quotes to stay one argument, while the plain arguments after it stay unquoted.
  EXPECT_NE(read_file(autostart_file())
                .find("\nExec=\"/opt/My Apps/tandrel-desktop\" --config " + config_file().string() +
                      "\n"),
            std::string::npos)
      << read_file(autostart_file());
  EXPECT_EQ(ok("set_start_at_login", R"({"on":false})"), json(nullptr));
  EXPECT_FALSE(stdfs::exists(autostart_file()));
  EXPECT_EQ(ok("get_start_at_login"), false);
  EXPECT_EQ(refused("set_start_at_login", "{}"),
            "invalid arguments for set_start_at_login: missing field `on`");

  // A file where the autostart directory should be: the reason reaches the page.
  stdfs::remove_all(autostart_file().parent_path());
  write_file(autostart_file().parent_path(), "not a directory\n");
  EXPECT_TRUE(refused("set_start_at_login", R"({"on":true})")
                  .starts_with("Cannot write " + autostart_file().string() + ": "));
}

TEST_F(PageCommands, StatusSaysSyncingWhileAConnectRuns) {
  start(config());
  // Declared outside the block because a future from std::async waits in its destructor. Inside,
  // it would be destroyed before `hold` and wait for a connect that needs the lock still held.
  std::future<json> connected;
  {
    // The connect waits for the engine; the status already says it is under way.
    std::unique_lock hold(app_->engine_lock);
    connected = std::async(std::launch::async, [&] { return ok("connect"); });
    // get_status has to answer without the engine lock, which this thread holds, and report a
    // connect that has not got any further than waiting for it.
    EXPECT_TRUE(eventually([&] { return ok("get_status")["syncing"] == true; }));
  }
  EXPECT_EQ(connected.get(), json(nullptr));
  EXPECT_EQ(ok("get_status")["syncing"], false);
}

// The watcher looks at the status once at the start and again when the board has news. The manual
// clock makes the second look come when the test says so, without real waiting.
TEST_F(PageCommands, TheTrayLooksAgainOnTheBoardsNews) {
  start(config());
  testing::ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> shown;
  std::vector<std::string> told;
  const auto seen = [&](const std::vector<std::string>& list, std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return list.size() >= n;
    });
  };
  runtime::Task watcher([&](std::stop_token stop) {
    desktop::watch_status(*app_,
                          {.show =
                               [&](const desktop::Glance& glance) {
                                 std::lock_guard lock(mutex);
                                 shown.push_back(glance.tooltip);
                               },
                           .notify =
                               [&](const desktop::Notice& notice) {
                                 std::lock_guard lock(mutex);
                                 told.push_back(notice.title);
                               }},
                          std::move(stop), clock);
  });
  ASSERT_TRUE(seen(shown, 1));
  // The clock may only be advanced once the watcher is waiting on it; otherwise the step could
  // pass before the wait begins and the second look would not come due.
  ASSERT_TRUE(clock.await_waiters(1));
  // A conflict copy appears and an activity line says something happened:
  // the next look comes a second later, well before the 10 s without news.
  write_file(notes() / "Work" / "Plan.conflict.md", "mine\n");
  // The file is written first and the count marked stale second, so the recount that follows finds
  // the new conflict.
  app_->board.mark_conflicts_stale();
  clock.advance(desktop::kTrayCalm);
  ASSERT_TRUE(seen(told, 1));
  // Held while both lists are compared, so the watcher cannot add to them meanwhile. As the last
  // local it is released first, before the watcher is destroyed.
  std::lock_guard lock(mutex);
  EXPECT_EQ(shown, (std::vector<std::string>{"Tandrel: not connected",
                                             "Tandrel: needs you — 1 conflict; not connected"}));
  EXPECT_EQ(told, std::vector<std::string>{"A new conflict"});
}

// Runs the connect at program start against each place the code may come from. `tries` and
// `warning` are separate because a keyring can fail before there is a code to try: a refused code
// gives both log lines, a locked keyring only the warning.
TEST_F(PageCommands, AutoConnect) {
  using Mode = FakeKeyring::Mode;
  struct Case {
    std::string name;
    settings::AppConfig config;
    std::optional<Mode> keyring;  // holding the ship's code, unless `empty_keyring`
    bool tries;                   // "Auto-connecting with saved credentials"
    bool connects;
    std::string warning;  // how the one warning starts, when there is one
    bool empty_keyring = false;
    std::string shown = {};  // how the page's text starts, when not as the warning's cause
  };
  settings::AppConfig no_code = config();
  no_code.access_code.clear();
  settings::AppConfig not_on_launch = config();
  not_on_launch.sync_on_launch = false;
  settings::AppConfig bad_code = config();
  bad_code.access_code = "wrong";
  const std::string locked =
      "Auto-connect failed: The desktop keyring is locked: unlock it to use the access code kept "
      "there";
  // The case with the file's code beside a locked keyring connects only if the keyring is left
  // alone, which the lookup count below confirms. A keyring that holds nothing is no failure:
  // there is no warning and no attempt, just as with no keyring.
  const std::vector<Case> cases = {
      {"no access code", no_code, std::nullopt, false, false, ""},
      {"not on launch", not_on_launch, Mode::Working, false, false, ""},
      {"nothing selected", config(), std::nullopt, true, true, ""},
      {"selected", config({"~zod/diary"}), std::nullopt, true, true, ""},
      {"refused", bad_code, std::nullopt, true, false, "Auto-connect failed: Urbit error: ", false,
       "The ship refused the access code. "},
      {"the code in the keyring", no_code, Mode::Working, true, true, ""},
      {"the file's code before the keyring's", config(), Mode::LockedItem, true, true, ""},
      {"a keyring holding none", no_code, Mode::Working, false, false, "", true},
      {"a locked keyring", no_code, Mode::LockedItem, false, false, locked},
      {"a failing keyring", no_code, Mode::Locked, false, false,
       "Auto-connect failed: The desktop keyring failed: the collection is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notes and config are removed before each case, so the existence checks at the end concern
    // this case alone.
    stdfs::remove_all(notes());
    stdfs::remove_all(config_file());
    std::shared_ptr<FakeKeyring> keyring;
    if (c.keyring) keyring = std::make_shared<FakeKeyring>(*c.keyring);
    if (keyring && !c.empty_keyring) keyring->held[ship_->url()] = ship_->code();
    start(c.config, keyring);
    testing::LogCapture log("tandrel::app");
    desktop::auto_connect(*app_);
    const json status = ok("get_status");
    EXPECT_EQ(status["connected"], c.connects);
    EXPECT_EQ(log.has("info Auto-connecting with saved credentials"), c.tries);
    // At most two lines: a refused code gives 1 + 1 = 2, a locked keyring 0 + 1 = 1, and a start
    // with nothing to do gives 0. ASSERT, because back() below needs at least one line.
    const std::size_t lines = (c.tries ? 1 : 0) + (c.warning.empty() ? 0 : 1);
    ASSERT_EQ(log.lines().size(), lines);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.lines().back().starts_with("warning " + c.warning)) << log.lines().back();
      // The page tells it where Connect is, without the prefix the log has
      // (and an engine's error in a person's words).
      const std::string page = status["connect_error"].get<std::string>();
      if (c.shown.empty()) {
        // The log's prefix is put back in front of the page's text, so one expected string checks
        // both. The refused code goes the other way, as its log line has the engine's error and
        // the page has different words.
        EXPECT_TRUE(("Auto-connect failed: " + page).starts_with(c.warning)) << status;
      } else {
        EXPECT_TRUE(page.starts_with(c.shown)) << status;
      }
    } else {
      EXPECT_TRUE(status["connect_error"].is_null()) << status;
    }
    // The keyring is asked once at most, and only when the file holds no code.
    if (keyring) {
      // Example: with an empty keyring and sync on launch there is still one lookup, since only
      // asking shows that it holds none; with sync on launch off there is no lookup at all.
      const bool asked = c.config.sync_on_launch && c.config.access_code.empty();
      EXPECT_EQ(keyring->lookups, asked ? 1 : 0);
    }
    // A locked keyring holding the code still says where it is kept.
    if ((c.connects || c.keyring == Mode::LockedItem) && keyring && c.config.access_code.empty()) {
      EXPECT_EQ(ok("get_config")["access_code_kept"], "keyring");
    }
    EXPECT_EQ(ok("get_config")["access_code"], "");
    // The selection is saved again only when there is one to sync.
    EXPECT_EQ(stdfs::exists(config_file()), !c.config.selected_notebooks.empty());
    if (!c.config.selected_notebooks.empty()) {
      EXPECT_EQ(read_file(notes() / "Diary" / "Monday.md"), "m\n");
    }
    // Ends this case's engine here. Assigning in start() alone would build the next state while
    // the old one still lived, and the next round would remove the notes directory under it.
    app_.reset();
  }
}

// An empty code field means "use the one you have". The code is looked up for the URL in the form:
// the one held in the settings counts only if it belongs to that ship, and otherwise the keyring
// is asked.
TEST_F(PageCommands, ConnectWithTheCodeFieldLeftEmptyUsesTheKeptCode) {
  using Mode = FakeKeyring::Mode;
  const auto form = [&](const std::string& url) {
    return json{{"ship_url", url}, {"access_code", ""}, {"sync_dir", notes().string()}}.dump();
  };
  settings::AppConfig no_code = config();
  no_code.access_code.clear();
  struct Case {
    std::string name;
    settings::AppConfig config;
    std::optional<Mode> keyring;  // holding the ship's code
    std::string args;
    std::string error;  // empty: it connects
  };
  // In the fourth case the settings hold a code for another address. Connecting succeeds only if
  // that code is passed over and the keyring's entry for the form's URL is used, so a code does
  // not go to a ship it was not saved for.
  const std::vector<Case> cases = {
      {"the code held for the ship, no form", config(), std::nullopt, "{}", ""},
      {"the code held for the ship", config(), std::nullopt, form(ship_->url()), ""},
      {"the keyring's code", no_code, Mode::Working, form(ship_->url()), ""},
      {"the keyring's code for another ship than the one held",
       {"http://127.0.0.1:1", "code-of-another", notes().string(), {}, true},
       Mode::Working,
       form(ship_->url()),
       ""},
      {"none kept", no_code, std::nullopt, form(ship_->url()),
       "No access code is saved for the ship at " + ship_->url()},
      {"a locked keyring", no_code, Mode::LockedItem, "{}",
       "The desktop keyring is locked: unlock it to use the access code kept there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(notes());
    stdfs::remove_all(config_file());
    std::shared_ptr<FakeKeyring> keyring;
    if (c.keyring) keyring = std::make_shared<FakeKeyring>(*c.keyring);
    if (keyring) keyring->held[ship_->url()] = ship_->code();
    start(c.config, keyring);
    if (c.error.empty()) {
      EXPECT_EQ(ok("connect", c.args), json(nullptr));
      EXPECT_EQ(ok("get_status")["connected"], true);
      EXPECT_TRUE(ok("get_status")["connect_error"].is_null());
    } else {
      // Nothing is sent to the ship without a code: the reason is the keyring's.
      EXPECT_EQ(refused("connect", c.args), c.error);
      // The refusal is also kept in the status, in the same words, so the page can still show it
      // later; after a successful connect the field is null. The settings stay as they were.
      EXPECT_EQ(ok("get_status")["connect_error"], c.error);
      EXPECT_EQ(app::to_config(app_->engine.settings), c.config);
    }
    EXPECT_EQ(ok("get_config")["access_code"], "");
    app_.reset();
  }
}

// What the page is answered is valid JSON text whatever files and the ship
// put in it, and a command that fails unexpectedly is answered, not thrown.
TEST(PageAnswers, BrokenTextsAndFailuresStillAnswerThePage) {
  TempDir tmp;
  // The byte E9 alone is not UTF-8, but a path on Linux may hold any bytes except zero and the
  // separator, so a directory with such a name has to be expected.
  settings::AppConfig config{"http://localhost:1", "", (tmp.path() / "Caf\xe9").string(), {}, true};
  app::AppState app(config, tmp.path() / "config.json");
  // Two kinds of damage: E9 followed by a plain dot, and E2 80, a three-byte character cut off
  // after two. Each becomes one replacement character, EF BF BD, and the dot after the first is
  // kept.
  app.activity->append({.time = 5, .line = "Updated caf\xe9.md: the ship said \xe2\x80"});
  // The hook throws so that the handler has to turn an exception into an answer. Its text has a
  // bad byte and a newline, which are expected back written out as escapes, on one line.
  CommandHandler handler(app, DesktopHooks{.quit = [] { throw std::runtime_error("gone\xff\n"); }});

  struct Case {
    std::string name;
    std::string args;
    bool ok;
    std::string answer;  // the result's JSON text, or the failure's text
  };
  const std::vector<Case> cases = {
      {"get_activity", "{}", true,
       "[{\"time\":5,\"line\":\"Updated caf\xef\xbf\xbd.md: the ship said \xef\xbf\xbd\"}]"},
      {"quit_app", "{}", false, "quit_app failed: gone\\xff\\n"},
      {"get_config", "\xff", false,
       "invalid arguments for get_config: [json.exception.parse_error.101] parse error at line "
       "1, column 1: syntax error while parsing value - invalid literal; last read: '\xff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = handler.call(c.name, c.args);
    // Stops at the wrong kind of reply, because the next line reads either the value or the error
    // and has to pick the one that is there.
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? *reply : reply.error());
    EXPECT_EQ(reply ? *reply : reply.error(), c.answer);
  }
  // The event pushed to the page and the row in get_activity must read the same: this is the
  // object from the first case without the brackets around it.
  EXPECT_EQ(activity_json(app.activity->entries().front()),
            "{\"time\":5,\"line\":\"Updated caf\xef\xbf\xbd.md: the ship said \xef\xbf\xbd\"}");
  const auto status = handler.call("get_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_TRUE(text::utf8::is_valid(*status));
  const auto settings = handler.call("get_config", "{}");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->find("Caf\xef\xbf\xbd"), std::string::npos) << *settings;
}

}  // namespace
}  // namespace tandrel::page
