// Both sides of a sync in one process, on a manual clock: the simulated
// ship's notes agent as plain data (no HTTP, no threads), a temporary sync
// directory caught up with it, and the sync loop, fed by hand. What the
// agent says after an action (ours or another member's) waits until
// `deliver` hands it to the loop, as the ship's stream would; local saves
// are told to the loop as the watcher would. `difference` says where the
// two sides disagree, if they do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <devship/agent.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/queue.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"
#include "support/note_tables.hpp"
#include "support/sync_dir.hpp"
#include "sync/catch_up/initial_sync.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/disk/disk.hpp"
#include "sync/loop/sync_loop.hpp"
#include "sync/ship/ship_door.hpp"
#include "urbit/records.hpp"

namespace tandrel::testing {

class TwoSided : public SyncDir {
 public:
  static constexpr std::string_view kFlag = "~zod/work";
  static constexpr std::string_view kOtherFlag = "~zod/journal";
  static constexpr std::string_view kOtherTitle = "Journal \u2013 Tagebuch";

  // `seed`: the agent's fixture (tools/devship/seeds), with a notebook "work".
  explicit TwoSided(std::string_view seed, sync::LoopOptions options = {})
      : agent_("~zod", 1), door_(*this) {
    agent_.seed(nlohmann::json::parse(seed));
    state_->state = sync::SyncState::fresh("~zod");
    lock_.emplace(sync::DirLock::acquire(S).value());
    state_->versions = sync::Versions::open(S);
    const sync::ApplyContext ctx{.disk = sync::posix_disk(),
                                 .sync_dir = S,
                                 .names = {},
                                 .now = clock_.wall_seconds(),
                                 .versions = state_->versions.get()};
    auto pulled = sync::initial_sync(ctx, door_, std::string(kFlag), "Work", state_->state);
    EXPECT_TRUE(pulled) << pulled.error().display();
    // A second notebook beside it, for what moves between the two.
    pulled = sync::initial_sync(ctx, door_, std::string(kOtherFlag), kOtherTitle, state_->state);
    EXPECT_TRUE(pulled) << pulled.error().display();
    auto [tx, rx] = runtime::make_queue<std::string>(1024);
    activity_ = std::move(rx);
    options.clock = &clock_;
    loop_ = std::make_unique<sync::SyncLoop>(S, state_, door_, std::move(tx), options);
  }

  // ---- the ship's side ------------------------------------------------------

  // Another member's notes-action on the notebook ({"update-note": {...}}).
  void their(nlohmann::json action) {
    action["_flag"] = std::string(kFlag);
    auto done = agent_.poke(action, "~nec");
    ASSERT_TRUE(done) << done.error();
    for (auto& u : *done) said_.push_back(std::move(u.response));
  }
  // Another member's new text of the note titled `title`.
  void their_update(std::string_view title, std::string body) {
    const auto n = ship_note(title).value();
    their({{"update-note",
            {{"noteId", n.id},
             {"notebookId", n.notebookId},
             {"bodyMd", std::move(body)},
             {"expectedRevision", n.revision}}}});
  }
  // Another member renames the note titled `title`.
  void their_rename(std::string_view title, std::string to) {
    const auto n = ship_note(title).value();
    their({{"rename-note",
            {{"noteId", n.id}, {"notebookId", n.notebookId}, {"title", std::move(to)}}}});
  }
  // Another member renames the folder named `name`.
  void their_folder_rename(std::string_view name, std::string to) {
    const auto folders =
        urbit::parse_folders(*agent_.scry("/v0/folders/" + std::string(kFlag))).value();
    const auto f = std::ranges::find(folders, name, &urbit::Folder::name);
    ASSERT_NE(f, folders.end()) << name;
    their({{"rename-folder",
            {{"folderId", f->id}, {"notebookId", f->notebookId}, {"name", std::move(to)}}}});
  }
  // Another member deletes the note titled `title`.
  void their_delete(std::string_view title) {
    const auto n = ship_note(title).value();
    their({{"delete-note", {{"noteId", n.id}, {"notebookId", n.notebookId}}}});
  }
  // Hands what the agent said so far to the loop, in order.
  void deliver() {
    auto said = std::move(said_);
    said_.clear();
    for (const auto& response : said) {
      auto parsed = urbit::parse_response(response);
      ASSERT_TRUE(parsed) << parsed.error();
      loop_->on_ship(urbit::SseMessage{urbit::message::AgentResponse{std::move(*parsed)}},
                     clock_.now());
    }
  }
  std::vector<urbit::Note> ship_notes() const {
    return parse_notes(*agent_.scry("/v0/notes/" + std::string(kFlag))).value();
  }
  std::multiset<std::string> ship_texts() const {
    std::multiset<std::string> out;
    for (auto& n : ship_notes()) out.insert(std::move(n.bodyMd));
    return out;
  }
  std::optional<urbit::Note> ship_note(std::string_view title) const {
    for (auto& n : ship_notes()) {
      if (n.title == title) return n;
    }
    return std::nullopt;
  }

  bool ship_folder(std::string_view name) const {
    const auto folders =
        urbit::parse_folders(*agent_.scry("/v0/folders/" + std::string(kFlag))).value();
    return std::ranges::any_of(folders, [&](const urbit::Folder& f) { return f.name == name; });
  }

  // ---- the local side ---------------------------------------------------------

  std::filesystem::path work(std::string_view rel) const { return S / "Work" / rel; }
  // The texts of the notebook's note files here.
  std::multiset<std::string> local_texts() const {
    std::multiset<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(S / "Work")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md")
        out.insert(read_file(entry.path()));
    }
    return out;
  }
  // The watcher's word that `rel` (below Work/) changed.
  void changed(std::string_view rel) { loop_->on_fs(fs::Modified{work(rel)}, clock_.now()); }
  // The watcher's word of any change.
  void changed(const fs::FsChange& change) { loop_->on_fs(change, clock_.now()); }
  // The ship takes the next poke of ours, but its answer is lost.
  void lose_next_answer() { lose_next_answer_ = true; }
  // Any word of the watcher's.
  void told(fs::FsChange change) { loop_->on_fs(std::move(change), clock_.now()); }

  // The loop's activity lines since the last call.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    while (auto line = activity_.try_receive()) out.push_back(std::move(*line));
    return out;
  }
  // The texts kept of the file `rel` (below Work/), newest first.
  std::vector<std::string> kept(std::string_view rel) const {
    std::vector<std::string> out;
    for (const auto& v : state_->versions->history("Work/" + std::string(rel))) {
      out.push_back(state_->versions->text(v.digest).value_or("(missing)") + " [" +
                    std::string(sync::origin_text(v.origin)) + "]");
    }
    return out;
  }

  // ---- time -------------------------------------------------------------------

  void wait(std::chrono::milliseconds d) { clock_.advance(d); }
  // Time passes, and the loop does what falls due meanwhile; what the ship
  // says is handed over only at the end.
  void run_for(std::chrono::milliseconds d) {
    const auto end = clock_.now() + d;
    for (auto next = loop_->next_deadline(); next && *next <= end; next = loop_->next_deadline()) {
      if (*next > clock_.now()) clock_.set(*next);
      loop_->on_deadline(clock_.now());
    }
    clock_.set(end);
  }
  // Runs the loop's timers due now, handing the loop none of the ship's news.
  void tick() { loop_->on_deadline(clock_.now()); }
  // Delivers what the ship said and runs the loop's timers until neither
  // has anything left.
  void settle() {
    for (int turn = 0; turn < 100; ++turn) {
      deliver();
      const auto next = loop_->next_deadline();
      if (!next) {
        if (said_.empty()) return;
        continue;
      }
      if (*next > clock_.now()) clock_.set(*next);
      loop_->on_deadline(clock_.now());
    }
    ADD_FAILURE() << "the loop never came to rest";
  }

  // Where the sides disagree: a ship note without its file and text here,
  // or a note file here the ship does not have. Nothing when they agree.
  std::optional<std::string> difference() const {
    std::map<std::string, std::string> local;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(S / "Work")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md")
        local[entry.path().lexically_relative(S).string()] = read_file(entry.path());
    }
    const auto& nb = state_->state.notebooks.at(std::string(kFlag));
    for (const auto& n : ship_notes()) {
      const auto r = nb.notes.find(n.id);
      if (r == nb.notes.end()) return "no record of ship note " + n.title;
      const auto file = local.find(r->second.localPath);
      if (file == local.end()) return "no file for ship note " + n.title;
      if (file->second != n.bodyMd) {
        return r->second.localPath + " holds \"" + file->second + "\", the ship \"" + n.bodyMd +
               "\"";
      }
      local.erase(file);
    }
    if (!local.empty()) return "not on the ship: " + local.begin()->first;
    return std::nullopt;
  }

 private:
  // The push's pokes and reads, straight to the agent; what it says goes
  // the way of another member's actions.
  class AgentDoor final : public sync::ShipDoor {
   public:
    explicit AgentDoor(TwoSided& sides) : sides_(sides) {}
    std::expected<void, urbit::ChannelError> poke(const json::Json& action) override {
      auto done = sides_.agent_.poke(action, "");
      if (!done) return std::unexpected(urbit::ChannelError::poke_refused(done.error()));
      for (auto& u : *done) sides_.said_.push_back(std::move(u.response));
      if (std::exchange(sides_.lose_next_answer_, false))
        return std::unexpected(urbit::ChannelError::no_answer(0));
      return {};
    }
    std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(
        std::string_view flag) override {
      return parse_notes(*sides_.agent_.scry("/v0/notes/" + std::string(flag))).value();
    }
    std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(
        std::string_view flag) override {
      return urbit::parse_folders(*sides_.agent_.scry("/v0/folders/" + std::string(flag))).value();
    }

   private:
    TwoSided& sides_;
  };

  devship::Agent agent_;
  std::vector<nlohmann::json> said_;
  bool lose_next_answer_ = false;
  AgentDoor door_;
  ManualClock clock_;
  std::optional<sync::DirLock> lock_;
  std::shared_ptr<sync::SharedState> state_ = std::make_shared<sync::SharedState>();
  runtime::Receiver<std::string> activity_;
  std::unique_ptr<sync::SyncLoop> loop_;
};

}  // namespace tandrel::testing
