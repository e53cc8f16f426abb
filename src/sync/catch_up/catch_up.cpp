#include "sync/catch_up/catch_up.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <shared_mutex>
#include <thread>

#include "fs/path_probe.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "sync/catch_up/initial_sync.hpp"
#include "sync/catch_up/reconcile.hpp"
#include "sync/core/too_long.hpp"
#include "sync/disk/conflicts.hpp"
#include "sync/disk/linked_dir.hpp"
#include "sync/outbound/local_scan.hpp"
#include "sync/outbound/resolver.hpp"
#include "sync/words/error_words.hpp"
#include "text/shown.hpp"

namespace tandrel::sync {
namespace {

spdlog::logger& logger() { return log::get("tandrel::sync::catch_up"); }

const urbit::NotebookEntry* find_entry(const std::vector<urbit::NotebookEntry>& entries,
                                       const std::string& flag) {
  for (const auto& entry : entries) {
    if (entry.flag() == flag) return &entry;
  }
  return nullptr;
}

// A large notebook's texts passed through here by the hundred megabytes; the
// allocator would keep that much for the rest of the day.
void give_back_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The records were made among those texts, and would pin much of that
// memory with a few bytes a page. Copied on a thread of their own they lie
// together (the allocator gives each thread memory of its own), and what
// they leave behind can go back.
void pack_records(SharedState& shared) {
  std::unique_lock write(shared.lock);
  SyncState packed;
  std::jthread([&] { packed = shared.state; }).join();
  shared.state = std::move(packed);
}

}  // namespace

std::expected<std::vector<urbit::Event>, EngineError> catch_up_notebooks(const CatchUpWork& work) {
  auto entries = work.client.get_notebooks();
  if (!entries) return std::unexpected(EngineError::from_ship(entries.error()));
  std::vector<urbit::Event> unapplied;

  PosixDisk below(work.sync_dir, work.note_cap_mib);
  Disk& disk = work.disk ? *work.disk : below;
  const NameRules names = NameRules::probe(disk, work.sync_dir);
  for (const auto& flag : work.flags) {
    if (work.stop.stop_requested()) {
      return std::unexpected(EngineError::from_io(IoError::os(ECANCELED, "")));
    }
    const urbit::NotebookEntry* entry = find_entry(*entries, flag);
    if (!entry) {
      logger().warn("Notebook {} not found on ship, skipping", flag);
      // The page and the headless output show activity, not the log.
      (void)work.activity.send(
          fmt::format("Error: {}", words(urbit::UrbitError::no_such_notebook(flag))));
      continue;
    }
    runtime::Clock& clock = work.clock ? *work.clock : runtime::system_clock();
    std::unique_lock write(work.state.lock);
    // Deselected meanwhile: its records wait for it to be selected again.
    if (work.selected && !work.selected(flag)) continue;
    const bool known = work.state.state.notebooks.contains(flag);
    CatchUpProgress progress(flag, !known, clock.now());
    std::vector<Merge> merged;
    const ApplyContext ctx{.disk = disk,
                           .sync_dir = work.sync_dir,
                           .names = names,
                           .now = clock.wall_seconds(),
                           .stop = work.stop,
                           .hold_deletions = work.delete_limit,
                           .progress =
                               [&](std::size_t done, std::size_t of) {
                                 if (auto line = progress.at(done, of, clock.now())) {
                                   logger().debug("{}", *line);
                                   (void)work.activity.send(std::move(*line));
                                 }
                               },
                           .versions = work.state.versions.get(),
                           .merged = &merged,
                           .sent = &work.state.sent};
    auto done = [&] {
      if (known) {
        logger().info("Reconciling diffs for notebook {}", flag);
        return reconcile(ctx, work.door, flag, work.state.state, entry->notebook.title);
      }
      return initial_sync(ctx, work.door, flag, entry->notebook.title, work.state.state);
    }();
    if (!done && done.error().kind == SyncError::Kind::Io) {
      if (const auto why = too_long(done.error().io)) {
        // Its directory's name is more than the file system takes: the
        // other notebooks sync all the same.
        const std::string line = fmt::format("Not synced: {} \u2014 {}", flag, *why);
        logger().warn("{}", line);
        (void)work.activity.send(line);
        continue;
      }
    }
    if (!done) return std::unexpected(EngineError::from_sync(done.error()));
    // What lies behind a linked directory is told by the loop, once, by the
    // link's name.
    for (const auto& bad : done->bad) {
      // So is a note past the cap, when the comparison after this finds it.
      if (bad.problem.is_too_large() || linked_dir(disk, work.sync_dir, bad.problem)) continue;
      if (const auto why = too_long(bad.problem)) {
        (void)work.activity.send(
            fmt::format("Not synced: {} \u2014 {}", text::shown(bad.rel, 200), *why));
        continue;
      }
      (void)work.activity.send(
          fmt::format("Error: Cannot read {}: {}", bad.rel, words(bad.problem)));
    }
    for (const auto& bad : done->unwritten) {
      if (linked_dir(disk, work.sync_dir, bad.problem)) continue;
      (void)work.activity.send(
          fmt::format("Error: Cannot write {}: {}", bad.rel, words(bad.problem)));
    }
    // The merged files go out with the comparison that follows a catch-up.
    for (const auto& m : merged) (void)work.activity.send(merged_line(m));
    for (const auto& path : done->changed) {
      const std::string name = path.filename().string();
      if (is_conflict_name(name)) {
        (void)work.activity.send(kept_both_line(name));
      }
    }
    if (done->went_back > 0) {
      logger().warn("{}", went_back_line(flag, done->went_back));
      (void)work.activity.send(went_back_line(flag, done->went_back));
    }
    for (auto& event : done->unapplied) unapplied.push_back(std::move(event));
  }
  if (!work.stop.stop_requested()) pack_records(work.state);
  give_back_memory();
  return unapplied;
}

std::vector<fs::FsChange> unwatched_changes(const std::filesystem::path& dir, SharedState& shared,
                                            std::uint64_t note_cap_mib, std::stop_token stop,
                                            Disk* disk) {
  logger().debug("Comparing {} with the records", dir);
  std::vector<LocalChange> found;
  {
    std::shared_lock read(shared.lock);
    PosixDisk below(dir, note_cap_mib);
    found = rescan(disk ? *disk : below, dir, shared.state, stop);
  }
  give_back_memory();
  return as_hints(std::move(found), fs::probe_disk);
}

}  // namespace tandrel::sync
