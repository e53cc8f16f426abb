// The engine's connection operations against the simulated ship in process,
// with a real sync directory: connect, select, live sync, disconnect.
#include "sync/engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <thread>

#include "support/bounded_wait.hpp"
#include "support/faulty_disk.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/engine/connection.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// Checks how an engine gains, keeps and gives up a sync. A fixture seeds a devship ship from this
// JSON and hands out settings that point at it and at a temporary Notes directory. A test builds a
// SyncEngine from these, drives it with connect, select_notebooks, list_notebooks and disconnect,
// and looks at the results, the engine's fields, the log, the files and the ship's notes. Several
// tests connect and disconnect a first engine to leave files and state for a second one, which
// works because disconnect gives the directory lock back.
constexpr std::string_view kSeed = R"({"notebooks": [
  {"flagName": "work", "title": "Work",
   "notes": [{"title": "Plan", "bodyMd": "alpha\n"}],
   "folders": [{"name": "Projects", "notes": [{"title": "Draft", "bodyMd": "d\n"}]}]},
  {"flagName": "diary", "title": "Diary", "notes": [{"title": "Monday", "bodyMd": "m\n"}]}]})";

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    write_file(tmp_ / "seed.json", kSeed);
    devship::Options options;
    options.seed_file = (tmp_ / "seed.json").string();
    ship_ = std::make_unique<devship::Ship>(options);
  }

  // Url and code are read from the running ship at the time of the call. By default work is
  // selected and diary is not; settings({}) gives an empty selection.
  EngineSettings settings(std::vector<std::string> selected = {"~zod/work"}) const {
    return {.ship_url = ship_->url(),
            .access_code = ship_->code(),
            .sync_dir = (tmp_ / "Notes").string(),
            .selected_notebooks = std::move(selected)};
  }

  // Short waits keep the tests fast; a test that writes a file in two steps has to widen the
  // settle window again.
  static EngineOptions quick() {
    EngineOptions options;
    options.loop.aggregator.settle_window = 100ms;
    options.answer_timeout = 3s;
    return options;
  }

  // Drains the activity queue as the page's forwarder would.
  std::vector<std::string> drain(SyncEngine& engine) {
    std::vector<std::string> lines;
    while (auto line = engine.activity_receiver->try_receive()) lines.push_back(*line);
    return lines;
  }

  stdfs::path notes() const { return tmp_ / "Notes"; }

  testing::TempDir tmp_;
  // Declared after tmp_, so the ship is destroyed first, while the directory with its seed file
  // still exists.
  std::unique_ptr<devship::Ship> ship_;
};

TEST_F(EngineTest, RefusedConnectionsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(EngineSettings&, devship::Ship&)> setup;
    EngineError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"empty url", [](EngineSettings& s, devship::Ship&) { s.ship_url.clear(); },
       EngineError::Kind::Config, "Config error: Ship URL is required"},
      {"wrong code", [](EngineSettings& s, devship::Ship&) { s.access_code = "wrong"; },
       EngineError::Kind::Ship, ""},
      {"no ship name",
       [](EngineSettings&, devship::Ship& ship) {
         // The access code is still right here and the name lookup alone fails, which connect
         // reports as a Config error and not a Ship one.
         ship.override_response("GET", "/~/name", 404, "text/plain", "not found");
       },
       EngineError::Kind::Config, "Config error: Failed to get ship name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    c.setup(s, *ship_);
    // Every room of the engine that logs: a start refused at once says nothing in any.
    testing::LogCapture log(std::vector<std::string>{
        "tandrel::sync::engine", "tandrel::sync::loop", "tandrel::sync::catch_up",
        "tandrel::sync::inbound", "tandrel::sync::write", "tandrel::sync::outbound",
        "tandrel::sync::store"});
    SyncEngine engine(s, quick());
    auto result = connect(engine);
    ship_->clear_overrides();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().display(), c.display);
    }
    EXPECT_FALSE(engine.connected);
    EXPECT_FALSE(engine.client);
    EXPECT_FALSE(engine.sync_task.valid());
    // The empty URL is refused before the ship is asked, so silence is required there; the other
    // cases fail on the ship's answer.
    if (c.name == "empty url") {
      EXPECT_TRUE(log.lines().empty());
    }
  }
  EXPECT_FALSE(stdfs::exists(notes() / "Work"));
}

// A door given in the options is the one every look below the directory
// goes through, the state file's and the catch-up's included, not only the
// live loop's.
TEST_F(EngineTest, TheDiskIsTouchedThroughTheDoorTheEngineWasGiven) {
  {
    // A first run leaves a valid state file and the notes on disk for the second engine to start
    // from.
    SyncEngine first(settings(), quick());
    ASSERT_TRUE(connect(first));
    disconnect(first);
  }
  const auto draft = notes() / "Work" / "Projects" / "Draft.md";
  const auto stale = notes() / "Work" / ".tandrel-tmp-left";
  stdfs::remove(draft);       // written again by the catch-up
  write_file(stale, "half");  // left by a run that was killed
  testing::FaultyDisk door;
  // The state file itself is intact and a read through the door alone fails, so the warning looked
  // for below proves which way the engine read it.
  door.fail(testing::FaultyDisk::Op::Read, notes() / ".tandrel" / "state.json", EIO);
  bool stale_removed = false;
  door.before(testing::FaultyDisk::Op::RemoveFile, stale, [&] { stale_removed = true; });
  int draft_placed = 0;
  // Counts the four operations that could put a file in place, so the test does not depend on
  // which one the writer uses.
  for (auto op : {testing::FaultyDisk::Op::WriteNew, testing::FaultyDisk::Op::Rename,
                  testing::FaultyDisk::Op::RenameNoReplace, testing::FaultyDisk::Op::Exchange}) {
    door.before(op, draft, [&] { ++draft_placed; });
  }
  auto options = quick();
  // The engine gets a plain pointer, so door has to outlive it; being declared earlier, it is
  // destroyed later.
  options.loop.disk = &door;
  testing::LogCapture log("tandrel::sync::engine");
  SyncEngine engine(settings(), options);
  ASSERT_TRUE(connect(engine));
  disconnect(engine);

  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("warning State file ") && l.ends_with("starting from a fresh state");
  })) << "the state file was not read through the door";
  EXPECT_TRUE(stale_removed);
  EXPECT_EQ(draft_placed, 1);
  EXPECT_EQ(read_file(draft), "d\n");
}

TEST_F(EngineTest, NothingSelectedThenSelectStartsLiveSync) {
  testing::LogCapture log("tandrel::sync::engine");
  std::vector<EngineSettings> saved;
  auto options = quick();
  // Collects what the engine asks to have saved: one entry is expected per select_notebooks call,
  // and connect adds none.
  options.save_settings = [&](const EngineSettings& s) { saved.push_back(s); };
  SyncEngine engine(settings({}), options);

  ASSERT_TRUE(connect(engine));
  EXPECT_TRUE(engine.connected);
  // Connected without a sync task is a valid state: the ship can be asked, but nothing is synced
  // yet.
  EXPECT_FALSE(engine.sync_task.valid());
  EXPECT_TRUE(log.has("info No notebooks selected, skipping sync"));
  EXPECT_TRUE(log.has("debug Selected notebooks: []"));

  ASSERT_TRUE(select_notebooks(engine, {"~zod/work"}));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].selected_notebooks, std::vector<std::string>{"~zod/work"});
  EXPECT_TRUE(engine.sync_task.valid());
  // Read without polling: the first catch-up has finished by the time select_notebooks returns.
  EXPECT_EQ(read_file(notes() / "Work" / "Plan.md"), "alpha\n");
  EXPECT_EQ(read_file(notes() / "Work" / "Projects" / "Draft.md"), "d\n");
  {
    // The sync task is running and may write the state, so it is read under the shared lock, in a
    // block that lets the lock go before the next call.
    std::shared_lock read(engine.state->lock);
    EXPECT_TRUE(engine.state->state.last_sync.has_value());
  }

  // While live sync runs a new selection is only stored.
  ASSERT_TRUE(select_notebooks(engine, {"~zod/work", "~zod/diary"}));
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_FALSE(stdfs::exists(notes() / "Diary"));
  disconnect(engine);
}

TEST_F(EngineTest, LiveSyncBothWaysThenDisconnectTwice) {
  SyncEngine engine(settings(), quick());
  ASSERT_TRUE(connect(engine));
  ASSERT_TRUE(engine.sync_task.valid());

  // Another user's change arrives on disk.
  devship::OtherUser other(ship_->url(), ship_->code());
  nlohmann::json plan;
  // The poke needs the note's ids and its present revision, so they are looked up on the ship
  // instead of being assumed.
  for (const auto& n : ship_->notes_json("~zod/work")) {
    if (n["title"] == "Plan") plan = n;
  }
  ASSERT_TRUE(other.poke({{"_flag", "~zod/work"},
                          {"update-note",
                           {{"noteId", plan["id"]},
                            {"notebookId", plan["notebookId"]},
                            {"bodyMd", "beta\n"},
                            {"expectedRevision", plan["revision"]}}}}));
  EXPECT_TRUE(eventually([&] { return read_file(notes() / "Work" / "Plan.md") == "beta\n"; }));

  // A local save reaches the ship.
  write_file(notes() / "Work" / "Plan.md", "gamma\n");
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : ship_->notes_json("~zod/work")) {
      if (n["title"] == "Plan") return n["bodyMd"] == "gamma\n";
    }
    return false;
  }));
  const auto lines = drain(engine);
  EXPECT_NE(std::ranges::find(lines, "Sync started"), lines.end());

  disconnect(engine);
  EXPECT_FALSE(engine.connected);
  EXPECT_FALSE(engine.sync_task.valid());
  EXPECT_EQ(list_notebooks(engine).error().display(), "Not connected");
  testing::LogCapture log("tandrel::sync::engine");
  disconnect(engine);
  EXPECT_TRUE(log.has("info Disconnected"));
}

TEST_F(EngineTest, AFileBeingWrittenAsLiveSyncStartsIsSentOnceWhole) {
  {
    SyncEngine first(settings(), quick());
    ASSERT_TRUE(connect(first));
    disconnect(first);
  }
  // An editor's save under way as the program starts: the first half is on
  // disk when the records are compared with it, the rest lands just after.
  const auto plan = notes() / "Work" / "Plan.md";
  write_file(plan, "first half");
  auto options = quick();
  options.loop.aggregator.settle_window = 2s;  // room for the rest on a loaded machine
  SyncEngine engine(settings(), options);
  // Counted before connect, so a push of the half text during the catch-up would show too: the
  // total would then be pokes + 2 instead of pokes + 1.
  const auto pokes = ship_->pokes_handled();
  ASSERT_TRUE(connect(engine));
  // Has to land within the settle window, so that the two texts go out as one push.
  write_file(plan, "first half, then the rest\n");

  const auto ship_plan = [&] {
    for (const auto& n : ship_->notes_json("~zod/work")) {
      if (n["title"] == "Plan") return n["bodyMd"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return ship_plan() == "first half, then the rest\n"; }));
  EXPECT_EQ(ship_->pokes_handled(), pokes + 1) << "the half-written text was sent";
  disconnect(engine);
}

TEST_F(EngineTest, StateOfAnotherShipIsTakenOver) {
  {
    SyncEngine first(settings(), quick());
    ASSERT_TRUE(connect(first));
    disconnect(first);
  }
  auto text = read_file(notes() / ".tandrel" / "state.json");
  // The quotes are part of the search, so the bare ship name is found and a key such as
  // "~zod/work" is passed over. The 6 below is its length with both quotes.
  const auto at = text.find("\"~zod\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "\"~bus\"");
  write_file(notes() / ".tandrel" / "state.json", text);

  SyncEngine engine(settings(), quick());
  ASSERT_TRUE(connect(engine));
  {
    std::shared_lock read(engine.state->lock);
    // The connected ship's name wins over the ~bus in the file, and the selected notebook is on
    // record under it.
    EXPECT_EQ(engine.state->state.ship, "~zod");
    EXPECT_TRUE(engine.state->state.notebooks.contains("~zod/work"));
  }
  disconnect(engine);
}

TEST_F(EngineTest, OneSyncPerDirectory) {
  SyncEngine first(settings(), quick());
  ASSERT_TRUE(connect(first));

  // Another holder of the directory (a second process holds its own lock
  // the same way) is refused and left alone.
  SyncEngine second(settings(), quick());
  auto refused = connect(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "IO error: Another Tandrel is already syncing " + notes().string());
  EXPECT_FALSE(second.connected);

  // The same engine connecting again replaces its own tasks.
  ASSERT_TRUE(connect(first));
  EXPECT_TRUE(first.sync_task.valid());
  disconnect(first);
  // The engine object still exists here, so it is disconnect, not the destructor, that frees the
  // lock.
  EXPECT_TRUE(DirLock::acquire(notes()).has_value());
}

TEST_F(EngineTest, ListsTheShipsNotebooks) {
  SyncEngine engine(settings({}), quick());
  EXPECT_EQ(list_notebooks(engine).error().display(), "Not connected");
  ASSERT_TRUE(connect(engine));
  const auto listed = list_notebooks(engine);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Listed in seed order, not by flag, which would put diary ahead of work.
  EXPECT_EQ((*listed)[0], (NotebookInfo{"~zod/work", "Work", "~zod"}));
  EXPECT_EQ((*listed)[1], (NotebookInfo{"~zod/diary", "Diary", "~zod"}));
  disconnect(engine);
}

}  // namespace
}  // namespace tandrel::sync
