/*
 * Plans what to delete on the ship after a synced directory is gone; it returns ids and deletes
 * nothing itself. Notes are first split into deletable and kept, then the outermost folders
 * without a kept note below them are chosen, and deletable notes outside those are listed one by
 * one. Two trees are consulted, the local paths in the records and the parent ids on the ship, and
 * they need not agree.
 */
#include "sync/delete_check.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sync/content.hpp"
#include "sync/rel_path.hpp"

namespace tandrel::sync {
namespace {

using Ids = std::unordered_set<std::uint64_t>;

class ShipTree {
 public:
  explicit ShipTree(const std::vector<urbit::Folder>& folders) {
    for (const auto& f : folders) {
      if (f.parentFolderId && *f.parentFolderId != f.id) children_.emplace(*f.parentFolderId, f.id);
    }
  }

  // The folder and everything the ship files below it (the folder alone
  // when the ship no longer knows it).
  Ids below(std::uint64_t root) const {
    Ids out{root};
    std::vector<std::uint64_t> todo{root};
    while (!todo.empty()) {
      const std::uint64_t id = todo.back();
      todo.pop_back();
      const auto [first, last] = children_.equal_range(id);
      for (auto it = first; it != last; ++it) {
        // Only a folder not met before is queued, so a loop of parents on the ship still ends.
        if (out.insert(it->second).second) todo.push_back(it->second);
      }
    }
    return out;
  }

 private:
  std::unordered_multimap<std::uint64_t, std::uint64_t> children_;
};

std::size_t depth(std::string_view path) { return std::ranges::count(path, '/'); }

}  // namespace

// A higher revision alone is not enough: with record revision 4 and ship revision 6 but the same
// body, the note counts as unchanged. The body is hashed only when the revision is higher.
bool changed_on_ship(const urbit::Note& ship, const NoteSync& record) {
  return ship.revision > record.revision && content_hash(ship.bodyMd) != record.contentHash;
}

FolderDelete plan_folder_delete(const NotebookSync& nb, std::uint64_t folder_id,
                                const std::vector<urbit::Note>& ship_notes,
                                const std::vector<urbit::Folder>& ship_folders) {
  // folder_id must have a record in nb; at throws otherwise.
  const std::string& dir = nb.folders.at(folder_id).localPath;
  // Note records carry the notebook directory in their path and folder records do not, so notes
  // are compared with full and folders with dir.
  const std::string full = nb.localDir + "/" + dir;
  const ShipTree tree(ship_folders);
  const Ids below_folder = tree.below(folder_id);

  // Whose files went with the directory, and what of the ship's must stay.
  std::unordered_map<std::uint64_t, const NoteSync*> covered;
  for (const auto& [id, note] : nb.notes) {
    if (rel_path::at_or_below(note.localPath, full)) covered.emplace(id, &note);
  }
  FolderDelete out;
  std::vector<const urbit::Note*> deletable;
  Ids kept_in;  // the ship folders holding a kept note
  for (const auto& n : ship_notes) {
    const auto rec = covered.find(n.id);
    if (rec != covered.end() && !changed_on_ship(n, *rec->second)) {
      // The record decides here, not the ship's folder: an unchanged note whose file went is
      // deletable even if the ship files it elsewhere.
      deletable.push_back(&n);
    } else if (rec != covered.end() || below_folder.contains(n.folderId)) {
      // Kept are notes edited on the ship since the record, and notes in the ship's folder without
      // a record under the directory.
      out.kept.push_back(n.id);
      kept_in.insert(n.folderId);
    }
  }

  // Outermost first, so a chosen folder's recursive delete covers the rest.
  std::vector<const FolderSync*> candidates;
  for (const auto& [id, folder] : nb.folders) {
    if (!folder.localPath.empty() && rel_path::at_or_below(folder.localPath, dir)) {
      candidates.push_back(&folder);
    }
  }
  // The id breaks ties, so the plan does not depend on the order of the records.
  std::ranges::sort(candidates, [](const FolderSync* a, const FolderSync* b) {
    return std::pair(depth(a->localPath), a->folderId) <
           std::pair(depth(b->localPath), b->folderId);
  });
  Ids gone;
  for (const FolderSync* folder : candidates) {
    if (gone.contains(folder->folderId)) continue;
    const Ids below = tree.below(folder->folderId);
    // One kept note anywhere below rules a folder out, but not its other subfolders. With 2 and 3
    // inside 1 and a kept note in 3, folders 1 and 3 are passed over and 2 is chosen; deletable
    // notes in 1 and 3 are then listed singly.
    if (std::ranges::any_of(below, [&](std::uint64_t id) { return kept_in.contains(id); }))
      continue;
    out.folders.push_back(folder->folderId);
    gone.insert(below.begin(), below.end());
    for (const FolderSync* inner : candidates) {  // the records go with it too
      if (rel_path::at_or_below(inner->localPath, folder->localPath)) gone.insert(inner->folderId);
    }
  }
  for (const urbit::Note* n : deletable) {
    if (!gone.contains(n->folderId)) out.notes.push_back(n->id);
  }
  // Notes are put in id order; folders stay outermost first, as chosen.
  std::ranges::sort(out.notes);
  std::ranges::sort(out.kept);
  return out;
}

}  // namespace tandrel::sync
