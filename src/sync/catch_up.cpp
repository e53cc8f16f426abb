// The catch-up before live sync: each selected notebook pulled (first time)
// or reconciled (later runs), one after another.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "sync/connection.hpp"
#include "sync/reconcile.hpp"

namespace tandrel::sync {
namespace {

spdlog::logger& logger() { return log::get("tandrel::sync::engine"); }

// Returns a pointer into `entries`, valid only as long as that vector lives and is not changed;
// null when no entry has the flag.
const urbit::NotebookEntry* find_entry(const std::vector<urbit::NotebookEntry>& entries,
                                       const std::string& flag) {
  for (const auto& entry : entries) {
    if (entry.flag() == flag) return &entry;
  }
  return nullptr;
}

}  // namespace

std::expected<void, EngineError> sync_selected_notebooks(SyncEngine& engine) {
  // All three are used below without a further check.
  if (!engine.client || !engine.door || !engine.dir_lock) {
    return std::unexpected(EngineError::not_connected());
  }
  // Fetched once for the whole run; the entry pointers in the loop point into this list, so it has
  // to outlive the loop.
  auto entries = engine.client->get_notebooks();
  if (!entries) return std::unexpected(EngineError::from_ship(entries.error()));

  const std::filesystem::path& dir = engine.dir_lock->dir();
  const NameRules names = NameRules::probe(posix_disk(), dir);
  for (const auto& flag : engine.settings.selected_notebooks) {
    const urbit::NotebookEntry* entry = find_entry(*entries, flag);
    if (!entry) {
      logger().warn("Notebook {} not found on ship, skipping", flag);
      continue;
    }
    bool known = false;
    {
      // The read lock ends with this block. A shared_mutex cannot be upgraded, so asking for the
      // write lock with this one still held would block on itself.
      std::shared_lock read(engine.state->lock);
      known = engine.state->state.notebooks.contains(flag);
    }
    const ApplyContext ctx{.disk = posix_disk(),
                           .sync_dir = dir,
                           .names = names,
                           .now = runtime::system_clock().wall_seconds()};
    // Held until this round of the loop ends, through the ship's reads and the disk work, and
    // released before the next notebook.
    std::unique_lock write(engine.state->lock);
    auto done = [&] {
      if (known) {
        logger().info("Reconciling diffs for notebook {}", flag);
        return reconcile(ctx, *engine.door, flag, engine.state->state, entry->notebook.title);
      }
      return initial_sync(ctx, *engine.door, flag, entry->notebook.title, engine.state->state);
    }();
    // Ends the run at the first failure: notebooks already done stay done, later ones are not
    // started.
    if (!done) return std::unexpected(EngineError::from_sync(done.error()));
    // Files that could not be read do not fail the notebook; they are only told as activity.
    for (const auto& bad : done->bad) {
      (void)engine.activity.send(
          fmt::format("Error: Cannot read {}: {}", bad.rel, bad.problem.display()));
    }
  }
  return {};
}

}  // namespace tandrel::sync
