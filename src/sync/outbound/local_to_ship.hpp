// The room sync/outbound: a settled local change goes out (every look at the disk for
// the push, the resolver, the delete checks, this push and its queue). Includes
// sync/core, disk, records, store and ship; never the inbound side.
// What each room may include: src/layers.txt.
//
// Pushing local changes to the ship: a settled change is resolved against the
// disk and the records (resolver.hpp), each resulting step is sent to the
// notes agent and counts as done only when the agent answered "ok"; then the
// records follow and the state is saved. A step that fails leaves the state
// as it was after the steps before it, so running the same change again
// continues where it stopped.
//
// Runs on the sync loop's thread with the state's write lock held, including
// across the network requests. Log target: tandrel::sync::outbound.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/core/local_change.hpp"
#include "sync/outbound/resolver.hpp"
#include "sync/records/state.hpp"
#include "sync/ship/actions.hpp"
#include "sync/ship/ship_door.hpp"
#include "sync/store/sent_texts.hpp"
#include "sync/store/versions.hpp"
#include "urbit/channel.hpp"
#include "urbit/client.hpp"

namespace tandrel::sync {

class ShipReads;

// A note the push deleted on the ship, at the revision recorded then.
struct DeletedNote {
  std::string flag;
  std::uint64_t noteId = 0;
  std::uint64_t revision = 0;
  // What bringing it back needs: its title, place and text's digest.
  std::string title;
  std::string localPath;
  std::string contentHash;
  bool operator==(const DeletedNote&) const = default;
};

// What a pushed change did, for the activity line.
struct PushOutcome {
  std::vector<std::string> sent;   // action names in order, e.g. "update-note"
  std::vector<step::BadFile> bad;  // files that could not be sent
  // Notebooks whose directory was gone: their deletions were not sent, and
  // the caller brings the notebook back from the ship.
  std::vector<std::string> restore;
  std::vector<step::NotSynced> not_synced;  // for the caller to tell once
  // Notebooks whose deletions `may_delete` held back: the caller keeps the
  // change until the user decides.
  std::vector<std::string> held;
  std::vector<DeletedNote> deleted;  // notes deleted on the ship
  // Files whose update replaced a ship text that had replaced theirs here
  // only minutes before: another member's edit the user may not have seen.
  std::vector<std::string> replaced_theirs;
  bool rescan = false;  // the change asked for a full comparison
};

struct PushOptions {
  runtime::Clock* clock = nullptr;  // also the records' sync times; null: the system clock
  Disk* disk = nullptr;             // where the change is looked at; null: the real disk
  // Where the ship's texts a push replaces or deletes are kept; null: nowhere.
  Versions* versions = nullptr;
  // Empty: the state file is saved after every step that changed a record.
  // Set: called instead, and the caller saves later (the sync loop saves
  // once per burst; a crash before that is repaired by the next reconcile).
  std::function<void()> state_changed;
  // Whether a notebook is selected for syncing; empty: every recorded one
  // is. A notebook that is not is inert: nothing in its directory is sent,
  // whatever happens there, and its records wait for it to be selected again.
  std::function<bool(std::string_view flag)> selected;
  // Whether a deletion in a notebook may go to the ship now (delete_guard.hpp);
  // empty: always. Other steps of the same change go either way.
  std::function<bool(std::string_view flag)> may_delete;
  // Where the texts of updates whose pokes went out unanswered (neither
  // taken nor refused as far as we know) are kept, since the ship may hold
  // them now; a note's are forgotten once an update of it is answered.
  // Null: nowhere.
  SentTexts* sent = nullptr;
  // Reads of the ship for the checks before a delete, shared across pushes
  // so a burst of deletes reads the notebook once per interval. Empty: each
  // delete reads afresh.
  std::shared_ptr<ShipReads> reads;
};

// Resolves `change` against the disk and `state` and pushes the steps through
// `door`. A rescan step is not expanded here (see rescan()); it is reported in
// the outcome. Errors: OutsideSyncRoot, Channel (refused or unanswered poke;
// earlier steps stay done and recorded), Io (the state could not be saved;
// never when `options.state_changed` is set).
std::expected<PushOutcome, LocalSyncError> push_local_change(const LocalChange& change,
                                                             const std::filesystem::path& sync_dir,
                                                             SyncState& state, ShipDoor& door,
                                                             const PushOptions& options = {});

// Runs already resolved steps; as above.
std::expected<PushOutcome, LocalSyncError> push_steps(const std::vector<Step>& steps,
                                                      const std::filesystem::path& sync_dir,
                                                      SyncState& state, ShipDoor& door,
                                                      const PushOptions& options = {});

}  // namespace tandrel::sync
