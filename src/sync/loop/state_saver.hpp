// When the records reach the state file. The loop's handlers only change the
// records and say so; the saver counts the changes and saves them once per
// burst: when the loop is idle, after `save_after` changes, or `save_within`
// after the first unsaved one, whichever comes first. A failed save waits
// for its back-off before it is tried again, so a failing disk is not
// hammered. The note files the records name are made durable first (one
// flush of the file system for the whole burst), and the records' bases
// are kept in the version store, when there is one.
//
// Used by the sync loop's thread alone; it takes the state's read lock to
// save. Logs under tandrel::sync::loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "runtime/clock.hpp"
#include "sync/core/backoff.hpp"
#include "sync/core/error.hpp"
#include "sync/disk/deferred_flush_disk.hpp"
#include "sync/store/shared_state.hpp"

namespace tandrel::sync {

struct SaveBounds {
  std::size_t save_after = 200;
  std::chrono::milliseconds save_within{200};
  Backoff backoff;  // after a failed save
};

class StateSaver {
 public:
  // `files`: where the note files were written without a flush each; the
  // state file is written to the disk behind it.
  // `clock`: the wall time of the bases kept with each save.
  StateSaver(std::filesystem::path sync_dir, SharedState& state, DeferredFlushDisk& files,
             SaveBounds bounds, runtime::Clock& clock);

  // A record changed at `now`.
  void changed(runtime::SteadyTime now);
  // True while record changes have not reached the state file.
  bool unsaved() const { return unsaved_ > 0; }
  // Whether a save is due at `now`: a bound is reached or the loop is
  // `idle`; after a failure, only once its back-off has passed.
  bool due(runtime::SteadyTime now, bool idle) const;
  // When a failed save is next tried; nothing when none waits (other saves
  // come with the next message or idle moment, not at a time).
  std::optional<runtime::SteadyTime> next_deadline() const;

  // Flushes the note files, then saves the records. The error comes back
  // only for the first failure in a row, for the caller to report once;
  // the save is then tried again after a pause that grows.
  std::optional<SyncError> save(runtime::SteadyTime now);

 private:
  std::filesystem::path sync_dir_;
  SharedState& state_;
  DeferredFlushDisk& files_;
  SaveBounds bounds_;
  runtime::Clock& clock_;
  std::size_t unsaved_ = 0;    // record changes since the last save
  runtime::SteadyTime due_{};  // when unsaved changes are saved at the latest
  int failures_ = 0;           // failed saves in a row
};

}  // namespace tandrel::sync
