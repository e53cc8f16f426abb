// Local edits reaching the ship, end to end: the simulated ship in process, a
// real sync directory watched with inotify, the sync loop on its own thread.
// Each save pattern is reproduced with the system calls the editors and
// tools make (see the notes on editor saves), and each test checks what the
// ship ends with (text, note id, number of updates) and what the state records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "fs/watcher.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/bounded_wait.hpp"
#include "support/channel_stream.hpp"
#include "support/editor_saves.hpp"
#include "support/files.hpp"
#include "support/note_tables.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/content.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/loop/sync_loop.hpp"
#include "urbit/client.hpp"

namespace tandrel::sync {
namespace {

using testing::note_path;
using testing::parse_notes;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kFlag = "~zod/work";
constexpr auto kSettle = 150ms;

constexpr std::string_view kSeed = R"({"notebooks": [{"flagName": "work", "title": "Work",
  "notes": [{"title": "Plan", "bodyMd": "alpha\n"}, {"title": "other", "bodyMd": "o\n"}],
  "folders": [{"name": "Other", "notes": []}]}]})";

class Rig {
 public:
  explicit Rig(bool stream = true, std::chrono::milliseconds answer_timeout = 3s) {
    write_file(tmp_ / "seed.json", kSeed);
    devship::Options options;
    options.seed_file = (tmp_ / "seed.json").string();
    ship_ = std::make_unique<devship::Ship>(options);
    client_.emplace(ship_->url());
    EXPECT_TRUE(client_->login(ship_->code()));
    seed_local();
    lock_.emplace(DirLock::acquire(sync_dir_).value());

    auto [ship_tx, ship_rx] = runtime::make_queue<urbit::SseMessage>(256);
    ship_rx_ = std::move(ship_rx);
    ship_tx_ = std::move(ship_tx);
    auto [fs_tx, fs_rx] = runtime::make_queue<fs::FsChange>(256);
    fs_rx_ = std::move(fs_rx);
    fs_tx_ = std::move(fs_tx);
    auto [act_tx, act_rx] = runtime::make_queue<std::string>(4096);
    activity_rx_ = std::move(act_rx);

    urbit::EyreChannel stream_channel(ship_->url(), client_->client());
    EXPECT_TRUE(stream_channel.subscribe("~zod", "/v0/notes/~zod/work/stream"));
    stream_channel_.emplace(std::move(stream_channel));
    if (stream) start_stream();

    door_ = std::make_unique<ChannelDoor>(
        urbit::UrbitClient::from_existing(ship_->url(), client_->client()), "~zod", answer_timeout);
    LoopOptions loop_options;
    loop_options.aggregator.settle_window = kSettle;
    loop_options.backoff = Backoff{200ms, 1s};
    loop_options.rest = rest_;
    loop_ = std::make_unique<SyncLoop>(sync_dir_, state_, *door_, std::move(act_tx), loop_options);
    EXPECT_TRUE(watcher_.start(sync_dir_, fs_tx_));
    loop_task_ = runtime::Task([this](std::stop_token stop) {
      run_sync_loop(*loop_, ship_rx_, fs_rx_, runtime::system_clock(), stop);
    });
  }

  ~Rig() {
    loop_task_.stop_and_join();
    watcher_.stop();
    sse_task_.stop_and_join();
  }

  void start_stream() {
    sse_task_ = runtime::Task([this, tx = ship_tx_](std::stop_token stop) mutable {
      (void)testing::start_sse(std::move(*stream_channel_), std::move(tx), stop);
    });
  }

  // Waits until the loop has dealt with everything so far: at rest, and
  // still at rest a settle window later without having taken anything (an
  // echo of the ship, a late notification).
  [[nodiscard]] bool quiet() {
    return eventually([&] {
      if (!rest_->at_rest()) return false;
      const auto turns = rest_->turns();
      std::this_thread::sleep_for(kSettle);
      return rest_->at_rest() && rest_->turns() == turns;
    });
  }
  // How many times the loop has taken something to handle.
  std::uint64_t turns() const { return rest_->turns(); }

  const stdfs::path& dir() const { return sync_dir_; }
  stdfs::path work(std::string_view rel) const { return sync_dir_ / "Work" / rel; }
  devship::Ship& ship() { return *ship_; }
  fs::FsWatcher& watcher() { return watcher_; }
  runtime::Sender<fs::FsChange>& changes() { return fs_tx_; }

  std::vector<urbit::Note> ship_notes() {
    return parse_notes(ship_->notes_json(std::string(kFlag))).value();
  }
  std::vector<urbit::Folder> ship_folders() {
    return urbit::parse_folders(ship_->folders_json(std::string(kFlag))).value();
  }
  std::optional<urbit::Note> ship_note(std::string_view title) {
    for (auto& n : ship_notes()) {
      if (n.title == title) return n;
    }
    return std::nullopt;
  }
  std::optional<urbit::Note> ship_note_by_id(std::uint64_t id) {
    for (auto& n : ship_notes()) {
      if (n.id == id) return n;
    }
    return std::nullopt;
  }
  std::optional<urbit::Folder> ship_folder_by_id(std::uint64_t id) {
    for (auto& f : ship_folders()) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }
  std::optional<urbit::Folder> ship_folder(std::string_view name) {
    for (auto& f : ship_folders()) {
      if (f.name == name) return f;
    }
    return std::nullopt;
  }
  // Another user's update of `note`, made on the ship.
  bool their_update(const urbit::Note& note, std::string_view body) {
    return ship_
        ->act({{"_flag", std::string(kFlag)},
               {"update-note",
                {{"noteId", note.id},
                 {"notebookId", note.notebookId},
                 {"bodyMd", body},
                 {"expectedRevision", note.revision}}}},
              "~nec")
        .has_value();
  }
  bool ship_has(std::string_view title, std::string_view body) {
    const auto n = ship_note(title);
    return n && n->bodyMd == body;
  }

  // A copy of the record of a note, by id.
  std::optional<NoteSync> record(std::uint64_t id) {
    std::shared_lock lock(state_->lock);
    const auto& notes = state_->state.notebooks.at(std::string(kFlag)).notes;
    const auto it = notes.find(id);
    if (it == notes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<FolderSync> folder_record(std::uint64_t id) {
    std::shared_lock lock(state_->lock);
    const auto& folders = state_->state.notebooks.at(std::string(kFlag)).folders;
    const auto it = folders.find(id);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
  // The state as saved on disk.
  SyncState saved_state() { return SyncState::load(sync_dir_).value(); }

  // Every activity line so far.
  const std::vector<std::string>& activity() {
    while (auto line = activity_rx_.try_receive()) lines_.push_back(std::move(*line));
    return lines_;
  }
  std::size_t activity_count(std::string_view prefix) {
    return std::ranges::count_if(activity(), [&](const auto& l) { return l.starts_with(prefix); });
  }

 private:
  // What an initial sync would leave: the notebook's files and records.
  void seed_local() {
    const auto entries = client_->get_notebooks().value();
    const auto folders = client_->get_folders(kFlag).value();
    const auto notes = client_->get_notes(kFlag).value();
    const FolderTable table = folder_map(folders);
    NotebookSync nb{.notebookId = entries.at(0).notebook.id, .title = "Work", .localDir = "Work"};
    stdfs::create_directories(sync_dir_ / "Work");
    for (const auto& f : folders) {
      const std::string rel = is_root_folder(f) ? "" : folder_path(f.id, table);
      if (!rel.empty()) stdfs::create_directories(sync_dir_ / "Work" / rel);
      nb.folders[f.id] = {f.id, f.name, f.parentFolderId, rel};
    }
    for (const auto& n : notes) {
      const std::string rel = note_path("Work", n, table);
      write_file(sync_dir_ / rel, n.bodyMd);
      nb.notes.put({n.id, n.title, n.folderId, n.revision, content_hash(n.bodyMd), rel, 0});
    }
    state_->state = SyncState::fresh("~zod");
    state_->state.notebooks[std::string(kFlag)] = std::move(nb);
    ASSERT_TRUE(state_->state.save(sync_dir_));
  }

  testing::TempDir tmp_;
  stdfs::path sync_dir_ = tmp_.path() / "Notes";
  std::unique_ptr<devship::Ship> ship_;
  std::optional<urbit::UrbitClient> client_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
  std::shared_ptr<LoopRest> rest_ = std::make_shared<LoopRest>();
  runtime::Receiver<urbit::SseMessage> ship_rx_;
  runtime::Sender<urbit::SseMessage> ship_tx_;
  runtime::Receiver<fs::FsChange> fs_rx_;
  runtime::Sender<fs::FsChange> fs_tx_;  // kept so a stopped watcher does not close the queue
  runtime::Receiver<std::string> activity_rx_;
  std::vector<std::string> lines_;
  std::optional<urbit::EyreChannel> stream_channel_;
  std::unique_ptr<ChannelDoor> door_;
  std::optional<DirLock> lock_;  // the sync directory's marker
  std::unique_ptr<SyncLoop> loop_;
  fs::FsWatcher watcher_;
  runtime::Task sse_task_;
  runtime::Task loop_task_;
};

void rename_file(const stdfs::path& from, const stdfs::path& to) { stdfs::rename(from, to); }

TEST(LocalEdits, EverySavePatternIsOneUpdateOfTheSameNote) {
  Rig rig;
  const auto plan = rig.ship_note("Plan").value();
  const stdfs::path path = rig.work("Plan.md");
  const auto& patterns = testing::editor_saves();
  std::uint64_t revision = plan.revision;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string text = "text " + std::to_string(i) + "\n";
    patterns[i].save(path, text);
    ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", text); })) << patterns[i].name;
    ASSERT_TRUE(rig.quiet());
    const auto now = rig.ship_note("Plan").value();
    EXPECT_EQ(now.id, plan.id) << patterns[i].name;
    EXPECT_EQ(now.revision, revision + 1) << patterns[i].name << ": one update per save";
    revision = now.revision;
    const auto record = rig.record(plan.id).value();
    EXPECT_EQ(record.contentHash, content_hash(text)) << patterns[i].name;
    EXPECT_EQ(record.revision, now.revision) << patterns[i].name;
    EXPECT_EQ(read_file(path), text) << patterns[i].name;
  }
  EXPECT_EQ(rig.ship_notes().size(), 2u);  // no note created or deleted on the way
  EXPECT_EQ(rig.saved_state().notebooks.at("~zod/work").notes.at(plan.id).contentHash,
            content_hash("text 6\n"));
  EXPECT_EQ(rig.activity_count("Error"), 0u);
}

TEST(LocalEdits, NewFoldersComeBeforeTheirNotes) {
  Rig rig;
  // A folder tree copied in from elsewhere: one move, no events for its files.
  const stdfs::path outside = rig.dir().parent_path() / "outside";
  write_file(outside / "proj" / "A.md", "a\n");
  write_file(outside / "proj" / "sub" / "deep.md", "deep\n");
  rename_file(outside / "proj", rig.work("proj"));
  // mkdir -p and a write straight after.
  write_file(rig.work("x/y/N.md"), "n\n");

  ASSERT_TRUE(eventually([&] {
    return rig.ship_has("A", "a\n") && rig.ship_has("deep", "deep\n") && rig.ship_has("N", "n\n");
  }));
  ASSERT_TRUE(rig.quiet());
  const auto proj = rig.ship_folder("proj").value();
  const auto sub = rig.ship_folder("sub").value();
  const auto y = rig.ship_folder("y").value();
  EXPECT_EQ(sub.parentFolderId, proj.id);
  EXPECT_EQ(y.parentFolderId, rig.ship_folder("x").value().id);
  EXPECT_EQ(rig.ship_note("A")->folderId, proj.id);
  EXPECT_EQ(rig.ship_note("deep")->folderId, sub.id);
  EXPECT_EQ(rig.ship_note("N")->folderId, y.id);
  EXPECT_EQ(rig.ship_folders().size(), 6u);  // root, Other, proj, sub, x, y: none twice
  EXPECT_EQ(rig.ship_notes().size(), 5u);
  const auto deep = rig.record(rig.ship_note("deep")->id).value();
  EXPECT_EQ(deep.localPath, "Work/proj/sub/deep.md");
  EXPECT_EQ(deep.folderId, sub.id);
  EXPECT_EQ(rig.folder_record(sub.id).value().localPath, "proj/sub");
}

TEST(LocalEdits, MovesAndDirectoryRenamesKeepIdentities) {
  Rig rig;
  const auto plan = rig.ship_note("Plan").value();
  const auto other = rig.ship_folder("Other").value();
  rename_file(rig.work("Plan.md"), rig.work("Other/Plan.md"));
  ASSERT_TRUE(eventually([&] { return rig.ship_note("Plan")->folderId == other.id; }));

  rename_file(rig.work("Other"), rig.work("Renamed"));
  ASSERT_TRUE(eventually([&] { return rig.ship_folder("Renamed").has_value(); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(rig.ship_folder("Renamed")->id, other.id);
  EXPECT_EQ(rig.record(plan.id).value().localPath, "Work/Renamed/Plan.md");

  // An edit inside the renamed directory is an update of the same note.
  write_file(rig.work("Renamed/Plan.md"), "moved and edited\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", "moved and edited\n"); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(rig.ship_note("Plan")->id, plan.id);
  EXPECT_EQ(rig.ship_notes().size(), 2u);
  EXPECT_EQ(rig.ship_folders().size(), 2u);
  EXPECT_TRUE(std::ranges::count(rig.activity(), "\u2191 Renamed Plan.md") >= 1);
}

// A note renamed or moved here while another user renames or moves it on
// the ship: whichever reaches the ship last, the file ends with the name and
// folder the ship ends with, and it stays the same note.
TEST(LocalEdits, ANoteRenamedOrMovedOnBothSidesAtOnceEndsAlikeOnBoth) {
  struct Race {
    std::string name;
    std::string local_to;  // relative to Work
    std::string action;    // the other user's: "rename-note" or "move-note"
  };
  const std::vector<Race> races = {
      {"renamed on both sides", "Goals.md", "rename-note"},
      {"renamed here, moved there", "Goals.md", "move-note"},
      {"moved here, renamed there", "Other/Plan.md", "rename-note"},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    Rig rig;
    const auto plan = rig.ship_note("Plan").value();
    const auto other = rig.ship_folder("Other").value();
    rename_file(rig.work("Plan.md"), rig.work(race.local_to));
    nlohmann::json args = {{"noteId", plan.id}, {"notebookId", plan.notebookId}};
    if (race.action == "rename-note") args["title"] = "Idea";
    if (race.action == "move-note") args["folderId"] = other.id;
    ASSERT_TRUE(rig.ship().act({{"_flag", "~zod/work"}, {race.action, args}}, "~nec"));

    // Where the ship's note says its file is, and every file holding its text.
    const auto expected = [&] {
      const auto note = rig.ship_note_by_id(plan.id).value();
      const std::string dir = note.folderId == other.id ? "Other/" : "";
      return rig.work(dir + sanitize_filename(note.title) + ".md");
    };
    const auto holding = [&] {
      std::vector<stdfs::path> found;
      for (const auto& e : stdfs::recursive_directory_iterator(rig.work(""))) {
        if (e.is_regular_file() && e.path().extension() == ".md" &&
            read_file(e.path()) == plan.bodyMd)
          found.push_back(e.path());
      }
      return found;
    };
    EXPECT_TRUE(eventually([&] { return holding() == std::vector{expected()}; }))
        << "expected " << expected() << ", found " << ::testing::PrintToString(holding());
    ASSERT_TRUE(rig.quiet());
    EXPECT_EQ(holding(), std::vector{expected()});
    EXPECT_EQ(rig.ship_notes().size(), 2u) << "the same note, not a new one";
    EXPECT_EQ(rig.record(plan.id).value().localPath,
              "Work/" + stdfs::relative(expected(), rig.work("")).generic_string());
    EXPECT_EQ(rig.activity_count("Error"), 0u);
  }
}

// A folder's directory renamed here while another user renames the folder
// or changes a note in it: whichever reaches the ship last names the folder
// on both sides, it stays the same folder, and every note in it keeps its
// latest text in the renamed directory.
TEST(LocalEdits, AFolderRenamedHereWhileTheShipChangesItEndsAlikeOnBoth) {
  for (const std::string action : {"rename-folder", "update-note", "create-note"}) {
    SCOPED_TRACE(action);
    Rig rig;
    const auto other = rig.ship_folder("Other").value();
    const auto their = [&](const std::string& verb, nlohmann::json args) {
      args["notebookId"] = other.notebookId;
      return rig.ship().act({{"_flag", "~zod/work"}, {verb, args}}, "~nec").has_value();
    };
    ASSERT_TRUE(
        their("create-note", {{"folderId", other.id}, {"title", "Task"}, {"bodyMd", "t\n"}}));
    ASSERT_TRUE(eventually([&] { return stdfs::exists(rig.work("Other/Task.md")); }));
    ASSERT_TRUE(rig.quiet());
    const auto task = rig.ship_note("Task").value();

    rename_file(rig.work("Other"), rig.work("Mine"));
    if (action == "rename-folder") {
      ASSERT_TRUE(their(action, {{"folderId", other.id}, {"name", "Theirs"}}));
    } else if (action == "update-note") {
      ASSERT_TRUE(rig.their_update(task, "their edit\n"));
    } else {
      ASSERT_TRUE(
          their(action, {{"folderId", other.id}, {"title", "New"}, {"bodyMd", "their new\n"}}));
    }

    // The folder's directory as the ship names it, and what every note in it holds.
    const auto expected = [&] {
      std::map<stdfs::path, std::string> files;
      for (const auto& n : rig.ship_notes()) {
        if (n.folderId != other.id) continue;
        const auto folder = rig.ship_folder_by_id(other.id).value();
        files[stdfs::path(sanitize_filename(folder.name)) / (sanitize_filename(n.title) + ".md")] =
            n.bodyMd;
      }
      return files;
    };
    const auto found = [&] {
      std::map<stdfs::path, std::string> files;
      for (const auto& e : stdfs::recursive_directory_iterator(rig.work(""))) {
        const auto rel = stdfs::relative(e.path(), rig.work(""));
        if (e.is_regular_file() && rel.has_parent_path()) files[rel] = read_file(e.path());
      }
      return files;
    };
    EXPECT_TRUE(eventually([&] {
      return found() == expected() && rig.ship_folders().size() == 2u;
    })) << "expected "
        << ::testing::PrintToString(expected()) << ", found " << ::testing::PrintToString(found());
    ASSERT_TRUE(rig.quiet());
    EXPECT_EQ(found(), expected());
    EXPECT_EQ(rig.ship_folders().size(), 2u) << "the same folder, not a new one";
    EXPECT_EQ(rig.ship_note_by_id(task.id).value().folderId, other.id);
    const auto name = rig.ship_folder_by_id(other.id).value().name;
    EXPECT_EQ(rig.folder_record(other.id).value().localPath, sanitize_filename(name));
    EXPECT_EQ(rig.activity_count("Error"), 0u);
  }
}

TEST(LocalEdits, DirectoriesMadeForShipChangesAreNotEchoed) {
  Rig rig;
  const auto notebook_id = rig.ship_folders().at(0).notebookId;
  const auto pokes = rig.ship().pokes_handled();
  ASSERT_TRUE(rig.ship().act(
      {{"_flag", "~zod/work"},
       {"create-folder",
        {{"name", "FromShip"}, {"notebookId", notebook_id}, {"parentFolderId", nullptr}}}},
      "~nec"));
  ASSERT_TRUE(eventually([&] { return stdfs::is_directory(rig.work("FromShip")); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(rig.ship().pokes_handled(), pokes);
  EXPECT_EQ(std::ranges::count_if(rig.ship_folders(), [](auto& f) { return f.name == "FromShip"; }),
            1);
}

TEST(LocalEdits, RefusedOrUnreachableShipKeepsTheChangeAndRetries) {
  Rig rig;
  rig.ship().nack_next_poke("busy");
  write_file(rig.work("Plan.md"), "after a refusal\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", "after a refusal\n"); }));
  EXPECT_GE(rig.activity_count("Error: The ship refused the change: busy"), 1u);

  rig.ship().fail_puts(502);
  write_file(rig.work("Plan.md"), "while away\n");
  ASSERT_TRUE(eventually(
      [&] { return rig.activity_count("Error: The ship answered 502 Bad Gateway") > 0; }));
  EXPECT_TRUE(rig.ship_has("Plan", "after a refusal\n"));
  EXPECT_EQ(rig.record(rig.ship_note("Plan")->id)->contentHash, content_hash("after a refusal\n"));
  rig.ship().fail_puts(0);
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", "while away\n"); }));
}

// The ship refuses the stale update; that brings its newer text down at
// once (no event needed): the local text goes to a conflict copy, which
// reaches the ship as a note of its own. The update is not tried again.
TEST(LocalEdits, AnotherUsersNewerEditIsNotOverwritten) {
  Rig rig(/*stream=*/false);
  const auto plan = rig.ship_note("Plan").value();
  ASSERT_TRUE(rig.their_update(plan, "theirs\n"));
  write_file(rig.work("Plan.md"), "mine\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan.conflict", "mine\n"); }));
  EXPECT_TRUE(rig.ship_has("Plan", "theirs\n"));
  EXPECT_EQ(read_file(rig.work("Plan.md")), "theirs\n");
  EXPECT_EQ(read_file(rig.work("Plan.conflict.md")), "mine\n");
  EXPECT_EQ(rig.activity_count("Error:"), 0u);

  // The ship's own event changes nothing more.
  const auto turns = rig.turns();
  rig.start_stream();
  ASSERT_TRUE(eventually([&] { return rig.turns() > turns; })) << "the event came";
  ASSERT_TRUE(rig.quiet());
  EXPECT_TRUE(rig.ship_has("Plan", "theirs\n"));
  EXPECT_EQ(read_file(rig.work("Plan.md")), "theirs\n");
  EXPECT_EQ(read_file(rig.work("Plan.conflict.md")), "mine\n");
}

TEST(LocalEdits, LostNotificationsAreFoundByARescan) {
  Rig rig;
  rig.watcher().stop();  // nothing is reported from here on
  write_file(rig.work("Plan.md"), "edited unseen\n");
  write_file(rig.work("Other/New.md"), "new unseen\n");
  stdfs::remove(rig.work("other.md"));
  ASSERT_TRUE(rig.changes().send(fs::Rescan{}));
  ASSERT_TRUE(eventually([&] {
    return rig.ship_has("Plan", "edited unseen\n") && rig.ship_has("New", "new unseen\n") &&
           !rig.ship_note("other");
  }));
  EXPECT_EQ(rig.ship_note("New")->folderId, rig.ship_folder("Other")->id);
}

TEST(LocalEdits, AFileThatIsNotUtf8IsReportedOnceAndSkipped) {
  Rig rig;
  write_file(rig.work("Bad.md"), "caf\xe9\n");
  ASSERT_TRUE(
      eventually([&] { return rig.activity_count("Error: Cannot send Work/Bad.md") == 1; }));
  write_file(rig.work("Bad.md"), "caf\xe9\n");  // saved again unchanged
  write_file(rig.work("Plan.md"), "still syncing\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", "still syncing\n"); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(rig.activity_count("Error: Cannot send Work/Bad.md"), 1u);
  EXPECT_FALSE(rig.ship_note("Bad"));
  write_file(rig.work("Bad.md"), "caf\xc3\xa9\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Bad", "caf\xc3\xa9\n"); }));
}

TEST(LocalEdits, ASilentShipKeepsTheChangePendingUntilItAnswers) {
  Rig rig(/*stream=*/true, /*answer_timeout=*/400ms);
  const auto plan = rig.ship_note("Plan").value();
  write_file(rig.work("Plan.md"), "before\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", "before\n"); }));
  ASSERT_TRUE(rig.quiet());

  // The ship takes connections but answers nothing for a while.
  rig.ship().delay_responses(4s);
  const auto silent_from = std::chrono::steady_clock::now();
  write_file(rig.work("Plan.md"), "during\n");
  ASSERT_TRUE(eventually(
      [&] { return rig.activity_count("Error: The ship did not answer a change in time") > 0; }));
  // Still inside the silence (the ship has not even read the poke yet): the
  // change is pending, its record untouched.
  ASSERT_LT(std::chrono::steady_clock::now() - silent_from, 3s) << "machine too slow to tell";
  EXPECT_TRUE(rig.ship_has("Plan", "before\n"));
  EXPECT_EQ(rig.record(plan.id)->contentHash, content_hash("before\n"));

  rig.ship().delay_responses(0ms);
  ASSERT_TRUE(eventually([&] {
    return rig.ship_has("Plan", "during\n") &&
           rig.record(plan.id)->contentHash == content_hash("during\n");
  }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(read_file(rig.work("Plan.md")), "during\n");
  EXPECT_EQ(rig.ship_notes().size(), 2u);
  EXPECT_EQ(rig.saved_state().notebooks.at("~zod/work").notes.at(plan.id).contentHash,
            content_hash("during\n"));

  // Answered promptly again: the next save goes straight through.
  write_file(rig.work("Plan.md"), "after\n");
  ASSERT_TRUE(eventually([&] { return rig.ship_has("Plan", "after\n"); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(rig.ship_note("Plan")->id, plan.id);
  EXPECT_EQ(rig.record(plan.id)->revision, rig.ship_note("Plan")->revision);
}

// Another user's changes the stream has not brought yet, met by local
// deletes: only what was seen here is deleted, and the ship's news reaches
// the disk once the stream does.
TEST(LocalEdits, ADeleteTakesOnlyWhatWasSeenHere) {
  Rig rig(/*stream=*/false);
  const auto plan = rig.ship_note("Plan").value();
  const auto other = rig.ship_folder("Other").value();
  write_file(rig.work("Other/Old.md"), "old\n");
  ASSERT_TRUE(eventually([&] {
    const auto old = rig.ship_note("Old");
    return old && rig.record(old->id).has_value();
  }));
  ASSERT_TRUE(rig.their_update(plan, "theirs\n"));
  ASSERT_TRUE(rig.ship().act({{"_flag", "~zod/work"},
                              {"create-note",
                               {{"notebookId", plan.notebookId},
                                {"folderId", other.id},
                                {"title", "New"},
                                {"bodyMd", "unseen\n"}}}},
                             "~nec"));

  stdfs::remove(rig.work("Plan.md"));
  stdfs::remove_all(rig.work("Other"));
  ASSERT_TRUE(eventually([&] { return !rig.ship_note("Old"); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_TRUE(rig.ship_has("Plan", "theirs\n"));
  EXPECT_TRUE(rig.ship_has("New", "unseen\n"));
  EXPECT_EQ(rig.ship_note("New")->folderId, other.id);
  EXPECT_TRUE(rig.ship_folder("Other").has_value());

  rig.start_stream();
  ASSERT_TRUE(eventually([&] {
    return stdfs::exists(rig.work("Plan.md")) && stdfs::exists(rig.work("Other/New.md"));
  }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(read_file(rig.work("Plan.md")), "theirs\n");
  EXPECT_EQ(read_file(rig.work("Other/New.md")), "unseen\n");
  EXPECT_FALSE(stdfs::exists(rig.work("Other/Old.md")));
  EXPECT_EQ(rig.ship_notes().size(), 3u);  // Plan, other, New
  EXPECT_EQ(rig.activity_count("Error"), 0u);
}

// A directory removed and made again before its removal settled (as when a
// ship change puts a note back in it first): what went with it is deleted.
TEST(LocalEdits, ADirectoryRemovedAndMadeAgainStillLosesWhatWentWithIt) {
  Rig rig;
  write_file(rig.work("Other/Old.md"), "old\n");
  write_file(rig.work("Other/Kept.md"), "kept\n");
  ASSERT_TRUE(eventually([&] {
    const auto old = rig.ship_note("Old");
    const auto kept = rig.ship_note("Kept");
    return old && kept && rig.record(old->id) && rig.record(kept->id);
  }));
  ASSERT_TRUE(rig.quiet());

  // Moved to a trash out of the tree, as file managers do: one hint for all.
  rename_file(rig.work("Other"), rig.dir().parent_path() / "Trash-Other");
  write_file(rig.work("Other/Kept.md"), "kept\n");
  ASSERT_TRUE(eventually([&] { return !rig.ship_note("Old"); }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_TRUE(rig.ship_has("Kept", "kept\n"));
  EXPECT_EQ(rig.ship_note("Kept")->folderId, rig.ship_folder("Other")->id);
  EXPECT_FALSE(stdfs::exists(rig.work("Other/Old.md")));
}

// A slow ship takes a new note but its answer comes too late: the retry
// finds the note made by the first attempt and takes it over.
TEST(LocalEdits, ANewNoteWhoseAnswerCameTooLateIsMadeOnce) {
  Rig rig(/*stream=*/true, /*answer_timeout=*/300ms);
  rig.ship().pace(devship::Pace{.per_action = 1s});
  write_file(rig.work("Fresh.md"), "made once\n");
  ASSERT_TRUE(eventually(
      [&] { return rig.activity_count("Error: The ship did not answer a change in time") > 0; }));
  rig.ship().pace(devship::Pace{});
  ASSERT_TRUE(eventually([&] {
    const auto fresh = rig.ship_note("Fresh");
    return fresh && rig.record(fresh->id).has_value();
  }));
  ASSERT_TRUE(rig.quiet());
  EXPECT_EQ(std::ranges::count_if(rig.ship_notes(), [](auto& n) { return n.title == "Fresh"; }), 1);
  EXPECT_EQ(read_file(rig.work("Fresh.md")), "made once\n");
}

}  // namespace
}  // namespace tandrel::sync
