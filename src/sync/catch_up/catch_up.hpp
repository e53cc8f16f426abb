// The room sync/catch_up: at connect (the plan for each notebook, pure; carrying it
// out in reconcile, initial sync and what both share; this runner over the list).
// Includes every room below sync/loop.
// What each room may include: src/layers.txt.
//
// The catch-up: each notebook of a list pulled (first time: initial sync) or
// reconciled (later: the state knows it), one after another, under the sync
// state's write lock one notebook at a time. Run before live sync starts and
// by the link after it came back; both then hand the sync loop what differs
// between the disk and the records, since the watcher does not report the
// program's own writes, and a push cut off mid-way leaves files the records
// do not cover that nothing else would look at again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs_change.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "sync/core/engine_error.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "sync/disk/disk.hpp"
#include "sync/ship/ship_door.hpp"
#include "sync/store/shared_state.hpp"
#include "urbit/client.hpp"

namespace tandrel::sync {

struct CatchUpWork {
  const urbit::UrbitClient& client;  // reads the notebook list
  ShipDoor& door;                    // reads notebooks, sends local changes
  const std::filesystem::path& sync_dir;
  Disk* disk = nullptr;  // the engine's door to the files; null: the real disk below sync_dir
  SharedState& state;
  const std::vector<std::string>& flags;
  runtime::Sender<std::string>& activity;  // "Error: Cannot read {rel}: {problem}"
  std::stop_token stop = {};               // ends the catch-up between notes (it then fails)
  runtime::Clock* clock = nullptr;         // the records' sync times; null: the system clock
  // Ship deletions of more of a notebook than this are left to the live
  // loop, which holds them for the user's word; none: carried out.
  std::optional<DeleteLimit> delete_limit;
  std::uint64_t note_cap_mib = 0;  // notes larger are not synced (disk.hpp); 0: none
  // Whether a notebook of `flags` is still selected, asked with the state's
  // write lock held before it is caught up; empty: all are.
  std::function<bool(std::string_view flag)> selected;
};

// Stops at the first failure. A flag the ship does not list is skipped with
// a warning, one no longer selected without one. Returns the ship changes
// the disk would not take, as events for the live loop to keep trying
// ("Error: Cannot write {rel}: {problem}" in the activity).
std::expected<std::vector<urbit::Event>, EngineError> catch_up_notebooks(const CatchUpWork& work);

// What differs between the disk and the records of `shared` (read under its
// read lock), as watcher hints: untracked or edited note files, new or
// missing directories, renames. A file found being written is not read
// half-way and sent: like every hint, each path waits for its settle window,
// which the running watcher extends while the writes go on. Deleted entries
// stay file hints, in the comparison's order (notes before the folders that
// held them).
// Stopped meanwhile, it finds nothing. Looks through `disk`; null: the real
// disk below `dir`, where a note file larger than `note_cap_mib` MiB (0: none)
// is looked at, not read.
std::vector<fs::FsChange> unwatched_changes(const std::filesystem::path& dir, SharedState& shared,
                                            std::uint64_t note_cap_mib, std::stop_token stop = {},
                                            Disk* disk = nullptr);

}  // namespace tandrel::sync
