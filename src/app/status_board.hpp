// What the page's frequent questions are answered from: a copy of the
// engine's facts (connected flag, ship, address, configuration, the state
// record) published by whoever changed them while holding the engine lock,
// so that a status poll never waits behind a long connect or initial sync.
//
// The last sync time is when both sides last agreed: the link status's
// (moved by the loop, lock-free), else the shared state's, read only when
// its lock is free at that moment (the sync loop may hold it across a push). The conflict count is
// a walk of the sync directory, done at most once per `kRecount` and by one caller at a time; the
// others get the count already known.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"
#include "runtime/waker.hpp"
#include "settings/config.hpp"
#include "sync/engine/engine.hpp"

namespace tandrel::app {

// The store of kept texts: the bytes of its texts, their cap, and its file
// (with its log) on disk.
struct StoreSize {
  std::uint64_t bytes = 0;
  std::uint64_t cap = 0;
  std::uint64_t file = 0;
  bool operator==(const StoreSize&) const = default;
};

// The held notes a status names per list (the first by path); the counts
// say how many more there are.
inline constexpr std::size_t kHeldNamesShown = 5;

// The answer of get_status.
struct SyncStatus {
  bool connected = false;
  std::optional<std::string> ship;
  std::optional<std::string> url;
  std::optional<std::uint64_t> last_sync;
  std::uint32_t conflicts = 0;
  sync::LinkState link = sync::LinkState::Offline;
  std::optional<sync::Waiting> waiting;      // changes held back, and why
  std::vector<sync::HeldCount> held;         // deletions held for the user's word
  bool syncing = false;                      // a connect, first sync or catch-up is running
  std::optional<sync::Outage> outage;        // while reconnecting: since when, why, next try
  std::optional<std::string> connect_error;  // why the last connect (or auto-connect) failed
  std::optional<std::string> versions;       // why replaced texts cannot be kept now
  std::optional<StoreSize> store;            // none before a store is open
  std::optional<sync::Sending> sending;      // a push whose answer is awaited
  bool paused = false;                       // sync held by the user (nothing pauses yet)
  std::uint64_t at = 0;                      // wall seconds these facts were read

  bool operator==(const SyncStatus&) const = default;
};

// {"connected":…,"ship":…,"url":…,"last_sync":…,"conflicts":…,"state":…,
// "waiting":…,"held":…,"syncing":…,"outage":…,"connect_error":…,"versions":…,
// "store":…,"sending":…,"sync":…}, in that order; "sending" is null or
// {"changes":N,"since":wall seconds}; "sync" is the one state with its words
// (sync_view.hpp): {"state":…,"header":…,"summary":…,"detail":…,"lines":[…]}; "connect_error" is
// null or the failure's text; "versions" is null or {"reason":…}; "store" is null or
// {"bytes":N,"cap":N,"file":N}; "state" is
// "offline", "live", "reconnecting" or "login_refused"; "waiting" is null or
// {"changes":N,"reason":…,"retry_at":wall seconds,"since":wall seconds}; "held" is
// [{"flag":…,"notes":N,"here":NAMES,"ship":NAMES,"before":NAMES}, …] with
// NAMES {"paths":[the first kHeldNamesShown],"count":N} (removed here,
// deleted on the ship, gone before the hold); "outage" is null or {"reason":…,"since":wall
// seconds,"retry_at":wall seconds, 0 while a try runs}; "versions" is null
// while replaced texts are kept, else {"reason":…}.
std::string to_json(const SyncStatus& status);

// The status of `engine` read straight from it, for a caller holding the
// engine lock that may wait a moment (the state lock is only tried; the
// conflict count walks the sync directory).
SyncStatus status_of(const sync::SyncEngine& engine);

class StatusBoard {
 public:
  static constexpr std::chrono::seconds kRecount{3};

  // Copies the engine's facts; the caller holds the engine lock (either side).
  // The next status walks the sync directory again.
  void publish(const sync::SyncEngine& engine);
  // A change on disk may have made or removed conflict files.
  void mark_conflicts_stale();
  // Why the last connect failed; none once one succeeded.
  void set_connect_error(std::optional<std::string> error);

  // Marks a long engine operation (connect, select_notebooks) for as long
  // as it lives: the status says "syncing" meanwhile.
  class Busy {
   public:
    explicit Busy(StatusBoard& board) : board_(board) {
      ++board_.busy_;
      board_.changed_.wake();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      --board_.busy_;
      board_.changed_.wake();
    }

   private:
    StatusBoard& board_;
  };

  // Woken whenever the status may have changed: a publish, an engine
  // operation starting or ending, a conflict recount asked for (every
  // activity line asks). Changes of the link alone do not wake it.
  runtime::Waker& changed() { return changed_; }

  // Never waits on the engine lock or the state lock; may walk the sync
  // directory (off the UI thread only).
  SyncStatus status(const sync::LinkStatus& link);
  settings::AppConfig config() const;
  std::string sync_dir() const;

  // The conflict files below `sync_dir`; 0 when it cannot be used.
  static std::uint32_t count_conflicts(const std::string& sync_dir);

 private:
  mutable std::mutex mutex_;
  bool connected_ = false;
  std::optional<std::string> ship_;
  std::optional<std::string> url_;
  settings::AppConfig config_;
  std::shared_ptr<sync::SharedState> state_;
  std::optional<std::uint64_t> last_sync_;
  std::uint32_t conflicts_ = 0;
  std::optional<std::string> connect_error_;
  std::optional<std::chrono::steady_clock::time_point> counted_at_;  // none: count again
  std::atomic<bool> counting_{false};
  std::atomic<int> busy_{0};
  runtime::Waker changed_;
};

}  // namespace tandrel::app
