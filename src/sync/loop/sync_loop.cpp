#include "sync/loop/sync_loop.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <mutex>

#include "fs/path_order.hpp"
#include "fs/settle.hpp"
#include "runtime/log.hpp"
#include "runtime/select.hpp"
#include "sync/catch_up/catch_up_io.hpp"
#include "sync/catch_up/reconcile.hpp"
#include "sync/core/activity.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/core/too_long.hpp"
#include "sync/disk/conflicts.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/disk/files.hpp"
#include "sync/disk/linked_dir.hpp"
#include "sync/inbound/ship_to_local.hpp"
#include "sync/outbound/local_scan.hpp"
#include "sync/ship/ship_reads.hpp"
#include "sync/words/error_words.hpp"
#include "sync/write/note_writer.hpp"
#include "text/shown.hpp"
#include "text/utf8.hpp"
#include "urbit/session_alarm.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::loop"); }

// The verb of the activity line: the first note action decides.
std::optional<std::string_view> verb_of(const std::vector<std::string>& sent) {
  for (const auto& action : sent) {
    if (action == "update-note" || action == "create-note") return "Updated";
    if (action == "delete-note") return "Deleted";
    if (action == "rename-note" || action == "move-note") return "Renamed";
  }
  return std::nullopt;
}

// Where the file or directory a ship rename or move is about is now, as a
// hint the aggregator understands once it has moved there.
std::optional<fs::FsChange> place_of(const urbit::Event& event, const NotebookSync& nb,
                                     const stdfs::path& sync_dir) {
  if (const auto id = placed_note(event)) {
    const auto it = nb.notes.find(*id);
    if (it == nb.notes.end()) return std::nullopt;
    return fs::Modified{sync_dir / it->second.localPath};
  }
  if (const auto id = placed_folder(event)) {
    const auto it = nb.folders.find(*id);
    if (it == nb.folders.end() || it->second.localPath.empty()) return std::nullopt;
    return fs::DirCreated{sync_dir / nb.localDir / it->second.localPath};
  }
  if (std::holds_alternative<urbit::event::NotebookRenamed>(event))
    return fs::DirCreated{sync_dir / nb.localDir};
  return std::nullopt;
}

// The hint for an entry the program itself moved from `before` to `after`;
// nothing when it did not move (only its record followed a ship change).
std::optional<fs::FsChange> own_move(Disk& disk, const std::optional<fs::FsChange>& before,
                                     const std::optional<fs::FsChange>& after) {
  if (!before || !after || *before == *after) return std::nullopt;
  if (const auto* from = std::get_if<fs::Modified>(&*before)) {
    const stdfs::path& to = std::get<fs::Modified>(*after).path;
    if (!files::exists(disk, to) || files::exists(disk, from->path)) return std::nullopt;
    return fs::Renamed{from->path, to};
  }
  const stdfs::path& from = std::get<fs::DirCreated>(*before).path;
  const stdfs::path& to = std::get<fs::DirCreated>(*after).path;
  if (!files::exists(disk, to) || files::exists(disk, from)) return std::nullopt;
  return fs::DirRenamed{from, to};
}

// One path at or below the other.
bool related(const stdfs::path& a, const stdfs::path& b) {
  return fs::at_or_below(a, b) || fs::at_or_below(b, a);
}

// What the user reads about a change that waits for the ship.
std::string waiting_reason(const LocalSyncError& error) {
  if (error.kind != LocalSyncError::Kind::Channel) return error.display();
  const urbit::ChannelError& e = error.channel;
  switch (e.kind) {
    case urbit::ChannelError::Kind::NoAnswer:
      return "the ship did not answer";
    case urbit::ChannelError::Kind::SessionGone:
      return "logging in to the ship again";
    case urbit::ChannelError::Kind::PutFailed:
      if (urbit::SessionAlarm::session_gone(e.status)) return "logging in to the ship again";
      return "the ship answered " + urbit::status_text(e.status);
    case urbit::ChannelError::Kind::PokeRefused: {
      // The first line of the agent's answer, bounded on a character's edge.
      const std::string_view text(e.text);
      const std::string first = text::shown(text.substr(0, text.find('\n')), 120);
      return first.empty() ? "the ship refused it" : fmt::format("the ship refused it: {}", first);
    }
    case urbit::ChannelError::Kind::Transport:
    case urbit::ChannelError::Kind::SseSetup:
    case urbit::ChannelError::Kind::StreamFailed:
      return "the ship cannot be reached";
  }
  return e.display();
}

bool refused(const LocalSyncError& error) {
  return error.kind == LocalSyncError::Kind::Channel &&
         error.channel.kind == urbit::ChannelError::Kind::PokeRefused;
}

}  // namespace

LocalChange to_local_change(const fs::FsChange& change, const stdfs::path& sync_dir) {
  return std::visit(
      [&](const auto& c) -> LocalChange {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, fs::Renamed> || std::is_same_v<T, fs::DirRenamed>) {
          return LocalChange::renamed(c.from, c.to);
        } else if constexpr (std::is_same_v<T, fs::Rescan>) {
          return LocalChange::rescan_of(sync_dir);
        } else {
          return LocalChange::at(c.path);
        }
      },
      change);
}

SyncLoop::SyncLoop(stdfs::path sync_dir, std::shared_ptr<SharedState> state, ShipDoor& door,
                   runtime::Sender<std::string> activity, LoopOptions options)
    : sync_dir_(std::move(sync_dir)),
      own_disk_(sync_dir_, options.note_cap_mib),
      names_(NameRules::probe(options.disk ? *options.disk : own_disk_, sync_dir_)),
      disk_(options.disk ? *options.disk : own_disk_),
      state_(std::move(state)),
      door_(door),
      activity_(std::move(activity)),
      options_(std::move(options)),
      aggregator_(options_.aggregator),
      unwritten_(sync_dir_),
      gate_(sync_dir_, options_.aggregator.settle_window, options_.delete_limit),
      guard_(options_.delete_limit),
      saver_(sync_dir_, *state_, disk_,
             {.save_after = options_.save_after,
              .save_within = options_.save_within,
              .backoff = options_.backoff},
             clock()) {
  if (!options_.probe) options_.probe = fs::probe_disk;
  options_.push.state_changed = [this] { changed(); };
  options_.push.clock = &clock();
  options_.push.disk = &disk_;
  options_.push.versions = state_->versions.get();
  options_.push.may_delete = [this](std::string_view flag) { return may_delete(flag); };
  options_.push.sent = &state_->sent;
  if (!options_.push.reads) {
    options_.push.reads = std::make_shared<ShipReads>(std::chrono::milliseconds(200), clock());
  }
}

bool SyncLoop::selected(std::string_view flag) const {
  return !options_.push.selected || options_.push.selected(flag);
}

runtime::Clock& SyncLoop::clock() const {
  return options_.clock ? *options_.clock : runtime::system_clock();
}

SyncLoop::~SyncLoop() {
  if (unsaved()) save_state(last_now_);
}

void SyncLoop::start(runtime::SteadyTime now) {
  logger().debug("Sync loop running, waiting for SSE events and FS changes...");
  resume_holds(now);
}

// ---- ship -> local ----------------------------------------------------------

void SyncLoop::on_ship(const std::optional<urbit::SseMessage>& message, runtime::SteadyTime now) {
  last_now_ = now;
  on_ship(message);
}

void SyncLoop::on_ship(const std::optional<urbit::SseMessage>& message) {
  if (!message) {
    logger().warn("SSE disconnected \u2014 local->ship sync continues, ship->local paused");
    stream_open_ = false;
    return;
  }
  if (std::holds_alternative<urbit::message::Disconnected>(*message)) {
    logger().warn("SSE disconnected \u2014 ship->local paused until the stream is back");
    return;
  }
  if (std::holds_alternative<urbit::message::Resumed>(*message)) {
    // Whatever waited for the ship goes now rather than at its next retry.
    if (!queue_.empty() || !unwritten_.empty()) {
      logger().info("Ship stream resumed; {} changes to send again, {} to write again",
                    queue_.size(), unwritten_.size());
    }
    retry_now(last_now_);
    publish_waiting();  // after a new selection, too
    return;
  }
  if (const auto* error = std::get_if<urbit::message::Error>(&*message)) {
    logger().warn("SSE error: {}", error->text);
    return;
  }
  const auto& response = std::get<urbit::message::AgentResponse>(*message).response;
  if (const auto* snapshot = std::get_if<urbit::Snapshot>(&response)) {
    logger().debug("Received snapshot for {}/{}", snapshot->host, snapshot->flagName);
    activity(fmt::format("Connected to {}/{}", snapshot->host, snapshot->flagName));
    return;
  }
  apply_ship_event(std::get<urbit::Update>(response).update);
  if (!gate_.empty()) release_waiting(last_now_);
  publish_waiting();
  save_if_due(last_now_, false);
}

void SyncLoop::apply_ship_event(const urbit::Event& event) {
  const std::uint64_t id = urbit::notebook_id(event);
  std::optional<std::string> flag;
  {
    std::shared_lock read(state_->lock);
    for (const auto& [f, nb] : state_->state.notebooks) {
      if (nb.notebookId == id) {
        flag = f;
        break;
      }
    }
  }
  if (!flag) {
    logger().warn("SSE event for unknown notebook_id {}", id);
    return;
  }
  std::vector<stdfs::path> untracked;
  {
    std::unique_lock write(state_->lock);
    const Verdict verdict = gate_.admit(event, *flag, state_->state, facts(last_now_));
    if (verdict == Verdict::Hold || verdict == Verdict::PutOff) return;
    untracked = verdict == Verdict::Revive ? revive_locked(event, *flag)
                                           : apply_locked(event, *flag, verdict);
  }
  // Files the event left on disk without a record (a conflict copy of local
  // text) are local text the ship does not have yet: offered to it now, as
  // the watcher does not report the program's own writes.
  for (const auto& path : untracked) handle_local(LocalChange::at(path), last_now_, 0);
}

GateFacts SyncLoop::facts(runtime::SteadyTime now) {
  return GateFacts{
      .now = now,
      .is_directory = [this](const stdfs::path& p) { return files::is_directory(disk_, p); },
      .exists = [this](const stdfs::path& p) { return files::exists(disk_, p); },
      .settling = [this](const stdfs::path& p) { return aggregator_.holds(p); },
      .pending =
          [this](const stdfs::path& p) { return aggregator_.holds(p) || queue_.concerns(p); },
      .edited =
          [this](const stdfs::path& p, std::string_view hash) {
            const auto text = disk_.read(p);
            return text && content_hash(*text) != hash;
          },
      .holding = [this](std::string_view flag) { return guard_.holding(flag); },
      .deleted_lately =
          [this, now](std::string_view flag) {
            return window_.lately(flag, DeletionSide::Ship, now);
          },
      .ours = [this](const std::string& flag, std::uint64_t id,
                     std::string_view digest) { return state_->sent.ours(flag, id, digest); }};
}

void SyncLoop::release_waiting(runtime::SteadyTime now) {
  std::vector<stdfs::path> untracked;
  {
    std::unique_lock write(state_->lock);
    gate_.release(
        state_->state, facts(now),
        [&](const std::string& flag, const urbit::Event& event, Verdict verdict) {
          auto left = apply_locked(event, flag, verdict);
          untracked.insert(untracked.end(), left.begin(), left.end());
        },
        [&](const std::string& flag, std::vector<urbit::Event> deletions) {
          hold_ship_deletions(flag, std::move(deletions));
        });
  }
  for (const auto& path : untracked) handle_local(LocalChange::at(path), now, 0);
}

std::vector<stdfs::path> SyncLoop::apply_locked(const urbit::Event& event, const std::string& flag,
                                                Verdict verdict, int failures) {
  if (!selected(flag)) {
    // Deselected: nothing of the ship's reaches its directory; the
    // catch-up of a later selection brings what it missed.
    logger().debug("Ignoring a ship change to {}: not selected", flag);
    return {};
  }
  // A later word on a note or folder refused as too long tries it again as
  // a creation; what lands inside a refused folder is refused with it.
  if (auto again = too_long_.follow(flag, event)) {
    return apply_locked(*again, flag, Verdict::Apply);
  }
  if (auto inner = too_long_.inside_refused(flag, event)) {
    refuse_too_long(flag, event, *inner, kPathTooLongWhy);
    return {};
  }
  NotebookSync& nb = state_->state.notebooks.at(flag);
  // This change is the ship's latest word on its subject: an older one of
  // the same kind still waiting to be written is moot.
  unwritten_.drop_superseded_by(event);
  if (const auto id = subject_of(event); verdict == Verdict::Echo && id) {
    nb.notes.change(*id, [&](NoteSync& echo) {
      // A text we sent whose answer was lost: recorded as the answer would
      // have, so the file's later edits go out on top of it.
      if (const auto* e = std::get_if<urbit::event::NoteUpdated>(&event);
          e && e->note.revision >= echo.revision) {
        if (auto hash = content_hash(e->note.bodyMd); hash != echo.contentHash) {
          if (state_->versions) state_->versions->keep_base(e->note.bodyMd, hash);
          echo.contentHash = std::move(hash);
          state_->sent.forget(flag, *id);
        }
      }
      echo.revision = std::max(echo.revision, revision_of(event));
    });
    changed();
    return {};
  }
  const std::string description = describe_event(event);
  std::vector<Merge> merged;
  ApplyContext ctx = apply_context();
  ctx.merged = &merged;
  const auto before = place_of(event, nb, sync_dir_);
  if (!root_present(last_now_)) {
    // Nothing is written into a bare mount point or a directory made anew.
    const int count = failures + 1;
    unwritten_.wait(Unwritten::Change{.flag = flag,
                                      .event = event,
                                      .failures = count,
                                      .due = last_now_ + options_.backoff.after(count),
                                      .why = sync_dir_gone(sync_dir_).display()});
    return {};
  }
  if (inside_notebook(event) && !files::is_directory(disk_, sync_dir_ / nb.localDir)) {
    // Its directory went with no word of it: written now, the change would
    // make it anew around one note. The notebook comes back whole instead.
    if (!restore_notebook(flag, fmt::format("\u2193 Restored {} from the ship: its directory "
                                            "was removed here",
                                            nb.localDir))) {
      unwritten_.wait(Unwritten::Change{.flag = flag,
                                        .event = event,
                                        .failures = failures + 1,
                                        .due = last_now_ + options_.backoff.after(failures + 1),
                                        .why = "bringing " + flag + " back from the ship"});
    }
    return {};
  }
  const auto removed = ship_deletion(event, nb);
  auto paths = apply_event(ctx, event, flag, state_->state);
  if (paths && removed) window_.went(flag, *removed, last_now_);
  // Hints still settling below the old place follow the move now, not
  // whenever the watcher reports it: a save settled at the old place
  // meanwhile would find nothing there, and never be sent.
  if (const auto moved = own_move(disk_, before, place_of(event, nb, sync_dir_)))
    aggregator_.add(*moved, last_now_);
  if (!paths && paths.error().kind == SyncError::Kind::Io) {
    if (const auto why = too_long(paths.error().io)) {
      refuse_too_long(flag, event, inner_path(paths.error().io.detail, nb, event), *why);
      return {};
    }
  }
  if (!paths) {
    // Kept, never dropped: the disk may take it later (space freed, a
    // permission put back), and the file must not stay stale.
    const std::string error = paths.error().display();
    const int count = failures + 1;
    const auto wait = options_.backoff.after(count);
    if (paths.error().kind == SyncError::Kind::Io && behind_link(paths.error().io)) {
      // Waits like a change for a directory that is not there.
    } else if (failures == 0) {
      logger().error("Failed to apply ship event: {}", error);
      activity("Error: " + words(paths.error()));
      activity(fmt::format("Retrying in {} s: the ship's change could not be written ({})",
                           std::chrono::ceil<std::chrono::seconds>(wait).count(),
                           words(paths.error())));
    } else {
      logger().warn("Still cannot apply ship event ({}): {}", description, error);
    }
    unwritten_.wait(Unwritten::Change{.flag = flag,
                                      .event = event,
                                      .failures = count,
                                      .due = last_now_ + wait,
                                      .why = "the ship's change could not be written: " + error});
    return {};
  }
  changed();
  if (!paths->empty()) activity("\u2193 " + description);
  // A folder in at last: what was refused inside it comes after it.
  std::vector<stdfs::path> untracked;
  if (const auto* made = std::get_if<urbit::event::FolderCreated>(&event)) {
    for (const auto& inside : too_long_.take_inside(flag, made->folderId)) {
      auto left = apply_locked(inside, flag, Verdict::Apply);
      untracked.insert(untracked.end(), left.begin(), left.end());
    }
  }
  // A merged file holds the edit here on top of the ship's text: it goes
  // out like any local edit.
  for (auto& m : merged) {
    activity(merged_line(m));
    untracked.push_back(std::move(m.path));
  }
  for (const auto& path : *paths) {
    const auto rel = rel_path::relative_text(path, sync_dir_);
    if (rel && is_note_path(*rel, state_->state) && !state_->state.find_note_by_path(*rel) &&
        files::is_file(disk_, path)) {
      const std::string name = path.filename().string();
      if (is_conflict_name(name)) {
        activity(kept_both_line(name));
      }
      untracked.push_back(path);
    }
  }
  return untracked;
}

ApplyContext SyncLoop::apply_context() {
  // The loop saves once per burst, not per change.
  return {.disk = disk_,
          .sync_dir = sync_dir_,
          .names = names_,
          .now = clock().wall_seconds(),
          .save_state = false,
          .versions = state_->versions.get(),
          .sent = &state_->sent};
}

std::vector<stdfs::path> SyncLoop::revive_locked(const urbit::Event& event,
                                                 const std::string& flag) {
  if (!selected(flag)) return {};
  const urbit::Note& note = std::get<urbit::event::NoteUpdated>(event).note;
  const ApplyContext ctx = apply_context();
  auto kept = keep_as_new_note(ctx, note, flag, state_->state);
  if (!kept) {
    // The text is nowhere else now: said where the user looks.
    logger().error("Cannot keep {}'s newer text: {}", note.title, kept.error().display());
    activity(
        fmt::format("Error: {} changed on the ship while it was being deleted here, and its "
                    "text could not be kept: {}",
                    note.title, words(kept.error())));
    return {};
  }
  activity(
      fmt::format("\u2193 Kept {}: it changed on the ship while its deletion here was on its "
                  "way, so it is a note again",
                  note.title));
  return {*kept};
}

// ---- local -> ship ----------------------------------------------------------

void SyncLoop::on_fs(const fs::FsChange& change, runtime::SteadyTime now) {
  last_now_ = now;
  if (const auto* rescan = std::get_if<fs::Rescan>(&change); rescan && rescan->error) {
    const std::string text = "FS watcher error: " + rescan->error->display();
    logger().error("{}", text);
    activity("Error: " + words(*rescan->error));
  }
  aggregator_.add(change, now);
  // The disk changed where a ship change waits to be written: try it now.
  if (!unwritten_.empty()) {
    const LocalChange local = to_local_change(change, sync_dir_);
    std::unique_lock write(state_->lock);
    unwritten_.hasten_near(local, state_->state, now);
  }
}

void SyncLoop::on_deadline(runtime::SteadyTime now) {
  last_now_ = now;
  over_limit_.clear();
  // A read of the ship serves the delete checks of one batch of settled
  // changes at most: news from between batches is never read stale.
  options_.push.reads->forget();
  // What is on its way, for the status: a push whose answer is awaited,
  // from the moment it holds the records (a catch-up may hold them first).
  const auto on_its_way = [&](std::size_t left) {
    if (!options_.status) return;
    options_.status->set_sending(
        left == 0 ? std::nullopt
                  : std::optional(Sending{.changes = left, .since = clock().wall_seconds()}));
  };
  const auto push = [&](const LocalChange& change, int failures, std::size_t left) {
    std::unique_lock write(state_->lock);
    on_its_way(left);
    push_locked(change, now, failures, 0);
  };
  const auto entries = aggregator_.due(now);
  std::size_t left = entries.size();
  for (const auto& entry : entries) {
    for (const auto& change : fs::settle(entry, options_.probe)) {
      const LocalChange local = to_local_change(change, sync_dir_);
      queue_.drop(local.path);  // the latest state replaces an older attempt
      push(local, 0, left);
      save_if_due(now, false);
    }
    --left;
  }
  const auto retries = queue_.take_due(now);
  left = retries.size();
  for (const auto& retry : retries) {
    push(retry.change, retry.failures, left--);
    save_if_due(now, false);
  }
  on_its_way(0);
  if (!unwritten_.empty()) {
    std::unique_lock write(state_->lock);
    retry_unapplied(now);
  }
  if (!gate_.empty()) release_waiting(now);
  publish_waiting();
  save_if_due(now, false);
}

std::optional<runtime::SteadyTime> SyncLoop::next_deadline() const {
  std::optional<runtime::SteadyTime> next = aggregator_.next_deadline();
  if (const auto* retry = queue_.first(); retry && (!next || retry->due < *next)) next = retry->due;
  if (const auto gate = gate_.next_deadline(); gate && (!next || *gate < *next)) next = gate;
  if (const auto save = saver_.next_deadline(); save && (!next || *save < *next)) next = save;
  if (const auto write = unwritten_.next_deadline(); write && (!next || *write < *next))
    next = write;
  return next;
}

void SyncLoop::on_idle(runtime::SteadyTime now) {
  last_now_ = now;
  save_if_due(now, true);
}

void SyncLoop::changed() { saver_.changed(last_now_); }

void SyncLoop::save_if_due(runtime::SteadyTime now, bool idle) {
  if (saver_.due(now, idle)) save_state(now);
}

void SyncLoop::save_state(runtime::SteadyTime now) {
  if (!unsaved()) return;
  if (agreed()) {
    // The last sync time says when both sides last agreed, not when
    // something last moved.
    std::unique_lock write(state_->lock);
    state_->state.last_sync = clock().wall_seconds();
  }
  if (const auto failed = saver_.save(now)) activity("Error: " + words(*failed));
}

void SyncLoop::retry_now(runtime::SteadyTime now) {
  queue_.all_due(now);
  unwritten_.all_due(now);
}

bool SyncLoop::root_present(runtime::SteadyTime now) {
  const bool present = holds_marker(disk_, sync_dir_);
  if (present == root_present_) return present;
  root_present_ = present;
  if (!present) {
    const std::string why = sync_dir_gone(sync_dir_).display();
    logger().error("Paused: {}", why);
    activity("Paused: " + why);
    return false;
  }
  logger().info("{} is back; syncing again", sync_dir_);
  activity(fmt::format("Resumed: {} is back", sync_dir_.string()));
  // What waited goes now, and what changed meanwhile is looked for.
  retry_now(now);
  aggregator_.add(fs::Rescan{}, now);
  return true;
}

bool SyncLoop::agreed() const {
  return queue_.empty() && unwritten_.empty() && gate_.empty() && guard_.empty() &&
         !aggregator_.next_deadline() &&
         (!options_.status || options_.status->get() == LinkState::Live);
}

void SyncLoop::publish_waiting() {
  // Deletions held in a notebook deselected since wait for no word: its
  // records stay, and selecting it again catches it up with the ship.
  bool dropped = false;
  for (const auto& h : guard_.held()) {
    if (selected(h.flag)) continue;
    guard_.release(h.flag);
    dropped = true;
    logger().info("No longer holding deletions in {}: it is not selected", h.flag);
    activity(
        fmt::format("No longer holding {} deletions in {}: it is not selected", h.notes, h.flag));
  }
  if (dropped) persist_holds();
  if (!options_.status) return;
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& h : guard_.held()) counts.emplace_back(h.flag, h.notes);
  if (listed_news_ || counts != published_held_) {
    // Only when something changed: a hold can name thousands of notes.
    std::vector<HeldCount> held;
    for (const auto& [flag, notes] : counts) {
      const auto named = std::ranges::find(listed_, flag, &HeldCount::flag);
      held.push_back(named == listed_.end() ? HeldCount{.flag = flag, .notes = notes}
                                            : HeldCount{.flag = flag,
                                                        .notes = notes,
                                                        .here = named->here,
                                                        .ship = named->ship,
                                                        .before = named->before});
    }
    options_.status->set_held(std::move(held));
    published_held_ = std::move(counts);
    listed_news_ = false;
  }
  const std::size_t count = queue_.size() + unwritten_.size();
  if (count == 0) {
    options_.status->set_waiting(std::nullopt);
    if (agreed()) options_.status->agreed_at(clock().wall_seconds());
    return;
  }
  const PushQueue::Retry* first_retry = queue_.first();
  const Unwritten::Change* first_write = unwritten_.first();
  const bool retry_first = first_retry && (!first_write || first_retry->due <= first_write->due);
  const runtime::SteadyTime due = retry_first ? first_retry->due : first_write->due;
  const auto in = std::chrono::ceil<std::chrono::seconds>(std::max(due - last_now_, {}));
  options_.status->set_waiting(
      Waiting{.changes = count,
              .reason = retry_first ? first_retry->why : first_write->why,
              .retry_at = clock().wall_seconds() + static_cast<std::uint64_t>(in.count()),
              .since = clock().wall_seconds()});
}

void SyncLoop::retry_unapplied(runtime::SteadyTime now, const stdfs::path* near) {
  for (const Unwritten::Change& waiting : unwritten_.take(now, state_->state, near)) {
    if (!state_->state.notebooks.contains(waiting.flag) || !selected(waiting.flag)) continue;
    const auto target = unwritten_.target(waiting, state_->state);
    const Verdict verdict =
        ShipGate::on_write(waiting.event, state_->state.notebooks.at(waiting.flag));
    const auto left = apply_locked(waiting.event, waiting.flag, verdict, waiting.failures);
    if (!unwritten_.waits_again(waiting.event)) {
      logger().info("Applied ship event after all: {}", describe_event(waiting.event));
      // Local changes that waited for it go now.
      if (target) {
        queue_.hasten([&](const stdfs::path& path) { return related(*target, path); }, now);
      }
    }
    for (const auto& path : left) push_locked(LocalChange::at(path), now, 0, 0);
  }
}

SyncLoop::ShipText SyncLoop::take_ship_text(const stdfs::path& path, int depth,
                                            runtime::SteadyTime now, bool gone_only) {
  const auto rel = rel_path::relative_text(path, sync_dir_);
  if (!rel) return ShipText::None;
  const auto ref = state_->state.find_note_by_path(*rel);
  if (!ref) return ShipText::None;
  const std::string flag = ref->flag;
  const std::uint64_t id = ref->note.noteId;
  const std::uint64_t notebook_id = ref->notebookId;
  const std::uint64_t recorded = ref->note.revision;
  auto notes = door_.notes(flag);
  if (!notes) {
    logger().warn("Cannot read {} to see why the ship refused: {}", flag, notes.error().display());
    return ShipText::None;
  }
  const auto note = std::ranges::find_if(*notes, [&](const urbit::Note& n) { return n.id == id; });
  if (note == notes->end()) {
    // Deleted there: a deletion put off behind this very change would wait
    // for it as it waits for the ship, so the deletion goes first.
    const auto deletion = gate_.take_deletion(id);
    if (!deletion) return ShipText::None;
    logger().info("{} was deleted on the ship meanwhile; that comes first", ref->note.title);
    for (const auto& untracked : apply_locked(*deletion, flag, Verdict::Apply))
      push_locked(LocalChange::at(untracked), now, 0, depth + 1);
    return ShipText::Taken;
  }
  if (gone_only) return ShipText::None;
  if (note->revision < recorded) {
    return take_older_ship_text(path, flag, *note, depth, now) ? ShipText::Taken : ShipText::None;
  }
  if (note->revision == recorded) return ShipText::None;
  logger().info("{} changed on the ship meanwhile (revision {}, {} recorded); its text comes first",
                note->title, note->revision, recorded);
  const urbit::Event update = urbit::event::NoteUpdated{
      .noteId = id, .notebookId = notebook_id, .revision = note->revision, .note = *note};
  // Through the gate like any ship change: the user may be saving the file
  // again right now, and a save cut by the replacement would be lost.
  const Verdict verdict = gate_.admit(update, flag, state_->state, facts(now));
  if (verdict == Verdict::Hold || verdict == Verdict::PutOff) return ShipText::Waits;
  const auto left = verdict == Verdict::Revive ? revive_locked(update, flag)
                                               : apply_locked(update, flag, verdict);
  for (const auto& untracked : left) push_locked(LocalChange::at(untracked), now, 0, depth + 1);
  return ShipText::Taken;
}

bool SyncLoop::take_older_ship_text(const stdfs::path& path, const std::string& flag,
                                    const urbit::Note& note, int depth, runtime::SteadyTime now) {
  // The ship went back in time: the text here stays and goes out on top of
  // the ship's revision; the ship's older one is kept beside it.
  const auto local = disk_.read(path);
  if (!local) return false;
  const std::string ship_hash = content_hash(note.bodyMd);
  logger().warn("{} is older on the ship (revision {}); keeping the text here", note.title,
                note.revision);
  std::optional<stdfs::path> copy;
  if (content_hash(*local) != ship_hash) {
    auto written = write_conflict_copy(disk_, path, note.bodyMd);
    if (!written) {
      logger().error("Cannot keep the ship's older text of {}: {}", note.title,
                     written.error().display());
      return false;
    }
    copy = std::move(*written);
  }
  state_->state.notebooks.at(flag).notes.change(note.id, [&](NoteSync& r) {
    r.revision = note.revision;
    r.contentHash = ship_hash;
  });
  changed();
  activity(went_back_line(flag, 1));
  if (copy) push_locked(LocalChange::at(*copy), now, 0, depth + 1);
  return true;
}

void SyncLoop::handle_local(const LocalChange& change, runtime::SteadyTime now, int failures) {
  std::unique_lock write(state_->lock);
  push_locked(change, now, failures, 0);
}

void SyncLoop::push_locked(const LocalChange& change, runtime::SteadyTime now, int failures,
                           int depth) {
  if (!root_present(now)) {
    // Whatever the directory shows now says nothing of what the user did.
    push_later(change, now, failures, sync_dir_gone(sync_dir_).display());
    return;
  }
  if (change.rescan) {
    if (depth > kMaxRescanDepth) return;
    logger().debug("Comparing {} with the records", change.path);
    for (const auto& found : rescan(disk_, sync_dir_, state_->state)) {
      push_locked(found, now, 0, depth + 1);
    }
    return;
  }
  if (!unwritten_.empty()) {
    // The ship's change to this path goes first; sent before it, the local
    // one would carry a revision the ship has moved past.
    retry_unapplied(now, &change.path);
    if (change.from) retry_unapplied(now, &*change.from);
    if (unwritten_.holds_back(change, state_->state)) {
      const Unwritten::Change* first = unwritten_.first();
      logger().info("{}: waiting until the ship's change to it is written", change.path);
      queue_.wait({.change = change, .failures = failures, .due = first->due, .why = first->why});
      return;
    }
  }
  if (park_with_held(change)) return;
  auto pushed = push_local_change(change, sync_dir_, state_->state, door_, options_.push);
  if (!pushed && refused(pushed.error()) && depth <= kMaxRescanDepth) {
    // A rename or move names the note by where its file was.
    auto taken = take_ship_text(change.path, depth, now);
    if (taken == ShipText::None && change.from)
      taken = take_ship_text(*change.from, depth, now, true);
    switch (taken) {
      case ShipText::Taken:
        // The ship's newer text is on disk now (the local one kept beside it
        // where it differed); what is still local goes out on top of it.
        push_locked(change, now, failures, depth + 1);
        return;
      case ShipText::Waits:
        // Once the ship's text is written (the gate lets it go when the
        // file has settled), what is still local goes out on top of it.
        push_later(change, now, failures, "the ship's newer text comes first");
        return;
      case ShipText::None:
        break;
    }
  }
  if (!pushed) {
    // The first failure is told; the ship's full answer (an error page, say)
    // is for the debug log, not once per retry at error level.
    const std::string error = pushed.error().display();
    if (failures == 0) {
      logger().error("Failed to push local change to ship: {}", words(pushed.error()));
      activity("Error: " + words(pushed.error()));
    }
    logger().debug("Failed to push local change to ship: {}", error);
    if (pushed.error().kind != LocalSyncError::Kind::OutsideSyncRoot) {
      // Kept, never dropped: tried again after a pause that grows.
      const int count = failures + 1;
      const auto wait = options_.backoff.after(count);
      std::string why = waiting_reason(pushed.error());
      if (failures == 0) {
        activity(fmt::format("Retrying in {} s: {}",
                             std::chrono::ceil<std::chrono::seconds>(wait).count(), why));
      }
      queue_.wait({.change = change, .failures = count, .due = now + wait, .why = std::move(why)});
    }
    return;
  }
  if (const auto rel = rel_path::relative_text(change.path, sync_dir_)) {
    const bool bad_now =
        std::ranges::any_of(pushed->bad, [&](const auto& b) { return b.rel == *rel; });
    if (!bad_now) queue_.sent(*rel);  // fixed: a later fault is news again
  }
  for (const auto& bad : pushed->bad) report_bad(bad);
  for (const auto& skipped : pushed->not_synced) {
    if (!told_not_synced_.insert(skipped.rel).second) continue;
    logger().debug("Not synced: {} \u2014 {}", skipped.rel, skipped.why);
    activity(fmt::format("Not synced: {} \u2014 {}", skipped.rel, skipped.why));
  }
  for (const auto& flag : pushed->held) guard_.keep(flag, change);
  for (const auto& gone : pushed->deleted)
    gate_.deleted_here(gone.flag, gone.noteId, gone.revision, now);
  count_deleted_here(pushed->deleted, now);
  for (const auto& flag : pushed->restore) {
    const std::string dir =
        state_->state.notebooks.contains(flag) ? state_->state.notebooks.at(flag).localDir : flag;
    if (!restore_notebook(
            flag, fmt::format("\u2193 Restored {} from the ship: its directory was removed here, "
                              "and deleting a notebook's directory does not delete the notebook. "
                              "To stop syncing it, deselect it",
                              dir))) {
      push_later(change, now, failures, fmt::format("bringing {} back from the ship", flag));
      return;
    }
  }
  if (pushed->rescan && depth <= kMaxRescanDepth) {
    push_locked(LocalChange::rescan_of(sync_dir_), now, 0, depth);
  }
  if (const auto verb = verb_of(pushed->sent); verb && change.path.has_filename()) {
    activity(
        fmt::format("\u2191 {} {}", *verb, text::utf8::lossy(change.path.filename().string())));
  }
  for (const auto& rel : pushed->replaced_theirs) {
    activity(fmt::format("Replaced the ship's text of {}; the previous text is kept in its history",
                         text::utf8::lossy(std::filesystem::path(rel).filename().string())));
  }
}

void SyncLoop::push_later(const LocalChange& change, runtime::SteadyTime now, int failures,
                          std::string why) {
  const int count = failures + 1;
  queue_.wait({.change = change,
               .failures = count,
               .due = now + options_.backoff.after(count),
               .why = std::move(why)});
}

bool SyncLoop::restore_notebook(const std::string& flag, const std::string& line) {
  if (!state_->state.notebooks.contains(flag) || !selected(flag)) return true;
  const ApplyContext ctx = apply_context();
  auto report = reconcile(ctx, door_, flag, state_->state);
  changed();
  if (!report) {
    const std::string error = report.error().display();
    logger().error("Failed to restore {} from the ship: {}", flag, error);
    activity("Error: " + words(report.error()));
    return false;
  }
  for (auto& event : report->unapplied) {
    unwritten_.wait(Unwritten::Change{.flag = flag,
                                      .event = std::move(event),
                                      .failures = 1,
                                      .due = last_now_ + options_.backoff.after(1),
                                      .why = "the ship's change could not be written"});
  }
  for (const auto& bad : report->bad) report_bad(bad);
  if (report->went_back > 0) activity(went_back_line(flag, report->went_back));
  if (!line.empty()) {
    logger().warn("{}", line);
    activity(line);
  }
  return true;
}

bool SyncLoop::behind_link(const IoError& problem) {
  const auto link = linked_dir(disk_, sync_dir_, problem);
  if (!link) return false;
  if (told_not_synced_.insert(*link).second) {
    logger().debug("Not synced: {} \u2014 {}", *link, kLinkedDirWhy);
    activity(fmt::format("Not synced: {} \u2014 {}", *link, kLinkedDirWhy));
  }
  return true;
}

std::string SyncLoop::inner_path(const std::string& abs, const NotebookSync& nb,
                                 const urbit::Event& event) const {
  if (const auto rel = rel_path::relative_text(abs, sync_dir_ / nb.localDir); rel && !rel->empty())
    return *rel;
  if (const auto* n = std::get_if<urbit::event::NoteCreated>(&event))
    return sanitize_filename(n->note.title) + ".md";
  if (const auto* f = std::get_if<urbit::event::FolderCreated>(&event))
    return sanitize_filename(f->folder.name);
  return describe_event(event);
}

void SyncLoop::refuse_too_long(const std::string& flag, const urbit::Event& event,
                               const std::string& inner, std::string_view why) {
  too_long_.keep(flag, event, inner);
  tell_not_synced(fmt::format("Not synced: {} \u2014 {}", shown_place(flag, inner), why));
}

void SyncLoop::tell_not_synced(std::string line) {
  if (!told_not_synced_.insert(line).second) return;
  logger().warn("{}", line);
  activity(std::move(line));
}

void SyncLoop::report_bad(const step::BadFile& bad) {
  if (behind_link(bad.problem)) return;
  if (const auto why = too_long(bad.problem)) {
    // Made here past what the file system holds: never sent, never a deletion.
    tell_not_synced(fmt::format("Not synced: {} \u2014 {}", text::shown(bad.rel, 200), *why));
    return;
  }
  if (!queue_.news(bad)) return;
  if (bad.problem.is_too_large()) {
    const std::string line =
        fmt::format("Not synced: {} is larger than {} MiB", bad.rel, bad.problem.cap_mib);
    logger().warn("{}", line);
    activity(line);
    return;
  }
  logger().warn("Skipping {}: {}", bad.rel, bad.problem.display());
  activity(fmt::format("Error: Cannot send {}: {}", bad.rel, words(bad.problem)));
}

void SyncLoop::activity(std::string line) {
  (void)activity_.send(std::move(line));  // a closed queue loses the line, nothing more
}

// ---- the thread ---------------------------------------------------------------

void run_sync_loop(SyncLoop& loop, runtime::Receiver<urbit::SseMessage>& ship,
                   runtime::Receiver<fs::FsChange>& changes, runtime::Clock& clock,
                   std::stop_token stop, runtime::Receiver<DeletionDecision>* decisions) {
  auto rng = runtime::make_select_rng();
  loop.start(clock.now());
  bool changes_open = true;
  const auto decide = [&](std::optional<DeletionDecision>& decision) {
    if (!decision) {
      decisions = nullptr;  // nobody can decide any more
      return;
    }
    auto said = loop.decide(decision->flag, decision->choice, clock.now());
    if (decision->answer) decision->answer->set_value(std::move(said));
  };
  for (;;) {
    runtime::Receiver<urbit::SseMessage>* a = loop.stream_open() ? &ship : nullptr;
    runtime::Receiver<fs::FsChange>* b = changes_open ? &changes : nullptr;
    if (!a && !b) {
      logger().warn("All channels closed, sync loop exiting");
      break;
    }
    if (stop.stop_requested()) break;
    const auto next = loop.next_deadline();
    if (loop.unsaved() && (!next || *next > clock.now())) {
      // Unsaved changes wait for the end of the burst: take what is queued
      // (in a random order, as select does), and save once nothing is.
      // Timed work that is due goes through the fair select below instead.
      bool took = false;
      const bool ship_first = (rng() & 1) != 0;
      for (int turn = 0; turn < 2 && !took; ++turn) {
        if ((turn == 0) == ship_first) {
          if (!a) continue;
          auto got = a->try_receive();
          if (got) {
            loop.on_ship(*got, clock.now());
            took = true;
          } else if (got.error() == runtime::QueueError::Closed) {
            loop.on_ship(std::nullopt, clock.now());
            took = true;
          }
        } else {
          if (!b) continue;
          auto got = b->try_receive();
          if (got) {
            loop.on_fs(*got, clock.now());
            took = true;
          } else if (got.error() == runtime::QueueError::Closed) {
            changes_open = false;
            took = true;
          }
        }
      }
      if (took) {
        if (LoopRest* rest = loop.rest()) rest->took();
        continue;
      }
      loop.on_idle(clock.now());
    }
    // Without work pending, wake now and then anyway: cheap, and no wait
    // depends on the clock's representable maximum.
    const auto due = loop.next_deadline();
    LoopRest* rest = loop.rest();
    if (rest && !due && !loop.unsaved()) rest->resting();
    auto got = runtime::select_until(
        a, b, decisions, due.value_or(clock.now() + std::chrono::hours(1)), clock, stop, rng);
    if (!got) break;  // stopped
    if (rest) rest->took();
    std::visit(
        [&](auto& outcome) {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, runtime::First<urbit::SseMessage>>) {
            loop.on_ship(outcome.value, clock.now());
          } else if constexpr (std::is_same_v<T, runtime::Second<fs::FsChange>>) {
            if (outcome.value) {
              loop.on_fs(*outcome.value, clock.now());
            } else {
              changes_open = false;
            }
          } else if constexpr (std::is_same_v<T, runtime::Third<DeletionDecision>>) {
            decide(outcome.value);
          } else {
            loop.on_deadline(clock.now());
          }
        },
        *got);
  }
  if (loop.unsaved()) loop.save_state(clock.now());
  logger().debug("Sync loop exited");
}

}  // namespace tandrel::sync
