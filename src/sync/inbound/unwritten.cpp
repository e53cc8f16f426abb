/*
 * Queues ship changes that failed to reach the disk, and decides which are tried next and which
 * local changes must wait for them. No landing path is stored: it is worked out from the records
 * on each call, so a note that has moved since is found at its present place. Taking a change
 * removes it from the queue, so one that fails again has to be put back with wait().
 */
#include "sync/inbound/unwritten.hpp"

#include <algorithm>

#include "fs/path_order.hpp"
#include "sync/inbound/ship_gate.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

// One path at or below the other.
bool related(const stdfs::path& a, const stdfs::path& b) {
  return fs::at_or_below(a, b) || fs::at_or_below(b, a);
}

}  // namespace

void Unwritten::drop_superseded_by(const urbit::Event& event) {
  std::erase_if(waiting_, [&](const Change& w) { return supersedes(event, w.event); });
}

std::vector<Unwritten::Change> Unwritten::take(runtime::SteadyTime now, const SyncState& state,
                                               const stdfs::path* near) {
  std::vector<Change> out;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    bool go = it->due <= now;
    if (near) {
      const auto at = target(*it, state);
      // With `near`, the place alone decides: a change due much later still goes, and one already
      // due elsewhere stays, as does one without a known place.
      go = at && related(*at, *near);
    }
    if (go) {
      out.push_back(std::move(*it));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Unwritten::hasten_near(const LocalChange& local, const SyncState& state,
                            runtime::SteadyTime now) {
  for (Change& waiting : waiting_) {
    const auto at = target(waiting, state);
    // A rescan names no single place, so even changes without a target become due.
    if (local.rescan ||
        (at && (related(*at, local.path) || (local.from && related(*at, *local.from))))) {
      waiting.due = now;
    }
  }
}

void Unwritten::all_due(runtime::SteadyTime now) {
  for (Change& waiting : waiting_) waiting.due = now;
}

bool Unwritten::holds_back(const LocalChange& local, const SyncState& state) const {
  return std::ranges::any_of(waiting_, [&](const Change& waiting) {
    if (!about_note(waiting.event)) return false;
    const auto at = target(waiting, state);
    // One direction only: a waiting change to Work/a.md holds back a local change of Work, but one
    // to Work does not hold back Work/a.md.
    return at &&
           (fs::at_or_below(*at, local.path) || (local.from && fs::at_or_below(*at, *local.from)));
  });
}

bool Unwritten::waits_again(const urbit::Event& event) const {
  // Looking at the last entry is enough, since wait() appends.
  return !waiting_.empty() && same_change(waiting_.back().event, event);
}

std::optional<stdfs::path> Unwritten::target(const Change& change, const SyncState& state) const {
  const auto nb = state.notebooks.find(change.flag);
  if (nb == state.notebooks.end()) return std::nullopt;
  stdfs::path notebook_dir = sync_dir_ / nb->second.localDir;
  const auto folder_dir = [&](std::uint64_t id) -> std::optional<stdfs::path> {
    const auto it = nb->second.folders.find(id);
    if (it == nb->second.folders.end()) return std::nullopt;
    return it->second.localPath.empty() ? notebook_dir : notebook_dir / it->second.localPath;
  };
  const auto subject = subject_of(change.event);
  if (!subject) return std::nullopt;
  if (const auto note = nb->second.notes.find(*subject);
      about_note(change.event) && note != nb->second.notes.end()) {
    // A note's recorded path starts at the sync directory, a folder's at its notebook's directory.
    return sync_dir_ / note->second.localPath;
  }
  // Without a record the file has no settled name yet, so its folder stands for it.
  if (const auto* e = std::get_if<urbit::event::NoteCreated>(&change.event))
    return folder_dir(e->note.folderId);
  if (std::holds_alternative<urbit::event::NotebookRenamed>(change.event)) return notebook_dir;
  if (const auto* e = std::get_if<urbit::event::FolderCreated>(&change.event)) {
    return e->folder.parentFolderId ? folder_dir(*e->folder.parentFolderId) : notebook_dir;
  }
  return folder_dir(*subject);
}

const Unwritten::Change* Unwritten::first() const {
  // On equal times the earliest arrival wins.
  const auto it = std::ranges::min_element(waiting_, {}, &Change::due);
  return it == waiting_.end() ? nullptr : &*it;
}

std::optional<runtime::SteadyTime> Unwritten::next_deadline() const {
  const Change* change = first();
  if (!change) return std::nullopt;
  return change->due;
}

}  // namespace tandrel::sync
