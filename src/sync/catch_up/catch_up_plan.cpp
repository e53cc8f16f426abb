#include "sync/catch_up/catch_up_plan.hpp"

#include <unordered_set>

#include "sync/core/rel_path.hpp"

namespace tandrel::sync::catch_up {
namespace {

// How many ancestors of a folder the table holds (a loop counts once).
int depth_of(std::uint64_t id, const FolderTable& folders) {
  std::unordered_set<std::uint64_t> seen{id};
  int depth = 0;
  for (auto it = folders.find(id); it != folders.end();) {
    const auto& parent_id = it->second.parentFolderId;
    if (!parent_id) break;
    const std::uint64_t parent = *parent_id;
    if (!seen.insert(parent).second) break;
    it = folders.find(parent);
    if (it == folders.end()) break;
    ++depth;
  }
  return depth;
}

}  // namespace

std::vector<std::uint64_t> outermost_first(const FolderTable& folders) {
  std::vector<std::pair<int, std::uint64_t>> order;
  order.reserve(folders.size());
  for (const auto& [id, f] : folders) order.emplace_back(depth_of(id, folders), id);
  std::sort(order.begin(), order.end());
  std::vector<std::uint64_t> ids;
  ids.reserve(order.size());
  for (const auto& entry : order) ids.push_back(entry.second);
  return ids;
}

bool older_on_ship(const NoteSync& recorded, const urbit::Note& note,
                   std::string_view ship_digest) {
  return note.revision < recorded.revision ||
         (note.revision == recorded.revision && ship_digest != recorded.contentHash);
}

bool went_back(const NotebookSync& nb, const NoteTable& ship_notes,
               const ShipDigests& ship_digests) {
  for (const auto& [id, note] : ship_notes) {
    const auto r = nb.notes.find(id);
    if (r != nb.notes.end() && older_on_ship(r->second, note, ship_digests.at(id))) return true;
  }
  return false;
}

NoteAction compare(std::string_view local, std::string_view recorded, std::string_view ship) {
  if (local == recorded) return ship == recorded ? NoteAction::Nothing : NoteAction::TakeShip;
  if (ship == recorded) return NoteAction::KeepLocal;
  return local == ship ? NoteAction::Record : NoteAction::Conflict;
}

bool usable_note_path(std::string_view rel, std::string_view local_dir) {
  return rel_path::safe_relative(rel) && rel.size() > local_dir.size() &&
         rel_path::at_or_below(rel, local_dir);
}

bool in_its_folder(const NotebookSync& nb, const NoteSync& note) {
  const auto folder = nb.folders.find(note.folderId);
  if (folder == nb.folders.end()) return true;
  const std::string& inner = folder->second.localPath;
  const std::string dir = inner.empty() ? nb.localDir : nb.localDir + "/" + inner;
  return rel_path::parent_of(note.localPath) == dir;
}

std::vector<FolderStep> plan_folders(const NotebookSync& nb, const FolderTable& ship_folders) {
  std::vector<FolderStep> steps;
  for (const std::uint64_t id : outermost_first(ship_folders)) {
    const urbit::Folder& f = ship_folders.at(id);
    if (is_root_folder(f)) continue;
    const auto r = nb.folders.find(id);
    if (r == nb.folders.end() || !rel_path::safe_relative(r->second.localPath)) {
      steps.push_back({FolderStep::Kind::Create, id});
    } else if (r->second.parentFolderId != f.parentFolderId ||
               sanitize_filename(r->second.name) != sanitize_filename(f.name)) {
      steps.push_back({FolderStep::Kind::Move, id});
    }
  }
  // Gone folders innermost first, so a parent is empty when its turn comes.
  std::vector<std::pair<std::size_t, std::uint64_t>> gone;
  for (const auto& [id, r] : nb.folders) {
    if (!ship_folders.contains(id)) {
      gone.emplace_back(std::count(r.localPath.begin(), r.localPath.end(), '/'), id);
    }
  }
  std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [depth, id] : gone) steps.push_back({FolderStep::Kind::Drop, id});
  return steps;
}

std::vector<NoteStep> plan_notes(const NotebookSync& nb, const NoteTable& ship_notes,
                                 const LocalFacts& local, const ShipDigests& ship_digests,
                                 const Elsewhere& elsewhere) {
  std::vector<NoteStep> steps;
  static const DiskEntry kAbsent;
  // An untracked file is adopted by one note at most.
  std::unordered_set<std::string> adopted;
  const auto adoptable = [&](const std::unordered_map<std::uint64_t, Found>& found,
                             std::uint64_t id, auto&& fits) -> const Found* {
    const auto it = found.find(id);
    if (it == found.end() || it->second.entry.kind != DiskEntry::Kind::File ||
        it->second.entry.problem || !fits(it->second.entry.digest) ||
        adopted.contains(it->second.key)) {
      return nullptr;
    }
    adopted.insert(it->second.key);
    return &it->second;
  };
  // On a ship that went back in time a missing note says nothing of a
  // deletion: it may be one written after the backup.
  const bool back = went_back(nb, ship_notes, ship_digests);
  std::unordered_set<std::string> moved_files;  // untracked files taken, by digest
  for (const std::uint64_t id : sorted_ids(nb.notes)) {
    const NoteSync& r = nb.notes.at(id);
    const auto facts = local.find(id);
    const DiskEntry& at = facts == local.end() ? kAbsent : facts->second;
    const bool file = at.kind == DiskEntry::Kind::File;
    const auto ship = ship_notes.find(id);
    if (ship == ship_notes.end()) {
      const NoteAction action = !file                        ? NoteAction::Forget
                                : at.problem                 ? NoteAction::Bad
                                : back                       ? NoteAction::SendAgain
                                : at.digest == r.contentHash ? NoteAction::Delete
                                                             : NoteAction::KeepEdited;
      steps.push_back({id, action, false});
      continue;
    }
    if (file && at.problem) {
      steps.push_back({id, NoteAction::Bad, false});
      continue;
    }
    const urbit::Note& note = ship->second;
    const std::string& h = ship_digests.at(id);
    if (file && older_on_ship(r, note, h)) {
      // Never overwritten by an older text, nor moved to an older place: the
      // local one goes back.
      steps.push_back({id, NoteAction::Rewind, false});
      continue;
    }
    const bool occupied = at.kind == DiskEntry::Kind::Dir || at.kind == DiskEntry::Kind::Other;
    const bool relocate = occupied || r.folderId != note.folderId || !in_its_folder(nb, r) ||
                          sanitize_filename(r.title) != sanitize_filename(note.title);
    if (file) {
      steps.push_back({id, compare(at.digest, r.contentHash, h), relocate});
    } else if (relocate) {
      const Found* there = adoptable(elsewhere.at_new_place, id, [&](const std::string& digest) {
        return digest == r.contentHash || digest == h;
      });
      if (there) {
        steps.push_back({id, compare(there->entry.digest, r.contentHash, h), true, true});
      } else if (h == r.contentHash && elsewhere.untracked.contains(r.contentHash) &&
                 moved_files.insert(r.contentHash).second) {
        // Moved on disk while the ship moved or renamed it: the moved file
        // goes where the ship has it, rather than a second copy of the text.
        steps.push_back({id, NoteAction::Nothing, true, true, true});
      } else {
        steps.push_back({id, NoteAction::Restore, true});
      }
    } else if (elsewhere.untracked.contains(h)) {
      // Restoring it would leave the text in two notes once the move is sent.
      // The ship's newer text there: written here, then moved by the user
      // before the records caught up (the program was killed); the record
      // takes it, so the push knows the file for this note, moved.
      steps.push_back({id, NoteAction::MovedAway, false});
    } else {
      steps.push_back({id, NoteAction::Restore, false});
    }
  }
  for (const std::uint64_t id : sorted_ids(ship_notes)) {
    if (nb.notes.contains(id)) continue;
    const bool from_file = adoptable(elsewhere.source_file, id, [&](const std::string& digest) {
      return digest == ship_digests.at(id);
    });
    steps.push_back({id, NoteAction::Create, false, from_file});
  }
  return steps;
}

bool wants_untracked(const NotebookSync& nb, const NoteTable& ship_notes, const LocalFacts& local,
                     const ShipDigests& /*ship_digests*/) {
  for (const auto& [id, r] : nb.notes) {
    const auto facts = local.find(id);
    if (facts != local.end() && facts->second.kind != DiskEntry::Kind::Absent) continue;
    if (ship_notes.contains(id)) return true;
  }
  return false;
}

}  // namespace tandrel::sync::catch_up
