// The sync loop's logic as a step object: hints coalesce per path, refused
// pushes come back after their back-off, ship messages produce the right log
// and activity lines. A manual clock and a scripted ship door; no threads.
#include "sync/loop/sync_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "runtime/task.hpp"
#include "support/faulty_disk.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_door.hpp"
#include "support/temp_dir.hpp"
#include "sync/catch_up/catch_up.hpp"
#include "sync/core/content.hpp"
#include "sync/deletions/held_file.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/loop/selection.hpp"
#include "sync/ship/actions.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::write_file;

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    NotebookSync nb{.notebookId = 1, .title = "Work", .localDir = "Work"};
    nb.folders[10] = {10, "/", std::nullopt, ""};
    nb.notes.put({20, "Plan", 10, 3, content_hash("alpha"), "Work/Plan.md", 0});
    state_->state = SyncState::fresh("~zod");
    state_->state.notebooks["~zod/work"] = nb;
    write_file(plan(), "alpha");
    loop_ = make_loop(LoopOptions{});
  }

  std::unique_ptr<SyncLoop> make_loop(LoopOptions options) {
    auto [tx, rx] = runtime::make_queue<std::string>(256);
    activity_rx_ = std::move(rx);
    options.aggregator.settle_window = 300ms;
    options.backoff = Backoff{1s, 8s};
    return std::make_unique<SyncLoop>(tmp_.path(), state_, door_, std::move(tx), options);
  }
  // The revision of Plan in the saved state file; 0 when there is no file.
  std::uint64_t saved_revision() const {
    if (!std::filesystem::exists(state_file(tmp_.path()))) return 0;
    return SyncState::load(tmp_.path()).value().notebooks.at("~zod/work").notes.at(20).revision;
  }

  std::filesystem::path plan() const { return tmp_.path() / "Work" / "Plan.md"; }
  runtime::SteadyTime at(std::chrono::milliseconds t) const {
    return testing::ManualClock::kStart + t;
  }
  std::vector<std::string> activity() {
    std::vector<std::string> lines;
    while (auto line = activity_rx_.try_receive()) lines.push_back(std::move(*line));
    return lines;
  }
  // Runs the loop's timers until none is left; the names of the pokes sent.
  std::vector<std::string> run_until_quiet() {
    for (int turn = 0; turn < 10; ++turn) {
      const auto next = loop_->next_deadline();
      if (!next) break;
      loop_->on_deadline(*next);
    }
    EXPECT_FALSE(loop_->next_deadline());
    std::vector<std::string> sent;
    for (const auto& poke : door_.pokes) sent.push_back(actions::name_of(poke));
    return sent;
  }
  NoteSync record() { return state_->state.notebooks.at("~zod/work").notes.at(20); }
  // Drops the records a case added (notes the loop made).
  void forget_all_but_plan() {
    auto& notes = state_->state.notebooks.at("~zod/work").notes;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, r] : notes) ids.push_back(id);
    for (const auto id : ids) {
      if (id != 20) notes.erase(id);
    }
  }
  // Twenty more notes N0..N19 (ids 100..119, "text 0".."text 19"), the
  // same on both sides; the ship's list holds Plan too.
  std::filesystem::path numbered(int i) const {
    return tmp_.path() / "Work" / fmt::format("N{}.md", i);
  }
  void add_twenty_notes() {
    auto& nb = state_->state.notebooks.at("~zod/work");
    door_.note_list = {std::get<urbit::event::NoteUpdated>(updated(1, "alpha", 3)).note};
    for (int i = 0; i < 20; ++i) {
      const std::string text = fmt::format("text {}", i);
      const std::uint64_t id = 100 + static_cast<std::uint64_t>(i);
      nb.notes.put(
          {id, fmt::format("N{}", i), 10, 1, content_hash(text), fmt::format("Work/N{}.md", i), 0});
      write_file(numbered(i), text);
      door_.note_list.push_back({.id = id,
                                 .notebookId = 1,
                                 .folderId = 10,
                                 .title = fmt::format("N{}", i),
                                 .bodyMd = text,
                                 .revision = 1});
    }
  }
  static urbit::SseMessage event(urbit::Event e) {
    return urbit::message::AgentResponse{urbit::Update{std::move(e)}};
  }
  static urbit::Event updated(std::uint64_t notebook, std::string body, std::uint64_t revision) {
    urbit::Note n{.id = 20,
                  .notebookId = notebook,
                  .folderId = 10,
                  .title = "Plan",
                  .bodyMd = std::move(body),
                  .revision = revision};
    return urbit::event::NoteUpdated{20, notebook, revision, n, "~nec"};
  }

  testing::TempDir tmp_;
  std::optional<DirLock> lock_ = DirLock::acquire(tmp_.path()).value();  // the directory's marker
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
  testing::ScriptedDoor door_ = [] {
    testing::ScriptedDoor door;
    // The notebook's root folder, as the fixture records it.
    door.folder_list = {{.id = 10, .notebookId = 1, .name = "/"}};
    return door;
  }();
  testing::FaultyDisk disk_;  // for loops given it: outlives them
  runtime::Receiver<std::string> activity_rx_;
  std::unique_ptr<SyncLoop> loop_;
};

TEST_F(LoopTest, HintsForOnePathCoalesceAndALaterSaveIsNeverDropped) {
  write_file(plan(), "beta");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  loop_->on_fs(fs::Modified{plan()}, at(100ms));
  EXPECT_EQ(loop_->next_deadline(), at(400ms));
  loop_->on_deadline(at(399ms));
  EXPECT_TRUE(door_.pokes.empty());
  loop_->on_deadline(at(400ms));
  ASSERT_EQ(door_.pokes.size(), 1u);
  EXPECT_EQ(door_.pokes[0]["update-note"]["bodyMd"], "beta");
  EXPECT_EQ(door_.pokes[0]["update-note"]["expectedRevision"], 3);
  EXPECT_EQ(record().revision, 4u);  // the agent took it at revision 3

  // A second save one second after the first reaches the ship too.
  write_file(plan(), "gamma");
  loop_->on_fs(fs::Modified{plan()}, at(1000ms));
  loop_->on_deadline(*loop_->next_deadline());
  ASSERT_EQ(door_.pokes.size(), 2u);
  EXPECT_EQ(door_.pokes[1]["update-note"]["bodyMd"], "gamma");
  EXPECT_EQ(door_.pokes[1]["update-note"]["expectedRevision"], 4);
  EXPECT_EQ(activity(),
            (std::vector<std::string>{"\u2191 Updated Plan.md", "\u2191 Updated Plan.md"}));
  EXPECT_FALSE(loop_->next_deadline());
}

TEST_F(LoopTest, ARefusedChangeStaysPendingAndIsRetriedWithBackoff) {
  door_.refusals = {"busy", "busy"};
  write_file(plan(), "beta");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  loop_->on_deadline(at(300ms));
  EXPECT_EQ(activity(), (std::vector<std::string>{"Error: The ship refused the change: busy",
                                                  "Retrying in 1 s: the ship refused it: busy"}));
  EXPECT_EQ(loop_->pending(), 1u);
  EXPECT_EQ(record().contentHash, content_hash("alpha"));  // not advanced
  EXPECT_EQ(loop_->next_deadline(), at(1300ms));
  loop_->on_deadline(at(1300ms));  // refused again: the wait doubles
  EXPECT_EQ(loop_->next_deadline(), at(3300ms));
  loop_->on_deadline(at(3300ms));
  EXPECT_EQ(door_.pokes.size(), 3u);
  EXPECT_EQ(loop_->pending(), 0u);
  EXPECT_EQ(record().contentHash, content_hash("beta"));
  EXPECT_EQ(activity().back(), "\u2191 Updated Plan.md");
}

// The note changed on the ship while the local edit waited: the refusal of
// the stale update brings the ship's text down first, the local text kept
// beside it and sent as a note of its own. Nothing is retried for ever.
TEST_F(LoopTest, AStaleUpdateBringsTheShipsTextDownAndKeepsTheLocalOne) {
  door_.refusals = {"stale revision for note 20: expected 3, current 5"};
  door_.note_list = {std::get<urbit::event::NoteUpdated>(updated(1, "theirs", 5)).note};
  write_file(plan(), "mine");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  EXPECT_EQ(run_until_quiet(), (std::vector<std::string>{"update-note", "create-note"}));
  EXPECT_EQ(testing::read_file(plan()), "theirs");
  EXPECT_EQ(testing::read_file(tmp_.path() / "Work" / "Plan.conflict.md"), "mine");
  EXPECT_EQ(record().revision, 5u);
  EXPECT_EQ(loop_->pending(), 0u);
}

// The ship went back in time (an older backup): the refused update does not
// bring its older text over the newer one here; the text here goes out on
// top of the ship's revision, and the ship's older one is kept beside it.
TEST_F(LoopTest, AShipThatWentBackTakesTheTextHereAgain) {
  door_.refusals = {"stale revision for note 20: expected 3, current 2"};
  door_.note_list = {std::get<urbit::event::NoteUpdated>(updated(1, "older", 2)).note};
  write_file(plan(), "mine");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  EXPECT_EQ(run_until_quiet(),
            (std::vector<std::string>{"update-note", "create-note", "update-note"}));
  EXPECT_EQ(door_.pokes[2]["update-note"]["bodyMd"], "mine");
  EXPECT_EQ(door_.pokes[2]["update-note"]["expectedRevision"], 2);
  EXPECT_EQ(testing::read_file(plan()), "mine");
  EXPECT_EQ(testing::read_file(tmp_.path() / "Work" / "Plan.conflict.md"), "older");
  EXPECT_EQ(record().contentHash, content_hash("mine"));
  const auto lines = activity();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("The ship's notebook went back in time: ~zod/work");
  }));
}

// Another member's edit crossing a local delete on its way: the ship deletes
// their newer text with the note, so it is kept here as a new note.
TEST_F(LoopTest, ANewerTextDeletedWithTheNoteIsKeptAsANewNote) {
  door_.note_list = {std::get<urbit::event::NoteUpdated>(updated(1, "alpha", 3)).note};
  std::filesystem::remove(plan());
  loop_->on_fs(fs::Deleted{plan()}, at(0ms));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{"delete-note"});
  activity();
  // Our own text coming back late is no news; the newer one is.
  loop_->on_ship(event(updated(1, "alpha", 3)), at(1s));
  EXPECT_FALSE(std::filesystem::exists(plan()));
  loop_->on_ship(event(updated(1, "theirs", 4)), at(1s));
  EXPECT_EQ(testing::read_file(plan()), "theirs");
  EXPECT_EQ(run_until_quiet(), (std::vector<std::string>{"delete-note", "create-note"}));
  EXPECT_EQ(door_.pokes[1]["create-note"]["bodyMd"], "theirs");
  EXPECT_EQ(activity().front(),
            "\u2193 Kept Plan: it changed on the ship while its deletion here was on its way, so "
            "it is a note again");
}

// A ship change the disk would not take (here: no space) is not dropped: it
// is written once the disk takes it, and the local edit made meanwhile
// waits for it instead of going out with a revision the ship moved past.
TEST_F(LoopTest, AShipChangeTheDiskRefusedIsWrittenLaterAndTheLocalEditWaitsForIt) {
  for (int i = 0; i < 3; ++i)
    disk_.fail(testing::FaultyDisk::Op::CreateDirectories, plan().parent_path(), ENOSPC);
  auto status = std::make_shared<LinkStatus>();
  status->set(LinkState::Live);
  loop_ = make_loop(LoopOptions{.disk = &disk_, .status = status});

  loop_->on_ship(event(updated(1, "theirs", 4)), at(0ms));
  EXPECT_EQ(testing::read_file(plan()), "alpha");
  EXPECT_EQ(loop_->unapplied(), 1u);
  ASSERT_EQ(activity().size(), 2u);  // the error, and when it is tried again
  ASSERT_TRUE(status->waiting());
  EXPECT_TRUE(status->waiting()->reason.starts_with("the ship's change could not be written"));

  write_file(plan(), "mine");
  loop_->on_fs(fs::Modified{plan()}, at(100ms));  // tried again at once: still refused
  EXPECT_EQ(loop_->next_deadline(), at(100ms));
  loop_->on_deadline(at(100ms));
  loop_->on_deadline(at(400ms));  // the edit settles: refused a third time, so it waits
  EXPECT_TRUE(door_.pokes.empty()) << "nothing sent with a stale revision";
  EXPECT_EQ(loop_->pending(), 1u);

  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{"create-note"});
  EXPECT_EQ(testing::read_file(plan()), "theirs");
  EXPECT_EQ(testing::read_file(tmp_.path() / "Work" / "Plan.conflict.md"), "mine");
  EXPECT_EQ(record().revision, 4u);
  EXPECT_EQ(loop_->unapplied(), 0u);
  EXPECT_FALSE(status->waiting());
}

// A create is sent only after a look at the ship showed no note made by an
// earlier attempt whose answer was lost: while the ship cannot be read,
// nothing is created (it could be made twice), and once it can, once.
TEST_F(LoopTest, NothingIsCreatedWhileTheShipCannotBeReadFirst) {
  door_.reads_fail = true;
  const auto fresh = tmp_.path() / "Work" / "Fresh.md";
  write_file(fresh, "new");
  loop_->on_fs(fs::Created{fresh}, at(0ms));
  loop_->on_deadline(at(300ms));
  loop_->on_deadline(at(1300ms));
  EXPECT_TRUE(door_.pokes.empty());
  EXPECT_EQ(loop_->pending(), 1u);
  door_.reads_fail = false;
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{"create-note"});
}

// The id of a made note is read back once; when that read fails the change
// waits (nothing sleeps holding the records) and the next attempt takes the
// note over instead of making it again.
TEST_F(LoopTest, ACreateWhoseReadBackFailsIsTakenOverNotMadeTwice) {
  door_.reads_fail_after_create = true;
  const auto fresh = tmp_.path() / "Work" / "Fresh.md";
  write_file(fresh, "new");
  loop_->on_fs(fs::Created{fresh}, at(0ms));
  loop_->on_deadline(at(300ms));
  EXPECT_EQ(loop_->pending(), 1u);
  EXPECT_FALSE(state_->state.find_note_by_path("Work/Fresh.md"));
  door_.reads_fail = door_.reads_fail_after_create = false;
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{"create-note"});
  const auto made = state_->state.find_note_by_path("Work/Fresh.md");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->note.noteId, door_.note_list.back().id);
}

TEST_F(LoopTest, ALostStreamPausesNothingAndItsReturnSendsWhatWaited) {
  door_.refusals = {"unreachable"};
  write_file(plan(), "beta");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  loop_->on_deadline(at(300ms));
  ASSERT_EQ(loop_->pending(), 1u);
  EXPECT_EQ(loop_->next_deadline(), at(1300ms));

  loop_->on_ship(urbit::message::Disconnected{}, at(400ms));
  EXPECT_TRUE(loop_->stream_open()) << "the link brings the stream back";
  loop_->on_ship(urbit::message::Resumed{}, at(500ms));
  EXPECT_EQ(loop_->next_deadline(), at(500ms)) << "due at once, not after the back-off";
  loop_->on_deadline(at(500ms));
  EXPECT_EQ(loop_->pending(), 0u);
  EXPECT_EQ(record().contentHash, content_hash("beta"));
}

TEST_F(LoopTest, ShipMessagesLogAndReport) {
  testing::LogCapture log("tandrel::sync::loop");
  loop_->on_ship(urbit::message::Error{"boom"});
  loop_->on_ship(urbit::message::AgentResponse{urbit::Snapshot{"~zod", "work"}});
  loop_->on_ship(event(updated(99, "x", 9)));
  EXPECT_EQ(activity(), std::vector<std::string>{"Connected to ~zod/work"});
  EXPECT_TRUE(log.has("warning SSE error: boom"));
  EXPECT_TRUE(log.has("debug Received snapshot for ~zod/work"));
  EXPECT_TRUE(log.has("warning SSE event for unknown notebook_id 99"));
  EXPECT_TRUE(loop_->stream_open());

  loop_->on_ship(event(updated(1, "from ship", 5)));
  EXPECT_EQ(activity(), std::vector<std::string>{"\u2193 Updated Plan"});
  EXPECT_EQ(testing::read_file(plan()), "from ship");

  loop_->on_ship(std::nullopt);
  EXPECT_FALSE(loop_->stream_open());
  EXPECT_TRUE(
      log.has("warning SSE disconnected \u2014 local->ship sync continues, ship->local paused"));
}

TEST_F(LoopTest, TheEchoOfOurOwnPushKeepsNewerLocalText) {
  write_file(plan(), "beta");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  loop_->on_deadline(at(300ms));
  write_file(plan(), "typed meanwhile");  // not yet settled
  loop_->on_ship(event(updated(1, "beta", 4)));
  EXPECT_EQ(testing::read_file(plan()), "typed meanwhile");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "Work" / "Plan.conflict.md"));
  EXPECT_EQ(record().revision, 4u);
  loop_->on_fs(fs::Modified{plan()}, at(400ms));
  loop_->on_deadline(at(700ms));
  ASSERT_EQ(door_.pokes.size(), 2u);
  EXPECT_EQ(door_.pokes[1]["update-note"]["expectedRevision"], 4);
}

TEST_F(LoopTest, ABadFileIsReportedOnceUntilItChanges) {
  const auto bad = tmp_.path() / "Work" / "Bad.md";
  const auto hint = [&](std::chrono::milliseconds t) {
    loop_->on_fs(fs::Modified{bad}, at(t));
    loop_->on_deadline(at(t + 300ms));
  };
  write_file(bad, "\xff");
  hint(0ms);
  hint(1000ms);
  write_file(bad, "\xff\xfe");
  hint(2000ms);
  const auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error: Cannot send Work/Bad.md: "));
  EXPECT_TRUE(door_.pokes.empty());
}

// A note file past the cap (1 MiB here) is looked at, never sent, and told
// once while it stays there, whether the comparison at start or an event
// finds it; the ship's note and its record stay. Back under the cap it is
// an edit like any other, and going over again is news again.
TEST_F(LoopTest, ANoteOverTheCapIsToldOnceAndNeverSentNorDeleted) {
  loop_ = make_loop(LoopOptions{.note_cap_mib = 1});
  const std::string over = "Not synced: Work/Plan.md is larger than 1 MiB";
  const auto big = [](std::size_t more) { return std::string((std::size_t{1} << 20) + more, 'x'); };
  struct Step {
    std::string what;
    std::optional<std::string> text;  // written first, when set
    bool compare;                     // found by the comparison rather than an event
    std::vector<std::string> pokes;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"over the cap at start", big(1), true, {}, {over}},
      {"the comparison again", std::nullopt, true, {}, {}},
      {"grown further", big(4096), false, {}, {}},
      {"shrunk under the cap", "beta", false, {"update-note"}, {"\u2191 Updated Plan.md"}},
      {"over the cap again", big(1), false, {}, {over}},
      {"and compared", std::nullopt, true, {}, {}},
  };
  auto t = 0ms;
  for (const auto& step : steps) {
    if (step.text) write_file(plan(), *step.text);
    const std::size_t before = door_.pokes.size();
    if (step.compare) {
      for (const auto& hint : unwatched_changes(tmp_.path(), *state_, 1)) loop_->on_fs(hint, at(t));
    } else {
      loop_->on_fs(fs::Modified{plan()}, at(t));
    }
    loop_->on_deadline(at(t + 300ms));
    std::vector<std::string> sent;
    for (std::size_t i = before; i < door_.pokes.size(); ++i)
      sent.push_back(actions::name_of(door_.pokes[i]));
    EXPECT_EQ(sent, step.pokes) << step.what;
    EXPECT_EQ(activity(), step.lines) << step.what;
    ASSERT_TRUE(state_->state.notebooks.at("~zod/work").notes.contains(20)) << step.what;
    t += 10s;
  }
  EXPECT_EQ(record().contentHash, content_hash("beta"));
}

TEST_F(LoopTest, ABurstIsSavedOnceItEndsWithEveryRecordRight) {
  write_file(plan(), "beta");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  loop_->on_deadline(at(300ms));  // pushed: revision 4
  for (std::uint64_t rev = 5; rev <= 9; ++rev) {
    loop_->on_ship(event(updated(1, "v" + std::to_string(rev), rev)), at(300ms));
  }
  EXPECT_EQ(saved_revision(), 0u) << "nothing saved in the middle of the burst";
  EXPECT_TRUE(loop_->unsaved());
  loop_->on_idle(at(301ms));
  EXPECT_FALSE(loop_->unsaved());
  EXPECT_EQ(SyncState::load(tmp_.path()).value(), state_->state);
  EXPECT_EQ(record().revision, 9u);
  EXPECT_EQ(record().contentHash, content_hash("v9"));
  EXPECT_EQ(testing::read_file(plan()), "v9");
  EXPECT_FALSE(loop_->next_deadline());
}

TEST_F(LoopTest, AnUnendingBurstIsSavedAtItsBound) {
  struct Case {
    std::string name;
    std::size_t save_after;
    std::chrono::milliseconds save_within;
    std::vector<std::chrono::milliseconds> times;  // of events with revisions 4, 5, ...
    std::vector<std::uint64_t> saved;              // the saved revision after each event
  };
  const std::vector<Case> cases = {
      {"by count", 3, 1h, {0ms, 1ms, 2ms, 3ms, 4ms, 5ms, 6ms}, {0, 0, 6, 6, 6, 9, 9}},
      {"by time", 1000, 200ms, {0ms, 100ms, 250ms, 300ms, 460ms, 520ms}, {0, 0, 6, 6, 6, 9}},
  };
  for (const auto& c : cases) {
    loop_.reset();
    lock_.reset();
    std::filesystem::remove_all(state_dir(tmp_.path()));
    lock_ = DirLock::acquire(tmp_.path()).value();
    state_->state.notebooks.at("~zod/work").notes.change(20, [](NoteSync& r) { r.revision = 3; });
    loop_ = make_loop(LoopOptions{.save_after = c.save_after, .save_within = c.save_within});
    std::vector<std::uint64_t> saved;
    std::uint64_t rev = 4;
    for (const auto t : c.times) {
      loop_->on_ship(event(updated(1, "v" + std::to_string(rev), rev)), at(t));
      ++rev;
      saved.push_back(saved_revision());
    }
    EXPECT_EQ(saved, c.saved) << c.name;
    loop_.reset();  // stopping saves the rest
    EXPECT_EQ(saved_revision(), rev - 1) << c.name;
  }
}

TEST_F(LoopTest, AFailedSaveIsReportedOnceAndTriedAgainAfterAPause) {
  // The state file cannot be replaced.
  std::filesystem::create_directories(state_file(tmp_.path()) / "in the way");
  loop_->on_ship(event(updated(1, "v4", 4)), at(0ms));
  loop_->on_idle(at(0ms));
  auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\u2193 Updated Plan");
  EXPECT_TRUE(lines[1].starts_with("Error: Is a directory: ")) << lines[1];
  EXPECT_TRUE(loop_->unsaved());
  EXPECT_EQ(loop_->next_deadline(), at(1000ms));

  loop_->on_ship(event(updated(1, "v5", 5)), at(500ms));
  loop_->on_idle(at(500ms));       // before the pause is over: not tried
  loop_->on_deadline(at(1000ms));  // tried, fails again: not reported again
  EXPECT_EQ(activity(), std::vector<std::string>{"\u2193 Updated Plan"});
  EXPECT_EQ(loop_->next_deadline(), at(3000ms));

  std::filesystem::remove_all(state_file(tmp_.path()));
  loop_->on_deadline(at(3000ms));
  EXPECT_FALSE(loop_->unsaved());
  EXPECT_EQ(saved_revision(), 5u);
}

// A note renamed or moved on both sides at once, or renamed on the ship while
// the user moves, saves or removes its file: both sides end with the ship's
// last word. A local change pushed after the ship's event comes later on the
// ship, so it wins there and stays on disk.
TEST_F(LoopTest, ARenameOrMoveOnBothSidesEndsTheSameOnBoth) {
  namespace stdfs = std::filesystem;
  const stdfs::path work = tmp_.path() / "Work";
  const stdfs::path goals = work / "Goals.md";
  const stdfs::path backup = work / "Plan.md~";
  const stdfs::path trash = tmp_.path() / "trash.md";
  const urbit::Event renamed = urbit::event::NoteRenamed{20, 1, "Idea", "~nec"};
  const urbit::Event moved = urbit::event::NoteMoved{20, 1, 11, "~nec"};
  struct Case {
    std::string name;
    std::function<void()> local;  // done on disk before the ship's event arrives
    std::vector<fs::FsChange> hints;
    bool hints_late;              // the watcher's hints arrive after the ship's event
    std::function<void()> after;  // done on disk after the ship's event
    urbit::Event ship;
    std::vector<std::string> pokes;
    std::string file;  // relative to Work; empty: no note file left
    std::string text;
  };
  const std::vector<Case> cases = {
      {"renamed here and there",
       [&] { stdfs::rename(plan(), goals); },
       {fs::Renamed{plan(), goals}},
       false,
       {},
       renamed,
       {"rename-note"},
       "Goals.md",
       "alpha"},
      {"renamed here, its hint late",
       [&] { stdfs::rename(plan(), goals); },
       {fs::Renamed{plan(), goals}},
       true,
       {},
       renamed,
       {"rename-note"},
       "Goals.md",
       "alpha"},
      {"renamed here, moved there",
       [&] { stdfs::rename(plan(), goals); },
       {fs::Renamed{plan(), goals}},
       false,
       {},
       moved,
       {"rename-note"},
       "Inbox/Goals.md",
       "alpha"},
      {"saved as vim does while renamed there",
       [&] { stdfs::rename(plan(), backup); },
       {fs::Deleted{plan()}},
       false,
       [&] {
         write_file(plan(), "beta");
         loop_->on_fs(fs::Created{plan()}, at(20ms));
         stdfs::remove(backup);
       },
       renamed,
       {"update-note"},
       "Idea.md",
       "beta"},
      {"removed here, renamed there",
       [&] { stdfs::rename(plan(), trash); },
       {fs::Deleted{plan()}},
       false,
       {},
       renamed,
       {"delete-note"},
       "",
       ""},
      {"gone with nothing pending: the record follows after the window",
       [&] { stdfs::rename(plan(), trash); },
       {},
       false,
       {},
       renamed,
       {},
       "",
       ""},
      // The program's own move for the ship, and the user removing the file
      // from its new place before that settled.
      {"moved there, then removed here",
       {},
       {},
       false,
       [&] {
         loop_->on_fs(fs::Renamed{plan(), work / "Inbox" / "Plan.md"}, at(10ms));
         stdfs::rename(work / "Inbox" / "Plan.md", trash);
         loop_->on_fs(fs::Deleted{work / "Inbox" / "Plan.md"}, at(20ms));
       },
       moved,
       {"delete-note"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_.reset();
    stdfs::remove_all(work);
    stdfs::remove(trash);
    write_file(plan(), "alpha");
    stdfs::create_directory(work / "Inbox");
    auto& nb = state_->state.notebooks.at("~zod/work");
    nb.folders[11] = {11, "Inbox", 10, "Inbox"};
    nb.notes.put({20, "Plan", 10, 3, content_hash("alpha"), "Work/Plan.md", 0});
    door_.pokes.clear();
    loop_ = make_loop(LoopOptions{});

    if (c.local) c.local();
    if (!c.hints_late) {
      for (const auto& hint : c.hints) loop_->on_fs(hint, at(0ms));
    }
    loop_->on_ship(event(c.ship), at(5ms));
    if (c.hints_late) {
      for (const auto& hint : c.hints) loop_->on_fs(hint, at(10ms));
    }
    if (c.after) c.after();
    EXPECT_EQ(run_until_quiet(), c.pokes);
    std::vector<std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(work)) {
      if (entry.is_regular_file()) files.push_back(stdfs::relative(entry.path(), work).string());
    }
    EXPECT_EQ(files, c.file.empty() ? std::vector<std::string>{} : std::vector{c.file});
    const auto& notes = state_->state.notebooks.at("~zod/work").notes;
    if (c.pokes == std::vector<std::string>{"delete-note"}) {
      EXPECT_FALSE(notes.contains(20));
      continue;
    }
    ASSERT_TRUE(notes.contains(20));
    const NoteSync& r = notes.at(20);
    if (!c.file.empty()) {
      EXPECT_EQ(r.localPath, "Work/" + c.file);
      EXPECT_EQ(testing::read_file(work / c.file), c.text);
      EXPECT_EQ(r.contentHash, content_hash(c.text));
    } else {
      EXPECT_EQ(r.localPath, "Work/Idea.md");
    }
    // The record's name and folder are those the ship ends with.
    const bool renamed_here = c.pokes == std::vector<std::string>{"rename-note"};
    EXPECT_EQ(r.title, renamed_here ? "Goals" : "Idea");
    EXPECT_EQ(r.folderId, std::holds_alternative<urbit::event::NoteMoved>(c.ship) ? 11u : 10u);
  }
}

// A folder's directory renamed or moved here while the ship renames the
// folder or changes a note in it: nothing lands in a remade old directory,
// the folder keeps its identity, and a local rename pushed after the ship's
// event is the last word.
TEST_F(LoopTest, AFolderRenamedHereWhileTheShipChangesItEndsTheSameOnBoth) {
  namespace stdfs = std::filesystem;
  const stdfs::path work = tmp_.path() / "Work";
  const stdfs::path inbox = work / "Inbox";
  const stdfs::path mine = work / "Mine";
  const stdfs::path into_other = work / "Other" / "Inbox";
  const urbit::Event renamed = urbit::event::FolderRenamed{11, 1, "Theirs", "~nec"};
  const urbit::Note beta{
      .id = 21, .notebookId = 1, .folderId = 11, .title = "Task", .bodyMd = "beta", .revision = 4};
  const urbit::Note fresh{
      .id = 22, .notebookId = 1, .folderId = 11, .title = "New", .bodyMd = "new", .revision = 1};
  struct Case {
    std::string name;
    stdfs::path to;   // where the user moves Inbox
    bool hints_late;  // the watcher's hint arrives after the ship's event
    urbit::Event ship;
    std::vector<std::string> pokes;
    std::string dir;  // the folder's directory at the end, relative to Work
    std::string name_after;
    std::map<std::string, std::string> files;  // relative to Work -> text
  };
  const std::vector<Case> cases = {
      {"renamed here and there",
       mine,
       false,
       renamed,
       {"rename-folder"},
       "Mine",
       "Mine",
       {{"Mine/Task.md", "alpha"}}},
      {"renamed here, its hint late",
       mine,
       true,
       renamed,
       {"rename-folder"},
       "Mine",
       "Mine",
       {{"Mine/Task.md", "alpha"}}},
      {"moved here, renamed there",
       into_other,
       false,
       renamed,
       {"move-folder"},
       "Other/Theirs",
       "Theirs",
       {{"Other/Theirs/Task.md", "alpha"}}},
      {"renamed here, a note in it updated there",
       mine,
       false,
       urbit::event::NoteUpdated{21, 1, 4, beta, "~nec"},
       {"rename-folder"},
       "Mine",
       "Mine",
       {{"Mine/Task.md", "beta"}}},
      {"renamed here, a note made in it there",
       mine,
       false,
       urbit::event::NoteCreated{22, 1, fresh, "~nec"},
       {"rename-folder"},
       "Mine",
       "Mine",
       {{"Mine/Task.md", "alpha"}, {"Mine/New.md", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_.reset();
    stdfs::remove_all(work);
    write_file(inbox / "Task.md", "alpha");
    stdfs::create_directory(work / "Other");
    auto& nb = state_->state.notebooks.at("~zod/work");
    nb.folders[11] = {11, "Inbox", 10, "Inbox"};
    nb.folders[12] = {12, "Other", 10, "Other"};
    nb.notes.erase(20);
    nb.notes.erase(22);
    nb.notes.put({21, "Task", 11, 3, content_hash("alpha"), "Work/Inbox/Task.md", 0});
    door_.pokes.clear();
    loop_ = make_loop(LoopOptions{});

    stdfs::rename(inbox, c.to);
    const fs::FsChange hint = fs::DirRenamed{inbox, c.to};
    if (!c.hints_late) loop_->on_fs(hint, at(0ms));
    loop_->on_ship(event(c.ship), at(5ms));
    if (c.hints_late) loop_->on_fs(hint, at(10ms));
    EXPECT_EQ(run_until_quiet(), c.pokes);
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    for (const auto& entry : stdfs::recursive_directory_iterator(work)) {
      const std::string rel = stdfs::relative(entry.path(), work).generic_string();
      if (entry.is_directory()) dirs.insert(rel);
      if (entry.is_regular_file()) files[rel] = testing::read_file(entry.path());
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(dirs, (std::set<std::string>{"Other", c.dir}));  // no old directory made again
    const FolderSync& folder = nb.folders.at(11);
    EXPECT_EQ(folder.localPath, c.dir);
    EXPECT_EQ(folder.name, c.name_after);
    EXPECT_EQ(folder.parentFolderId, c.to == into_other ? 12u : 10u);
    for (const auto& [rel, text] : c.files) {
      const auto note = state_->state.find_note_by_path("Work/" + rel);
      ASSERT_TRUE(note) << rel;
      EXPECT_EQ(note->note.contentHash, content_hash(text));
      EXPECT_EQ(note->note.folderId, 11u);
    }
  }
}

// A save still settling when the ship renames the note or its folder: the
// program's own move takes the save along before the watcher reports it.
TEST_F(LoopTest, ASaveSettlingWhileTheShipMovesItsFileIsSent) {
  namespace stdfs = std::filesystem;
  const stdfs::path work = tmp_.path() / "Work";
  struct Case {
    std::string name;
    urbit::Event ship;
    std::string file;  // relative to Work, at the end
  };
  const std::vector<Case> cases = {
      {"the note renamed there", urbit::event::NoteRenamed{20, 1, "Idea", "~nec"}, "Idea.md"},
      {"its folder renamed there", urbit::event::FolderRenamed{11, 1, "Theirs", "~nec"},
       "Theirs/Plan.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_.reset();
    stdfs::remove_all(work);
    auto& nb = state_->state.notebooks.at("~zod/work");
    const bool in_folder = std::holds_alternative<urbit::event::FolderRenamed>(c.ship);
    const std::string rel = in_folder ? "Inbox/Plan.md" : "Plan.md";
    nb.folders[11] = {11, "Inbox", 10, "Inbox"};
    nb.notes.put({20, "Plan", in_folder ? 11u : 10u, 3, content_hash("alpha"), "Work/" + rel, 0});
    stdfs::create_directories(work / "Inbox");
    write_file(work / rel, "alpha");
    door_.pokes.clear();
    loop_ = make_loop(LoopOptions{});

    write_file(work / rel, "beta");
    loop_->on_fs(fs::Modified{work / rel}, at(0ms));
    loop_->on_ship(event(c.ship), at(250ms));  // its own move is reported later, if ever
    EXPECT_EQ(run_until_quiet(), std::vector<std::string>{"update-note"});
    EXPECT_EQ(testing::read_file(work / c.file), "beta");
    EXPECT_EQ(record().localPath, "Work/" + c.file);
    EXPECT_EQ(record().contentHash, content_hash("beta"));
  }
}

TEST_F(LoopTest, TheRunningLoopSavesWhenItsQueuesRunDry) {
  // Bounds far away: only an empty queue or the stop can save.
  loop_ = make_loop(LoopOptions{.save_after = 100000, .save_within = 1h});
  auto [ship_tx, ship_rx] = runtime::make_queue<urbit::SseMessage>(256);
  auto [fs_tx, fs_rx] = runtime::make_queue<fs::FsChange>(256);
  for (std::uint64_t rev = 4; rev < 104; ++rev) {
    ASSERT_TRUE(ship_tx.send(event(updated(1, "v" + std::to_string(rev), rev))));
  }
  runtime::Task task([&](std::stop_token stop) {
    run_sync_loop(*loop_, ship_rx, fs_rx, runtime::system_clock(), stop);
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (saved_revision() != 103 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(saved_revision(), 103u);
  task.stop_and_join();
  EXPECT_FALSE(loop_->unsaved());
  EXPECT_EQ(SyncState::load(tmp_.path()).value(), state_->state);
}

// What cannot be looked at is not known to be gone: a file whose directory
// denies access is reported, never deleted on the ship.
TEST_F(LoopTest, AFileThatCannotBeLookedAtIsNeverADeletion) {
  loop_.reset();
  for (int nth = 1; nth <= 20; ++nth) {
    disk_.fail(testing::FaultyDisk::Op::Status, plan(), EACCES, nth);
  }
  loop_ = make_loop(LoopOptions{.disk = &disk_});
  loop_->on_fs(fs::Deleted{plan()}, at(0ms));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  EXPECT_EQ(record().contentHash, content_hash("alpha"));
  const auto lines = activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error: Cannot send Work/Plan.md: Permission denied"))
      << lines[0];
}

// The sync directory without its marker (removed, replaced, unmounted): no
// deletion goes to the ship, nothing is written into it and no state is
// saved there; once the marker is back, what waited goes, the ship's change
// first.
TEST_F(LoopTest, ASyncDirectoryThatLostItsMarkerPausesEverythingUntilItIsBack) {
  lock_.reset();
  std::filesystem::remove_all(state_dir(tmp_.path()));
  std::filesystem::remove(plan());
  loop_->on_fs(fs::Deleted{plan()}, at(0ms));
  loop_->on_ship(event(updated(1, "v4", 4)), at(0ms));
  loop_->on_deadline(at(400ms));
  loop_->on_idle(at(400ms));
  EXPECT_TRUE(door_.pokes.empty());
  EXPECT_FALSE(std::filesystem::exists(plan()));
  EXPECT_FALSE(std::filesystem::exists(state_dir(tmp_.path())));
  EXPECT_EQ(loop_->pending(), 1u);
  EXPECT_EQ(loop_->unapplied(), 1u);
  const auto paused = activity();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_TRUE(paused[0].starts_with("Paused: " + tmp_.path().string() + " lost its .tandrel"))
      << paused[0];

  lock_ = DirLock::acquire(tmp_.path()).value();
  run_until_quiet();
  EXPECT_EQ(testing::read_file(plan()), "v4");
  EXPECT_EQ(record().revision, 4u);
  EXPECT_TRUE(door_.pokes.empty()) << "the ship's newer text outweighs a deletion made meanwhile";
  loop_->on_idle(at(20s));
  EXPECT_EQ(saved_revision(), 4u);
  EXPECT_EQ(activity().front(), "Resumed: " + tmp_.path().string() + " is back");
}

// A notebook directory removed while the sync directory is intact is
// brought back from the ship, not emptied on it.
TEST_F(LoopTest, ARemovedNotebookDirectoryIsRestoredNotDeletedOnTheShip) {
  door_.note_list = {urbit::Note{.id = 20,
                                 .notebookId = 1,
                                 .folderId = 10,
                                 .title = "Plan",
                                 .bodyMd = "alpha",
                                 .revision = 3}};
  for (const bool moved_away : {false, true}) {
    SCOPED_TRACE(moved_away ? "moved away (one hint)" : "removed");
    door_.pokes.clear();
    if (moved_away) {
      std::filesystem::rename(tmp_.path() / "Work",
                              tmp_.path() / ".." / (tmp_.path().filename().string() + "-trash"));
    } else {
      std::filesystem::remove_all(tmp_.path() / "Work");
      loop_->on_fs(fs::Deleted{plan()}, at(0ms));
    }
    loop_->on_fs(fs::DirDeleted{tmp_.path() / "Work"}, at(0ms));
    EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
    EXPECT_EQ(testing::read_file(plan()), "alpha");
    EXPECT_EQ(record().localPath, "Work/Plan.md");
    const auto lines = activity();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("\u2193 Restored Work from the ship")) << lines[0];
  }
  std::filesystem::remove_all(tmp_.path() / ".." / (tmp_.path().filename().string() + "-trash"));
}

// A notebook that is no longer selected is inert: its edits and deletions
// stay here, its records wait.
TEST_F(LoopTest, NothingOfADeselectedNotebookIsSent) {
  loop_.reset();
  LoopOptions options;
  options.push.selected = [](std::string_view flag) { return flag != "~zod/work"; };
  loop_ = make_loop(std::move(options));
  write_file(plan(), "edited while deselected");
  loop_->on_fs(fs::Modified{plan()}, at(0ms));
  write_file(tmp_.path() / "Work" / "New.md", "new");
  loop_->on_fs(fs::Created{tmp_.path() / "Work" / "New.md"}, at(0ms));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  std::filesystem::remove_all(tmp_.path() / "Work");
  loop_->on_fs(fs::Deleted{plan()}, at(1s));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  EXPECT_EQ(record().contentHash, content_hash("alpha"));
  EXPECT_EQ(state_->state.notebooks.at("~zod/work").notes.size(), 1u);
}

// The selection changes under a running loop: a ship change to a
// deselected notebook never reaches its file, an edit still settling when
// its notebook is deselected never goes out, and once selected again its
// edits go as usual.
TEST_F(LoopTest, ADeselectionTakesHoldOfWhatIsAlreadyUnderWay) {
  loop_.reset();
  auto selection = std::make_shared<Selection>(std::vector<std::string>{"~zod/work"});
  LoopOptions options;
  options.push.selected = [selection](std::string_view flag) { return selection->contains(flag); };
  loop_ = make_loop(std::move(options));
  selection->set({});
  loop_->on_ship(event(updated(1, "theirs", 4)), at(0ms));
  EXPECT_EQ(testing::read_file(plan()), "alpha");
  EXPECT_EQ(record().revision, 3u);

  selection->set({"~zod/work"});
  write_file(plan(), "settling when deselected");
  loop_->on_fs(fs::Modified{plan()}, at(1s));
  selection->set({});
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  EXPECT_EQ(record().contentHash, content_hash("alpha"));

  selection->set({"~zod/work"});
  loop_->on_fs(fs::Modified{plan()}, at(3s));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{"update-note"});
}

// Deletions held in a notebook that is then deselected wait for nobody:
// they are dropped, nothing is sent, and the records stay.
TEST_F(LoopTest, HeldDeletionsGoWithTheirNotebooksSelection) {
  loop_.reset();
  add_twenty_notes();
  auto selection = std::make_shared<Selection>(std::vector<std::string>{"~zod/work"});
  auto status = std::make_shared<LinkStatus>();
  LoopOptions options{.status = status};
  options.push.selected = [selection](std::string_view flag) { return selection->contains(flag); };
  loop_ = make_loop(std::move(options));
  for (int i = 0; i < 14; ++i) {
    std::filesystem::remove(numbered(i));
    loop_->on_fs(fs::Deleted{numbered(i)}, at(0ms));
  }
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  ASSERT_EQ(status->held().size(), 1u);
  EXPECT_EQ(status->held()[0].notes, 14u);
  EXPECT_EQ(status->held()[0].here.count, 14u);
  activity();

  selection->set({});
  loop_->on_ship(urbit::message::Resumed{}, at(2s));
  EXPECT_TRUE(loop_->held_deletions().empty());
  EXPECT_TRUE(status->held().empty());
  EXPECT_EQ(activity(), std::vector<std::string>{
                            "No longer holding 14 deletions in ~zod/work: it is not selected"});
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  EXPECT_EQ(state_->state.notebooks.at("~zod/work").notes.size(), 21u);
}

// Removing most of a notebook at once deletes nothing on the ship until the
// user says so; a few removals go as usual.
TEST_F(LoopTest, AMassDeletionIsHeldUntilTheUserDecides) {
  namespace stdfs = std::filesystem;
  for (const DeletionChoice choice : {DeletionChoice::Confirm, DeletionChoice::Restore}) {
    SCOPED_TRACE(choice == DeletionChoice::Confirm ? "confirmed" : "restored");
    loop_.reset();
    auto& nb = state_->state.notebooks.at("~zod/work");
    door_.pokes.clear();
    add_twenty_notes();
    auto status = std::make_shared<LinkStatus>();
    loop_ = make_loop(LoopOptions{.status = status});
    activity();

    // Two of 21 go at once.
    for (int i = 0; i < 2; ++i) {
      stdfs::remove(numbered(i));
      loop_->on_fs(fs::Deleted{numbered(i)}, at(0ms));
    }
    EXPECT_EQ(run_until_quiet(), (std::vector<std::string>{"delete-note", "delete-note"}));
    std::erase_if(door_.note_list, [](const urbit::Note& n) { return n.id == 100 || n.id == 101; });
    activity();

    // Twelve of the 19 left, once the first two are long past: more than
    // ten, and more than half.
    for (int i = 2; i < 14; ++i) {
      stdfs::remove(numbered(i));
      loop_->on_fs(fs::Deleted{numbered(i)}, at(30s));
    }
    EXPECT_EQ(run_until_quiet().size(), 2u) << "nothing more sent";
    ASSERT_EQ(loop_->held_deletions().size(), 1u);
    EXPECT_EQ(loop_->held_deletions()[0].notes, 12u);
    EXPECT_EQ(loop_->held_deletions()[0].changes.size(), 12u);
    // The status names the notes held, sorted by path; the page shows the first.
    std::vector<std::string> paths;
    for (int i = 2; i < 14; ++i) paths.push_back(fmt::format("Work/N{}.md", i));
    std::ranges::sort(paths);
    EXPECT_EQ(status->held(),
              (std::vector<HeldCount>{
                  {.flag = "~zod/work", .notes = 12, .here = {.paths = paths, .count = 12}}}));
    EXPECT_EQ(status->held(3)[0].here,
              (HeldNames{.paths = {"Work/N10.md", "Work/N11.md", "Work/N12.md"}, .count = 12}));
    EXPECT_EQ(activity(), std::vector<std::string>{
                              "Holding 12 deletions in ~zod/work: 12 of its 19 notes were removed "
                              "here. To delete them on the ship too, run `tandrel deletions "
                              "--confirm`; to bring them back, `tandrel deletions --restore` (or "
                              "use the page)"});
    EXPECT_EQ(nb.notes.size(), 19u);

    EXPECT_TRUE(loop_->decide("~zod/work", choice, at(35s)));
    EXPECT_FALSE(loop_->decide("~zod/work", choice, at(35s))) << "nothing held any more";
    EXPECT_TRUE(loop_->held_deletions().empty());
    EXPECT_TRUE(status->held().empty());
    const auto sent = run_until_quiet();
    if (choice == DeletionChoice::Confirm) {
      EXPECT_EQ(sent.size(), 14u);
      EXPECT_EQ(nb.notes.size(), 7u);
    } else {
      EXPECT_EQ(sent.size(), 2u);
      EXPECT_EQ(nb.notes.size(), 19u);
      for (int i = 2; i < 14; ++i)
        EXPECT_EQ(testing::read_file(numbered(i)), fmt::format("text {}", i));
      EXPECT_EQ(activity().back(), "Brought back from the ship: 12 notes of ~zod/work");
    }
    for (int i = 0; i < 20; ++i) stdfs::remove(numbered(i));
    for (int i = 0; i < 20; ++i) nb.notes.erase(100 + static_cast<std::uint64_t>(i));
  }
}

// A save of a file whose deletion on the ship is held waits for the user's
// word instead of going to a ship that no longer has the note; either way
// the user decides, the saved text ends as a note on the ship.
TEST_F(LoopTest, AFileSavedWhileItsShipDeletionIsHeldBecomesANewNoteOnceDecided) {
  for (const DeletionChoice choice : {DeletionChoice::Confirm, DeletionChoice::Restore}) {
    SCOPED_TRACE(choice == DeletionChoice::Confirm ? "confirmed" : "restored");
    loop_.reset();
    door_.pokes.clear();
    add_twenty_notes();
    loop_ = make_loop(LoopOptions{});
    for (std::uint64_t id = 100; id < 112; ++id) {
      loop_->on_ship(event(urbit::event::NoteDeleted{.noteId = id, .notebookId = 1}), at(0ms));
    }
    std::erase_if(door_.note_list, [](const urbit::Note& n) { return n.id < 112; });
    EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
    ASSERT_EQ(loop_->held_deletions().size(), 1u);

    write_file(numbered(3), "saved meanwhile");
    loop_->on_fs(fs::Modified{numbered(3)}, at(2s));
    EXPECT_EQ(run_until_quiet(), std::vector<std::string>{}) << "nothing sent while held";
    EXPECT_EQ(loop_->held_deletions()[0].edits.size(), 1u);

    EXPECT_TRUE(loop_->decide("~zod/work", choice, at(5s)));
    const auto sent = run_until_quiet();
    std::vector<std::string> made;
    for (const auto& poke : door_.pokes) {
      if (poke.contains("create-note")) made.push_back(poke["create-note"]["bodyMd"]);
    }
    if (choice == DeletionChoice::Confirm) {
      EXPECT_EQ(made, std::vector<std::string>{"saved meanwhile"});
      EXPECT_FALSE(std::filesystem::exists(numbered(4)));
    } else {
      EXPECT_EQ(made.size(), 12u);
      EXPECT_NE(std::ranges::find(made, "saved meanwhile"), made.end());
    }
    EXPECT_EQ(testing::read_file(numbered(3)), "saved meanwhile");
    EXPECT_EQ(std::ranges::count(sent, "update-note"), 0);
    for (int i = 0; i < 20; ++i) std::filesystem::remove(numbered(i));
    forget_all_but_plan();
  }
}

// Notes deleted one after another, as a script or a file manager does,
// `apart` from each other: the loop's deadlines come as the thread would
// take them. On the ship: the other member's deletions arrive as events.
void LoopTest_delete_one_by_one(SyncLoop& loop, const std::vector<std::filesystem::path>& files,
                                const std::vector<std::uint64_t>& ids,
                                std::chrono::milliseconds apart) {
  const auto t0 = testing::ManualClock::kStart;
  for (std::size_t i = 0; i < std::max(files.size(), ids.size()); ++i) {
    const auto now = t0 + i * apart;
    while (const auto next = loop.next_deadline()) {
      if (*next > now) break;
      loop.on_deadline(*next);
    }
    if (!files.empty()) {
      std::filesystem::remove(files[i]);
      loop.on_fs(fs::Deleted{files[i]}, now);
    } else {
      const urbit::Event gone = urbit::event::NoteDeleted{.noteId = ids[i], .notebookId = 1};
      loop.on_ship(urbit::message::AgentResponse{urbit::Update{gone}}, now);
    }
  }
  // Then every path settles, as time goes on.
  for (int turn = 0; turn < 100; ++turn) {
    const auto next = loop.next_deadline();
    if (!next) break;
    loop.on_deadline(*next);
  }
}

class PacedDeletions : public LoopTest {
 protected:
  PacedDeletions() {
    add_twenty_notes();
    // The store holds every note's text, as the catch-up leaves it.
    state_->versions = Versions::open(tmp_.path());
    for (int i = 0; i < 20; ++i) {
      const std::string text = fmt::format("text {}", i);
      state_->versions->keep_base(text, content_hash(text));
    }
    loop_ = make_loop(LoopOptions{});
  }
  std::size_t made_on_ship() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        door_.pokes, [](const json::Json& p) { return p.contains("create-note"); }));
  }
  // The other member deletes 12 of the 21 notes at once and the hold waits;
  // meanwhile N5 (one of theirs) and N14 are removed here too.
  void hold_both_ways() {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 100; id < 112; ++id) ids.push_back(id);
    LoopTest_delete_one_by_one(*loop_, {}, ids, 1ms);
    run_until_quiet();
    std::erase_if(door_.note_list, [](const urbit::Note& n) { return n.id >= 100 && n.id < 112; });
    ASSERT_EQ(loop_->held_deletions().size(), 1u);
    for (const int i : {5, 14}) {
      std::filesystem::remove(numbered(i));
      loop_->on_fs(fs::Deleted{numbered(i)}, at(1s));
    }
    run_until_quiet();
    activity();
  }
  // Every one of N0..N{count-1} is a file with its text, and a note.
  void expect_all_back(int count) {
    auto& nb = state_->state.notebooks.at("~zod/work");
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(testing::read_file(numbered(i)), fmt::format("text {}", i)) << i;
      EXPECT_TRUE(nb.notes.find_by_path(fmt::format("Work/N{}.md", i))) << i;
    }
    EXPECT_EQ(nb.notes.size(), 21u);
  }
};

// A script removing 16 of the 21 notes one by one: 20 ms apart most are
// gone before the first settles, and the batch is held whole; 300 ms apart
// each settles on its own, the first ones go, and the run passes the limit:
// the rest is held, with what went listed. Restoring brings every one back,
// the ones that went as new notes from their kept texts.
TEST_F(PacedDeletions, ALocalDeletionAtAScriptsPaceIsHeldAndRestoredWhole) {
  for (const auto apart : {20ms, 300ms}) {
    SCOPED_TRACE(::testing::Message() << apart.count() << " ms apart");
    loop_.reset();
    forget_all_but_plan();
    door_.pokes.clear();
    add_twenty_notes();
    loop_ = make_loop(LoopOptions{});
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 16; ++i) files.push_back(numbered(i));
    LoopTest_delete_one_by_one(*loop_, files, {}, apart);
    run_until_quiet();
    const auto deleted = static_cast<std::size_t>(std::ranges::count_if(
        door_.pokes, [](const json::Json& p) { return p.contains("delete-note"); }));
    ASSERT_EQ(loop_->held_deletions().size(), 1u);
    const HeldDeletions held = loop_->held_deletions()[0];
    EXPECT_EQ(held.went.size(), deleted);
    EXPECT_EQ(held.went.size() + held.notes, 16u);
    const auto lines = activity();
    ASSERT_FALSE(lines.empty());
    if (apart == 300ms) {
      EXPECT_GT(deleted, 0u) << "the first ones went before the run passed the limit";
      // Held once 11 of the 21 were gone: more than ten, and more than half.
      EXPECT_TRUE(lines.back().starts_with(fmt::format(
          "Holding 1 deletion in ~zod/work: 11 of its 21 notes were removed here one after "
          "another, and 10 of them were deleted on the ship already (N0, N1, N2, N3, N4 and 5 "
          "more). To delete the rest on the ship too")))
          << lines.back();
      EXPECT_EQ(deleted, 10u);
    } else {
      EXPECT_EQ(deleted, 0u);
    }
    std::erase_if(door_.note_list, [&](const urbit::Note& n) {
      return std::ranges::any_of(held.went, [&](const GoneNote& g) { return g.noteId == n.id; });
    });

    const auto said = loop_->decide("~zod/work", DeletionChoice::Restore, at(10s));
    ASSERT_TRUE(said);
    std::string expected =
        fmt::format("Brought back from the ship: {} notes of ~zod/work", held.notes);
    if (deleted > 0) {
      expected += fmt::format(
          ". Brought back from the kept texts: {} of the {} notes deleted "
          "before the hold; they go to the ship as new notes",
          deleted, deleted);
    }
    EXPECT_EQ(*said, expected);
    run_until_quiet();
    EXPECT_EQ(made_on_ship(), deleted);
    expect_all_back(16);
    EXPECT_TRUE(loop_->held_deletions().empty());
  }
}

// The other member deleting 16 of the 21 notes 0.1 s apart: the first
// batches are carried out here, then the run passes the limit and the rest
// waits; restoring keeps every file and sends each back as a new note.
TEST_F(PacedDeletions, ShipDeletionsAtAToolsPaceAreHeldAndRestoredWhole) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 100; id < 116; ++id) ids.push_back(id);
  LoopTest_delete_one_by_one(*loop_, {}, ids, 100ms);
  run_until_quiet();
  ASSERT_EQ(loop_->held_deletions().size(), 1u);
  const HeldDeletions held = loop_->held_deletions()[0];
  EXPECT_GT(held.went.size(), 0u) << "the first batches went before the run passed the limit";
  EXPECT_EQ(held.went.size() + held.from_ship.size(), 16u);
  for (const GoneNote& g : held.went) {
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / g.localPath)) << "deleted here already";
  }
  for (int i = static_cast<int>(held.went.size()); i < 16; ++i) {
    EXPECT_TRUE(std::filesystem::exists(numbered(i))) << "held";
  }
  // Held once the batches came to 12 of the 21: more than ten, and more
  // than half; later ones join the hold.
  const auto lines = activity();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(fmt::format(
      "Holding {} deletions in ~zod/work: 12 of its 21 notes were deleted on the ship one after "
      "another, and {} of them were deleted here already (N0, ",
      12 - held.went.size(), held.went.size())))
      << lines.back();
  std::erase_if(door_.note_list, [](const urbit::Note& n) { return n.id >= 100 && n.id < 116; });

  const auto said = loop_->decide("~zod/work", DeletionChoice::Restore, at(3s));
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, fmt::format("Kept here: {} notes of ~zod/work that were deleted on the ship; "
                               "they go back to it as new notes. Brought back from the kept "
                               "texts: {} of the {} notes deleted before the hold; they go to "
                               "the ship as new notes",
                               held.from_ship.size(), held.went.size(), held.went.size()));
  run_until_quiet();
  EXPECT_EQ(made_on_ship(), 16u);
  expect_all_back(16);
}

// Turning the hold down: the ship's go back to it from the files here (none
// is deleted here by bringing back from the ship the one removed here), the
// note removed on both sides stays deleted, and the answer says which way
// each went.
TEST_F(PacedDeletions, TurningDownShipDeletionsKeepsTheirFilesAndSaysWhichWayEachWent) {
  hold_both_ways();
  const auto said = loop_->decide("~zod/work", DeletionChoice::Restore, at(3s));
  ASSERT_TRUE(said);
  EXPECT_EQ(*said,
            "Brought back from the ship: 1 note of ~zod/work. Kept here: 11 notes of ~zod/work "
            "that were deleted on the ship; they go back to it as new notes; 1 removed here too "
            "stays deleted");
  run_until_quiet();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(std::filesystem::exists(numbered(i)), i != 5) << i;
  }
  EXPECT_EQ(made_on_ship(), 11u);
}

// Confirming it: N14 is deleted on the ship, the ship's deletions here, and
// nothing is said to wait for the note both sides deleted.
TEST_F(PacedDeletions, ConfirmingBothWaysSaysWhatWentWhere) {
  hold_both_ways();
  const auto said = loop_->decide("~zod/work", DeletionChoice::Confirm, at(3s));
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "Deleted on the ship: 1 note of ~zod/work. Deleted here: 11 notes of ~zod/work");
  run_until_quiet();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(std::filesystem::exists(numbered(i)), i >= 12 && i != 14) << i;
  }
  EXPECT_EQ(made_on_ship(), 0u);
}

// A program stopped while it holds the other member's deletions (killed:
// the hold is only on disk) says so at its next start, keeps every file,
// brings back those that went before the hold, and sends them all back to
// the ship as new notes: nothing is lost, nothing deleted unconfirmed.
TEST_F(PacedDeletions, AHoldTheProgramWasStoppedInIsToldAtStartAndLosesNothing) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 100; id < 116; ++id) ids.push_back(id);
  LoopTest_delete_one_by_one(*loop_, {}, ids, 100ms);
  ASSERT_EQ(loop_->held_deletions().size(), 1u);
  const std::size_t went = loop_->held_deletions()[0].went.size();
  ASSERT_GT(went, 0u);
  EXPECT_TRUE(std::filesystem::exists(held_file(tmp_.path())));
  std::erase_if(door_.note_list, [](const urbit::Note& n) { return n.id >= 100 && n.id < 116; });

  loop_ = make_loop(LoopOptions{});  // the next start
  activity();
  loop_->start(at(1min));
  run_until_quiet();
  const auto lines = activity();
  EXPECT_NE(std::ranges::find(lines,
                              "Deletions of ~zod/work were held for your word when tandrel "
                              "stopped, so none was carried out: 16 of the 16 notes are here "
                              "again, and those the ship lacks go back to it as new notes. To "
                              "delete them, delete them again"),
            lines.end());
  EXPECT_EQ(made_on_ship(), 16u);
  expect_all_back(16);
  EXPECT_FALSE(std::filesystem::exists(held_file(tmp_.path())));
  EXPECT_TRUE(loop_->held_deletions().empty());
}

// Confirming a held deletion says what was really deleted: files put back
// meanwhile (a `git checkout`) are not, and the words say so.
TEST_F(PacedDeletions, ConfirmingSaysWhatWasDeletedWhenFilesCameBack) {
  struct Case {
    int put_back;
    std::string said;
    std::size_t deletes;
  } cases[] = {
      {12,
       "Deleted nothing on the ship in ~zod/work: the 12 held notes were back in place, so "
       "nothing was deleted for them",
       0},
      {5,
       "Deleted on the ship: 7 notes of ~zod/work; 5 were back in place, so nothing was deleted "
       "for them",
       7},
      {0, "Deleted on the ship: 12 notes of ~zod/work", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    loop_.reset();
    forget_all_but_plan();
    door_.pokes.clear();
    add_twenty_notes();
    loop_ = make_loop(LoopOptions{});
    for (int i = 0; i < 12; ++i) {
      std::filesystem::remove(numbered(i));
      loop_->on_fs(fs::Deleted{numbered(i)}, at(0ms));
    }
    run_until_quiet();
    ASSERT_EQ(loop_->held_deletions().size(), 1u);
    for (int i = 0; i < c.put_back; ++i) write_file(numbered(i), fmt::format("text {}", i));
    EXPECT_EQ(loop_->decide("~zod/work", DeletionChoice::Confirm, at(1s)), c.said);
    const auto sent = run_until_quiet();
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(sent, "delete-note")), c.deletes);
    EXPECT_EQ(activity().back(), c.said);
    for (int i = 0; i < 20; ++i) std::filesystem::remove(numbered(i));
  }
}

// A file a user may take for a note is told about once, however often it
// changes; nothing is sent for it.
TEST_F(LoopTest, AFileThatIsNoNoteIsToldOnce) {
  const auto txt = tmp_.path() / "Work" / "notes.txt";
  write_file(txt, "one");
  loop_->on_fs(fs::Created{txt}, at(0ms));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  write_file(txt, "two");
  loop_->on_fs(fs::Modified{txt}, at(1s));
  EXPECT_EQ(run_until_quiet(), std::vector<std::string>{});
  EXPECT_EQ(activity(),
            std::vector<std::string>{"Not synced: Work/notes.txt \u2014 only .md files are notes"});
}

}  // namespace
}  // namespace tandrel::sync
