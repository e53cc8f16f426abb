/*
 * Splits a local folder delete into what goes from the ship and what stays, working only on the
 * records and ship lists passed in. plan_folder_delete collects the recorded notes under the
 * directory, then holds the ship's notes against them: changed_on_ship judges those with a record
 * there, the ship's own folder tree the others. Recorded notes that were not kept become the note
 * deletes, and the folders follow in an order that puts children before parents.
 */
#include "sync/outbound/delete_check.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"

namespace tandrel::sync {
namespace {

using Ids = std::unordered_set<std::uint64_t>;

// The ship's folders as parent-to-child links, for finding all that lies below one of them.
class ShipTree {
 public:
  explicit ShipTree(const std::vector<urbit::Folder>& folders) {
    for (const auto& f : folders) {
      // A folder that names itself as parent gets no link, and one without a parent is nobody's
      // child.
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
        // `out` also serves as the visited set: an id is queued only on first insertion, so links
        // that form a loop (1 to 2, 2 to 1) still end.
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

bool changed_on_ship(const urbit::Note& ship, const NoteSync& record) {
  // Both must hold: a later revision with the recorded text is no reason to keep the note.
  return ship.revision > record.revision && content_hash(ship.bodyMd) != record.contentHash;
}

FolderDelete plan_folder_delete(const NotebookSync& nb, std::uint64_t folder_id,
                                const std::vector<urbit::Note>& ship_notes,
                                const std::vector<urbit::Folder>& ship_folders) {
  // at() throws for an unrecorded id, so callers check first. Folder paths are relative to the
  // notebook directory while note paths include it, hence `full`.
  const std::string& dir = nb.folders.at(folder_id).localPath;
  const std::string full = nb.localDir + "/" + dir;
  const Ids below_folder = ShipTree(ship_folders).below(folder_id);

  // Whose files went with the directory, and what of the ship's must stay.
  std::unordered_map<std::uint64_t, const NoteSync*> covered;
  nb.notes.any_at_or_below(full, [&](const NoteSync& note) {
    if (rel_path::at_or_below(note.localPath, full)) covered.emplace(note.noteId, &note);
    // False for each note, so the search collects them all instead of ending at a match.
    return false;
  });
  FolderDelete out;
  for (const auto& n : ship_notes) {
    const auto rec = covered.find(n.id);
    // A note recorded under the directory stays only if changed; one not recorded there stays if
    // the ship files it below the folder. Ship notes that meet neither test are left out of the
    // plan.
    if (rec != covered.end() ? changed_on_ship(n, *rec->second)
                             : below_folder.contains(n.folderId)) {
      out.kept.push_back(n.id);
    }
  }
  const Ids kept(out.kept.begin(), out.kept.end());
  for (const auto& [id, note] : covered) {
    // A covered note the ship did not list was never put in `kept`, so it is deleted as well,
    // which clears its record.
    if (!kept.contains(id)) out.notes.push_back(id);
  }

  std::vector<const FolderSync*> folders;
  for (const auto& [id, folder] : nb.folders) {
    if (!folder.localPath.empty() && rel_path::at_or_below(folder.localPath, dir)) {
      folders.push_back(&folder);
    }
  }
  std::ranges::sort(folders, [](const FolderSync* a, const FolderSync* b) {
    // Depth is swapped between the sides to sort it downwards while ids go upwards: a/b (depth 1)
    // comes before a (depth 0).
    return std::pair(depth(b->localPath), a->folderId) <
           std::pair(depth(a->localPath), b->folderId);
  });
  for (const FolderSync* folder : folders) out.folders.push_back(folder->folderId);
  std::ranges::sort(out.notes);
  std::ranges::sort(out.kept);
  return out;
}

}  // namespace tandrel::sync
