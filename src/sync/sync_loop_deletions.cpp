// The sync loop's part in held deletions: counting what a deletion would
// remove, holding it, and carrying out the user's decision. What is held
// lives in the guard (delete_guard.hpp); this is where the loop acts on it.
#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "fs/path_order.hpp"
#include "runtime/log.hpp"
#include "sync/local_scan.hpp"
#include "sync/rel_path.hpp"
#include "sync/sync_loop.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

spdlog::logger& logger() { return log::get("tandrel::sync::engine"); }

}  // namespace

bool SyncLoop::park_with_held(const LocalChange& change) {
  if (guard_.empty() || change.from) return false;
  const auto rel = rel_path::relative_text(change.path, sync_dir_);
  if (!rel) return false;
  for (const auto& [flag, nb] : state_->state.notebooks) {
    const NoteSync* r = guard_.holding(flag) ? nb.notes.find_by_path(*rel) : nullptr;
    if (r && guard_.park_edit(flag, r->noteId, change)) {
      // The ship has no such note now: sent as an update, it would be refused
      // again and again until the user decides.
      logger().info("{}: waiting for the decision on the held deletions in {}", *rel, flag);
      return true;
    }
  }
  return false;
}

bool SyncLoop::may_delete(std::string_view flag) {
  if (guard_.holding(flag)) return false;
  const auto nb = state_->state.notebooks.find(std::string(flag));
  if (nb == state_->state.notebooks.end()) return true;
  auto counted = over_limit_.find(flag);
  std::size_t gone = 0;
  const std::size_t notes = nb->second.notes.size();
  if (counted == over_limit_.end()) {
    // Too few notes to pass the limit: nothing to count.
    if (notes > guard_.limit().count) gone = notes_gone(disk_, sync_dir_, nb->second);
    counted = over_limit_.emplace(std::string(flag), guard_.over_limit(gone, notes)).first;
  }
  if (confirmed_.contains(flag)) {
    if (!counted->second) confirmed_.erase(confirmed_.find(flag));
    return true;
  }
  if (!counted->second) return true;
  guard_.hold(std::string(flag), gone, notes);
  const std::string held = describe(guard_.held_in(flag));
  logger().warn("{}: {} of its {} notes were removed here", held, gone, notes);
  activity(fmt::format(
      "{}: {} of its {} notes were removed here. To delete them on the ship too, run `tandrel "
      "deletions --confirm`; to bring them back, `tandrel deletions --restore` (or use the page)",
      held, gone, notes));
  publish_waiting();
  return false;
}

bool SyncLoop::decide(const std::string& flag, DeletionChoice choice, runtime::SteadyTime now) {
  last_now_ = now;
  over_limit_.clear();
  std::unique_lock write(state_->lock);
  auto held = guard_.release(flag);
  if (!held) return false;
  std::vector<stdfs::path> kept;  // files that go back to the ship as new notes
  if (choice == DeletionChoice::Confirm) {
    logger().info("Carrying out the {} held deletions in {}, as confirmed", held->notes, flag);
    activity(fmt::format("Deleting {} notes of {}, as confirmed", held->notes, flag));
    confirmed_.insert(flag);
    for (const LocalChange& change : held->changes) push_locked(change, now, 0, 0);
    std::set<stdfs::path> dirs;  // where the deleted notes lived
    for (const urbit::Event& e : held->from_ship) {
      const auto& notes = state_->state.notebooks.at(flag).notes;
      const auto r = notes.find(std::get<urbit::event::NoteDeleted>(e).noteId);
      if (r != notes.end()) dirs.insert((sync_dir_ / r->second.localPath).parent_path());
      // A file edited meanwhile stays, untracked: it goes as a new note.
      for (auto& left : apply_locked(e, flag, Verdict::Apply)) kept.push_back(std::move(left));
    }
    remove_emptied_directories(flag, dirs);
  } else {
    for (const urbit::Event& e : held->from_ship) {
      // The file stays and, untracked now, goes back to the ship as a new note.
      const std::uint64_t id = std::get<urbit::event::NoteDeleted>(e).noteId;
      auto& notes = state_->state.notebooks.at(flag).notes;
      if (const auto r = notes.find(id); r != notes.end()) {
        kept.push_back(sync_dir_ / r->second.localPath);
        notes.erase(id);
      }
    }
    if (!held->from_ship.empty()) {
      activity(
          fmt::format("Keeping {} notes of {} that were deleted on the ship; they go back to "
                      "it as new notes",
                      held->from_ship.size(), flag));
    }
    if (!held->changes.empty() &&
        !restore_notebook(flag, fmt::format("\u2193 Restored {} notes of {} from the ship",
                                            held->notes - held->from_ship.size(), flag))) {
      // Still held: the ship could not be read, and the user's word stands.
      guard_.hold(flag, held->notes - held->from_ship.size(), held->of);
      for (const LocalChange& change : held->changes) guard_.keep(flag, change);
    }
  }
  for (const auto& path : kept) push_locked(LocalChange::at(path), now, 0, 0);
  for (const LocalChange& change : held->edits) push_locked(change, now, 0, 0);
  publish_waiting();
  changed();
  return true;
}

void SyncLoop::remove_emptied_directories(const std::string& flag,
                                          const std::set<stdfs::path>& dirs) {
  const NotebookSync& nb = state_->state.notebooks.at(flag);
  const stdfs::path top = sync_dir_ / nb.localDir;
  const auto recorded = [&](const stdfs::path& dir) {
    return std::ranges::any_of(nb.folders, [&](const auto& f) {
      return !f.second.localPath.empty() && top / f.second.localPath == dir;
    });
  };
  // Innermost first, so a parent is empty when its turn comes.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    for (stdfs::path dir = *it; dir != top && fs::at_or_below(dir, top) && !recorded(dir);
         dir = dir.parent_path()) {
      // Only an empty directory goes: whatever else is inside stays.
      if (!disk_.remove_directory(dir)) break;
    }
  }
}

void SyncLoop::hold_ship_deletions(const std::string& flag, std::vector<urbit::Event> deletions) {
  const std::size_t count = deletions.size();
  const std::size_t notes = state_->state.notebooks.at(flag).notes.size();
  guard_.hold_from_ship(flag, std::move(deletions), notes);
  logger().warn("{}: {} of its {} notes were deleted on the ship", describe(guard_.held_in(flag)),
                count, notes);
  activity(fmt::format(
      "{}: {} of its {} notes were deleted on the ship. To delete them here too, run `tandrel "
      "deletions --confirm`; to keep them and send them back as new notes, `tandrel deletions "
      "--restore` (or use the page)",
      describe(guard_.held_in(flag)), count, notes));
  publish_waiting();
}

}  // namespace tandrel::sync
