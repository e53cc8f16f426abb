// The room sync/loop: time, order and saving (this loop, which composes the rooms
// below, its deletion handling, the state saver, the notebooks a running sync keeps
// in step). Includes every room but sync/engine.
// What each room may include: src/layers.txt.
//
// The sync loop: one thread that takes, one at a time, messages of the ship's
// event stream (applied to the disk by apply_event) and the watcher's change
// hints (held until their path settles, then pushed by push_local_change),
// and puts one activity line per visible outcome on the activity queue.
//
//   ship stream --on_ship--> ship_gate: apply, echo, or wait while a local
//                            change there is pending --> apply_event
//                            --> files + records; not written: retried
//   watcher ---on_fs--> aggregator (settle window) --on_deadline--> push
//                       --> ship + records; refused or unanswered: retried
//   records changed --> state_saver (idle, count or time bound) --> state.json
//
// The loop's next deadline is the earliest of its parts'.
//
// `SyncLoop` is the loop's logic as a step object: the thread hands it what
// it received and the time, and asks when it next needs to be woken. It holds
// no thread and never sleeps, so tests drive it with a manual clock.
// `run_sync_loop` is the thread's body.
//
// Nothing is dropped and nothing ends the loop but stop. Hints for one path
// coalesce into its latest state; a change the ship refused or did not
// answer stays pending and is tried again with back-off (and at once after
// `retry_now`); an update the ship refused because its text changed there
// meanwhile brings that text down first (the local text kept as a conflict
// copy where it differs). A ship change that could not be written to disk
// is tried again with back-off, at once when its path changes on disk or
// after `retry_now`; until then local changes at that path wait, since they
// would go out with a revision the ship has moved past. What waits, and
// why, is published in the link status ("Retrying in 8 s: the ship did not
// answer" in the activity). Which ship events wait for a local change, and
// which are our own echo, the ship gate decides (ship_gate.hpp).
//
// The state file is saved once per burst, not per change (state_saver.hpp):
// the handlers only change the records, and the loop saves them when its
// queues are momentarily empty, after `save_after` changes or `save_within`
// since the first unsaved one, whichever comes first, and when it stops. Note files are
// still written crash-safely one by one; records a crash loses are repaired
// by the reconcile every connect runs (a file holding the ship's text is
// recorded, a created note is adopted by its text).
//
// Logs under tandrel::sync::loop. Activity lines: "↓ {description}" for a
// ship change that touched the disk, "Connected to {host}/{flagName}" for a
// snapshot, "↑ {Updated|Deleted|Renamed} {file name}" for a pushed note
// change, "Error: {error}" for failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "fs/aggregator.hpp"
#include "fs/fs_change.hpp"
#include "fs/path_probe.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "sync/core/backoff.hpp"
#include "sync/core/link_status.hpp"
#include "sync/core/local_change.hpp"
#include "sync/core/too_long.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "sync/disk/deferred_flush_disk.hpp"
#include "sync/disk/names.hpp"
#include "sync/inbound/ship_gate.hpp"
#include "sync/inbound/ship_to_local.hpp"
#include "sync/inbound/unwritten.hpp"
#include "sync/loop/state_saver.hpp"
#include "sync/outbound/local_to_ship.hpp"
#include "sync/outbound/push_queue.hpp"
#include "sync/records/state.hpp"
#include "sync/store/shared_state.hpp"
#include "urbit/channel.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

// Whether the loop's thread is at rest: nothing was queued, nothing is due
// and nothing is unsaved when it last went to wait, and it has taken nothing
// since. For whoever must know that every change so far was dealt with (a
// test's check); the loop's own decisions never read it.
class LoopRest {
 public:
  bool at_rest() const { return resting_.load(); }
  // How many times the loop has taken something to handle.
  std::uint64_t turns() const { return turns_.load(); }

  void resting() { resting_.store(true); }
  void took() {
    resting_.store(false);
    turns_.fetch_add(1);
  }

 private:
  std::atomic<bool> resting_{false};
  std::atomic<std::uint64_t> turns_{0};
};

struct LoopOptions {
  fs::AggregatorOptions aggregator;  // the watcher hints' settle window
  Backoff backoff;                   // for pushes, ship changes not written, and failed saves
  PushOptions push;                  // its state_changed is the loop's own
  fs::PathProbe probe;               // empty: the disk
  Disk* disk =
      nullptr;  // where ship changes are written and local ones looked at; null: the real disk
  // Wall time for the records and the status, and the push's waits; null:
  // the system clock. The loop's steady time is what its callers hand in.
  runtime::Clock* clock = nullptr;
  // Where what waits is published, and whether the ship's stream is live;
  // null: nowhere (the last sync time then moves whenever nothing waits).
  std::shared_ptr<LinkStatus> status;
  // Unsaved record changes are saved at the latest after this many changes
  // or this long after the first of them.
  std::size_t save_after = 200;
  std::chrono::milliseconds save_within{200};
  // Deletions of more than this much of a notebook wait for the user's word.
  DeleteLimit delete_limit;
  // The note cap of the disk the loop makes (disk.hpp); 0: none. A disk
  // given in `disk` brings its own.
  std::uint64_t note_cap_mib = 0;
  // Told by the loop's thread when it rests and when it takes something; null:
  // nobody asks.
  std::shared_ptr<LoopRest> rest;
};

class SyncLoop {
 public:
  SyncLoop(std::filesystem::path sync_dir, std::shared_ptr<SharedState> state, ShipDoor& door,
           runtime::Sender<std::string> activity, LoopOptions options = {});
  // Saves what is still unsaved.
  ~SyncLoop();
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Logs that the loop runs, and says what became of deletions held when
  // the program last stopped (killed while holding): nothing of them was
  // deleted without the user's word, and what is gone is brought back.
  void start(runtime::SteadyTime now);

  // A message of the ship's stream; nothing: the stream's queue closed.
  void on_ship(const std::optional<urbit::SseMessage>& message);
  // The same, received at `now`.
  void on_ship(const std::optional<urbit::SseMessage>& message, runtime::SteadyTime now);
  // A hint from the watcher, received at `now`.
  void on_fs(const fs::FsChange& change, runtime::SteadyTime now);
  // Handles every settled path and every retry due at `now`.
  void on_deadline(runtime::SteadyTime now);
  // When on_deadline next has work; nothing when nothing waits. Unsaved
  // changes count only while a failed save waits to be tried again.
  std::optional<runtime::SteadyTime> next_deadline() const;

  // Makes every change waiting for a retry due at `now` (after a reconnect).
  void retry_now(runtime::SteadyTime now);

  // The deletions held for the user's word, by notebook.
  std::vector<HeldDeletions> held_deletions() const { return guard_.held(); }
  // Where the thread tells whether it rests; null when nobody asks.
  LoopRest* rest() const { return options_.rest.get(); }
  // The user's word on `flag`'s held deletions: carried out (on the ship for
  // notes removed here, here for those the ship deleted), or turned down
  // (files brought back from the ship, notes the ship deleted sent back to
  // it, with those that went before the hold).
  // What was really done, in the user's words ("Deleted on the ship: 4
  // notes of ~zod/work"); nothing when nothing is held there.
  std::optional<std::string> decide(const std::string& flag, DeletionChoice choice,
                                    runtime::SteadyTime now);

  // False once the ship's stream queue has closed (the link gave up); then
  // only local changes are handled. A lost stream that the link brings back
  // (Disconnected, then Resumed) keeps it open, and Resumed makes every
  // waiting change due.
  bool stream_open() const { return stream_open_; }
  // Changes waiting for a retry.
  std::size_t pending() const { return queue_.size(); }
  // Ship changes waiting to be written to disk.
  std::size_t unapplied() const { return unwritten_.size(); }

  // True while record changes have not reached the state file.
  bool unsaved() const { return saver_.unsaved(); }
  // Both queues are momentarily empty at `now`: saves unsaved changes
  // (unless a failed save is still waiting for its retry).
  void on_idle(runtime::SteadyTime now);
  // Saves unsaved changes now. A failure is logged and reported once, and
  // the save is tried again after a pause that grows.
  void save_state(runtime::SteadyTime now);

 private:
  void apply_ship_event(const urbit::Event& event);
  // What the gate is told of the disk and the pending local changes.
  GateFacts facts(runtime::SteadyTime now);
  // Applies the events the gate let wait and no longer need to.
  void release_waiting(runtime::SteadyTime now);
  // With the state's write lock held; returns note files the event left
  // without a record. One that fails waits in unwritten_ (`failures` is
  // how often it failed before).
  std::vector<std::filesystem::path> apply_locked(const urbit::Event& event,
                                                  const std::string& flag, Verdict verdict,
                                                  int failures = 0);
  // With the state's write lock held: the newer text of a note deleted here
  // (the gate's Revive) kept as a new file; returns it, for the push.
  std::vector<std::filesystem::path> revive_locked(const urbit::Event& event,
                                                   const std::string& flag);
  // With the state's write lock held: tries again the unapplied changes due
  // at `now`, or (with `near`) those at, above or below that path.
  void retry_unapplied(runtime::SteadyTime now, const std::filesystem::path* near = nullptr);
  // With the state's write lock held: after the ship refused a push of the
  // note at `path`, its current text when the ship moved past the recorded
  // revision, applied with the usual conflict rules (or, when it went back,
  // as take_older_ship_text says).
  enum class ShipText { Taken, Waits, None };
  // Waits: the ship's text waits in the gate for the file to settle. A note
  // the ship deleted meanwhile takes that deletion, when the gate put it
  // off; `gone_only`: nothing else.
  ShipText take_ship_text(const std::filesystem::path& path, int depth, runtime::SteadyTime now,
                          bool gone_only = false);
  // The same when the ship holds an older revision than the recorded one
  // (it went back in time): the local text stays, the ship's is kept as a
  // conflict copy where it differs, and the record takes the ship's revision.
  bool take_older_ship_text(const std::filesystem::path& path, const std::string& flag,
                            const urbit::Note& note, int depth, runtime::SteadyTime now);
  // Publishes what waits, and moves the last sync time when nothing does.
  void publish_waiting();
  bool agreed() const;
  // How the loop writes ship changes: its disk and names, now, no save.
  ApplyContext apply_context();
  void handle_local(const LocalChange& change, runtime::SteadyTime now, int failures);
  // With the state's write lock held.
  void push_locked(const LocalChange& change, runtime::SteadyTime now, int failures, int depth);
  void report_bad(const step::BadFile& bad);
  // A failure behind a directory that is a symbolic link: told once by the
  // link's name (true), nothing else to say of it.
  bool behind_link(const IoError& problem);
  // A ship change whose path the file system cannot hold: told once by
  // `inner` (relative to the notebook directory), kept if a creation.
  void refuse_too_long(const std::string& flag, const urbit::Event& event, const std::string& inner,
                       std::string_view why);
  // Says `line` (a "Not synced" line) in the log and the activity, once.
  void tell_not_synced(std::string line);
  // Where `abs` lies in the notebook, else what `event` names.
  std::string inner_path(const std::string& abs, const NotebookSync& nb,
                         const urbit::Event& event) const;
  // Held deletions (sync_loop_deletions.cpp).
  // With the state's write lock held: whether a deletion in `flag` may go
  // to the ship; starts a hold when the notes gone there pass the limit.
  bool may_delete(std::string_view flag);
  // With the state's write lock held: a batch of ship deletions over the
  // limit (the gate's), held for the user's word.
  void hold_ship_deletions(const std::string& flag, std::vector<urbit::Event> deletions);
  // With the state's write lock held: directories of `flag` left empty by
  // confirmed ship deletions whose folders the ship no longer has go too.
  void remove_emptied_directories(const std::string& flag,
                                  const std::set<std::filesystem::path>& dirs);
  // Keeps a save of a file whose ship deletion is held with that hold;
  // false when there is none.
  bool park_with_held(const LocalChange& change);
  // With the state's write lock held: the user's word carried out; what
  // was done, in the user's words.
  std::string confirm_locked(const HeldDeletions& held, runtime::SteadyTime now);
  std::string restore_locked(const HeldDeletions& held, runtime::SteadyTime now);
  // With the state's write lock held: notes whose deletion went through
  // written back from the kept texts and sent as new notes; how many came
  // back (a note recorded or a file in its place counts as back already).
  std::size_t bring_back(const std::string& flag, const std::vector<GoneNote>& notes,
                         runtime::SteadyTime now);
  // With the state's write lock held: what is held, kept on disk
  // (held_file.hpp) so a program killed meanwhile can tell at its start.
  void persist_holds();
  // With the state's write lock held: what the run on `side` deleted before
  // `flag`'s hold joins it (and is kept on disk); how many, and their titles.
  std::pair<std::size_t, std::string> join_went(const std::string& flag, DeletionSide side);
  // Deletions held when the program last stopped, brought back (at start).
  void resume_holds(runtime::SteadyTime now);
  // Deletions that went through, counted into their notebook's run.
  void count_deleted_here(const std::vector<DeletedNote>& deleted, runtime::SteadyTime now);
  // The note a ship deletion removes here, before it is applied.
  static std::optional<GoneNote> ship_deletion(const urbit::Event& event, const NotebookSync& nb);

  // With the state's write lock held: a notebook whose directory was
  // removed here, or whose held deletions the user turned down, is caught up
  // with the ship (as at start) instead of emptied on it; `line` is the
  // activity line then (none when empty). False when the ship could not be
  // read.
  bool restore_notebook(const std::string& flag, const std::string& line);
  // Keeps a local change that could not go now for a try after its back-off.
  void push_later(const LocalChange& change, runtime::SteadyTime now, int failures,
                  std::string why);
  // Whether the sync directory still holds its marker (dir_lock.hpp); says
  // so in the activity when that changes, and on its return makes what
  // waited due and asks for a comparison of the tree.
  bool root_present(runtime::SteadyTime now);
  void activity(std::string line);
  // A handler changed the records.
  void changed();
  // Saves when the count or time bound is reached (or `idle`).
  void save_if_due(runtime::SteadyTime now, bool idle);
  runtime::Clock& clock() const;
  // Whether `flag` is selected (options.push.selected); a notebook that is
  // not is inert: none of its changes go out and none of the ship's come in.
  bool selected(std::string_view flag) const;

  std::filesystem::path sync_dir_;
  PosixDisk own_disk_;  // the disk below sync_dir_, unless the options give one
  NameRules names_;     // probed once: every ship event compares names by them
  // Ship changes are written without a flush each; one flush of the file
  // system comes before the state that records them is saved.
  DeferredFlushDisk disk_;
  std::shared_ptr<SharedState> state_;
  ShipDoor& door_;
  runtime::Sender<std::string> activity_;
  LoopOptions options_;
  fs::Aggregator aggregator_;
  PushQueue queue_;      // local changes waiting for a retry
  Unwritten unwritten_;  // ship changes the disk would not take
  ShipGate gate_;        // ship events waiting for a local change
  bool stream_open_ = true;
  bool root_present_ = true;
  TooLong too_long_;                       // the ship's creations the file system cannot hold
  std::set<std::string> told_not_synced_;  // paths whose "Not synced" line was shown
  DeleteGuard guard_;                      // deletions held for the user's word
  DeletionWindow window_;                  // deletions that went, counted over time
  // Notebooks whose held deletions the user confirmed: they go, until no
  // more than the limit is gone there.
  std::set<std::string, std::less<>> confirmed_;
  // Notes gone per notebook, counted once per turn of the loop: the
  // deletions of one settled batch are judged together (with those of the
  // run they join).
  std::map<std::string, bool, std::less<>> over_limit_;
  // The held notes by name, as last kept on disk, and whether the status
  // has them yet.
  std::vector<HeldCount> listed_;
  bool listed_news_ = false;
  std::vector<std::pair<std::string, std::size_t>> published_held_;  // the counts it has
  runtime::SteadyTime last_now_{};  // the latest time handed in, for ship-side follow-ups
  StateSaver saver_;
};

// The change a settled watcher change asks the push to look at.
LocalChange to_local_change(const fs::FsChange& change, const std::filesystem::path& sync_dir);

// The user's word on a notebook's held deletions, carried to the loop's
// thread; `answer` tells what was done, nothing when nothing was held there.
struct DeletionDecision {
  std::string flag;
  DeletionChoice choice = DeletionChoice::Confirm;
  std::shared_ptr<std::promise<std::optional<std::string>>> answer;
};

// The thread's body: waits on the ship's queue (while its stream is open),
// the change queue (until it closes), the user's decisions (when given) and
// the loop's next deadline, whichever comes first (a fair pick when several
// are ready), and hands each to `loop`; with unsaved changes it first looks
// whether the queues are empty and lets the loop save if so. Ends when the
// ship's and the change queue are closed or `stop` fires, after saving what
// is unsaved.
void run_sync_loop(SyncLoop& loop, runtime::Receiver<urbit::SseMessage>& ship,
                   runtime::Receiver<fs::FsChange>& changes, runtime::Clock& clock,
                   std::stop_token stop, runtime::Receiver<DeletionDecision>* decisions = nullptr);

}  // namespace tandrel::sync
