// The room sync/engine: lifetime and reconnection (this record, the link to the ship
// and its options, the operations: connect, select, disconnect). The top of the
// engine: src/commands and src/main come in here.
// What each room may include: src/layers.txt.
//
// The engine's record: what a running program holds to talk to one ship and
// keep one sync directory in step with it. The
// operations on it (connect, start and stop live sync, initial sync) live in
// their own modules; this header owns the data and its invariants only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/error.hpp"
#include "fs/watcher.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "sync/core/activity.hpp"
#include "sync/core/caps.hpp"
#include "sync/core/engine_error.hpp"
#include "sync/core/error.hpp"
#include "sync/core/io_error.hpp"
#include "sync/core/link_status.hpp"
#include "sync/disk/dir_lock.hpp"
#include "sync/engine/link_options.hpp"
#include "sync/loop/selection.hpp"
#include "sync/loop/sync_loop.hpp"
#include "sync/outbound/local_to_ship.hpp"
#include "urbit/channel.hpp"
#include "urbit/client.hpp"
#include "urbit/error.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

// The configuration the engine works with (the configuration file's values;
// the commands layer fills it).
struct EngineSettings {
  std::string ship_url;
  std::string access_code;
  std::string sync_dir;
  std::vector<std::string> selected_notebooks;
  bool sync_on_launch = true;
  DeleteLimit delete_limit;  // deletions held for confirmation above it
  // Notes larger than this, here or on the ship, are not synced (disk.hpp).
  std::uint64_t note_cap_mib = kNoteCapMib;
  // The most of a scry's answer (notebooks, folders) read; the notes are
  // streamed and bounded by the note cap instead. Handed to the client as
  // its HttpLimits::max_answer at connect.
  std::uint64_t answer_cap_mib = kAnswerCapMib;
  bool operator==(const EngineSettings&) const = default;
};

inline constexpr std::size_t kActivityCapacity = 64;

// How the engine runs its parts; the defaults are the product's.
struct EngineOptions {
  LoopOptions loop;
  // How long a poke waits for the agent's answer before it counts as unanswered.
  std::chrono::milliseconds answer_timeout{15'000};
  // When a silent request or stream counts as stalled.
  urbit::HttpLimits http;
  // Reconnecting after the stream was lost, and re-acknowledging a quiet one.
  LinkOptions link;
  // Stores the settings when the selection changes (the configuration file).
  std::function<void(const EngineSettings&)> save_settings;
};

// A notebook as the page lists it.
struct NotebookInfo {
  std::string flag;  // ~zod/work
  std::string title;
  std::string host;  // ~zod
  bool operator==(const NotebookInfo&) const = default;
};

struct SyncEngine {
  // A new engine: no ship client or channel, the empty sync state, an idle
  // watcher, no tasks, a fresh activity queue (its receiving end kept for the
  // forwarder to take), an empty activity log, not connected. Touches nothing.
  explicit SyncEngine(EngineSettings settings, EngineOptions options = {});
  // Stops the live tasks (as disconnect does, without talking to the ship).
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  EngineSettings settings;
  EngineOptions options;
  std::optional<urbit::UrbitClient> client;   // from a successful login until disconnect
  std::optional<urbit::EyreChannel> channel;  // deleted on the ship at disconnect
  std::shared_ptr<SharedState> state;
  fs::FsWatcher watcher;
  std::optional<DirLock> dir_lock;  // held from connect to disconnect
  std::unique_ptr<ShipDoor> door;   // the push's pokes and reads, on a channel of its own
  // Subscriptions made before a catch-up, so that nothing changed between
  // the catch-up's reads and the stream is missed; start_sync reads them.
  std::optional<urbit::EyreChannel> subscribed;
  std::uint64_t subscribed_generation = 0;  // of `selection`, when `subscribed` was made
  // The notebooks the running sync keeps in step: `settings.selected_notebooks`
  // as connect found it and select_notebooks changed it. Read without the lock.
  const std::shared_ptr<Selection> selection;
  // Ship changes the last catch-up could not write; start_sync hands them
  // to the live loop, which keeps trying.
  std::vector<urbit::Event> unapplied;
  std::unique_ptr<SyncLoop> loop;  // the live loop's logic; sync_task runs it
  runtime::Task sse_task;          // the event-stream reader, when running
  runtime::Task sync_task;         // the sync loop; running means live sync was started
  // The user's word on held deletions, to the running loop.
  std::optional<runtime::Sender<DeletionDecision>> decisions;
  runtime::Sender<std::string> activity;
  std::optional<runtime::Receiver<std::string>> activity_receiver;
  std::shared_ptr<ActivityLog> activity_log;
  std::shared_ptr<LinkStatus> link = std::make_shared<LinkStatus>();  // read without the lock
  bool connected = false;
};

}  // namespace tandrel::sync
