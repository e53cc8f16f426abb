/*
 * Compares the sync directory with the records and reports differences, leaving both as they are.
 * rescan walks each notebook's directory for new or changed entries, then goes through the records
 * for what is missing, and pairs the two by digest to find moves; as_hints turns its result into
 * watcher events. The other functions answer narrower questions about one path: what is there,
 * what is lost below it, and which recorded note or folder it used to be.
 */
#include "sync/outbound/local_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/disk/files.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

// A failed status counts as "not that kind", so callers treat a path they cannot look at like a
// missing one.
bool is_kind(Disk& disk, const stdfs::path& abs, Entry::Kind kind) {
  const auto entry = disk.status(abs);
  return entry && entry->kind == kind;
}

// Every entry below `dir` whose names are not ignored, depth first, a
// directory before what it holds; a directory that cannot be listed ends
// the walk there, as an unreadable tree has nothing more to say. Links are
// not followed.
using Visit = std::function<void(const std::string& rel, bool is_dir)>;
bool walk(Disk& disk, const stdfs::path& dir, const std::string& dir_rel, const Visit& visit) {
  auto entries = disk.list(dir);
  if (!entries) return false;
  for (const DirEntry& e : *entries) {
    if (ignored_name(e.name)) continue;
    const std::string rel = rel_path::join(dir_rel, e.name);
    const bool is_dir = e.kind == Entry::Kind::Directory;
    visit(rel, is_dir);
    // A failure further down is passed up through each level, so later siblings are not visited
    // either.
    if (is_dir && !walk(disk, dir / e.name, rel, visit)) return false;
  }
  return true;
}

}  // namespace

DiskEntry probe(Disk& disk, const stdfs::path& abs) {
  const auto entry = disk.status(abs);
  if (!entry) {
    // What cannot be looked at (a directory without access, an I/O error)
    // is not known to be gone: reported as a file that cannot be sent.
    if (entry.error().is_not_found() || entry.error().is_os(ENOTDIR)) return DiskEntry::absent();
    return DiskEntry::bad_file(entry.error(), {});
  }
  if (entry->kind == Entry::Kind::Directory) return DiskEntry::dir();
  // Neither file nor directory: its content is not read.
  if (entry->kind != Entry::Kind::File) return {DiskEntry::Kind::Other, {}, {}, {}};
  auto bytes = disk.read(abs);
  if (!bytes) {
    // The file can vanish between status and read; that is absence, not a bad file.
    if (bytes.error().is_not_found()) return DiskEntry::absent();
    // Told once while it stays over the cap, however it changes there.
    if (bytes.error().is_too_large())
      return DiskEntry::bad_file(bytes.error(), std::string(kOverCap));
    return DiskEntry::bad_file(bytes.error(), {});
  }
  return DiskEntry::from_bytes(std::move(*bytes), abs);
}

namespace {

// A recorded note file that still holds its recorded text: nothing to send.
bool unchanged(Disk& disk, const stdfs::path& abs,
               const std::unordered_map<std::string_view, const NoteSync*>& recorded,
               std::string_view rel) {
  const auto it = recorded.find(rel);
  if (it == recorded.end()) return false;
  const auto bytes = disk.read(abs);
  // A file that cannot be read counts as changed, so it is reported and not silently passed over.
  return bytes && content_hash(*bytes) == it->second->contentHash;
}

}  // namespace

std::vector<LocalChange> rescan(Disk& disk, const stdfs::path& sync_dir, const SyncState& state,
                                std::stop_token stop) {
  // Looked up once per entry on disk: built once, so a tree of many notes
  // costs one pass, not one pass per note.
  std::unordered_map<std::string_view, const NoteSync*> recorded_notes;
  std::unordered_set<std::string> recorded_dirs;
  for (const auto& [flag, nb] : state.notebooks) {
    // The keys are views into the paths held by `state`, so the records must not change while this
    // map is in use.
    for (const auto& [id, note] : nb.notes) recorded_notes.emplace(note.localPath, &note);
    for (const auto& [id, folder] : nb.folders) {
      // Folder records leave out the notebook directory, while the walk yields paths that start
      // with it; the prefix makes them comparable.
      if (!folder.localPath.empty()) recorded_dirs.insert(nb.localDir + "/" + folder.localPath);
    }
  }

  std::vector<std::string> dirs;
  std::vector<std::string> notes_on_disk;
  for (const auto& [flag, nb] : state.notebooks) {
    // A notebook directory must be a single, not ignored name; otherwise its tree is not walked.
    if (ignored_name(nb.localDir) || nb.localDir.find('/') != std::string::npos) continue;
    walk(disk, sync_dir / nb.localDir, nb.localDir, [&](const std::string& rel, bool is_dir) {
      // The walk itself goes on listing after a stop, but no more files are read or collected.
      if (stop.stop_requested()) return;
      if (is_dir) {
        if (!recorded_dirs.contains(rel)) dirs.push_back(rel);
      } else if (is_markdown_name(rel_path::leaf_of(rel)) &&
                 !unchanged(disk, sync_dir / rel, recorded_notes, rel)) {
        notes_on_disk.push_back(rel);
      }
    });
  }
  // A stopped walk leaves the lists incomplete, and a moved note whose new file was not reached
  // would look deleted. So nothing is reported rather than a part.
  if (stop.stop_requested()) return {};
  const auto depth = [](const std::string& rel) { return std::ranges::count(rel, '/'); };
  // Parents come before children, since a folder can only be created on the ship once its parent
  // has a record: nb/a before nb/a/b.
  std::ranges::sort(dirs, [&](const auto& a, const auto& b) {
    return std::pair(depth(a), a) < std::pair(depth(b), b);
  });

  // Records whose file or directory is gone.
  std::map<std::string, std::string> missing_notes;  // rel -> recorded digest
  std::vector<std::string> missing_dirs;
  for (const auto& [flag, nb] : state.notebooks) {
    for (const auto& [id, note] : nb.notes) {
      // A directory standing at the note's path makes the note missing too.
      if (!is_kind(disk, sync_dir / note.localPath, Entry::Kind::File)) {
        missing_notes.emplace(note.localPath, note.contentHash);
      }
    }
    for (const auto& [id, folder] : nb.folders) {
      if (folder.localPath.empty()) continue;
      const std::string rel = nb.localDir + "/" + folder.localPath;
      if (!is_kind(disk, sync_dir / rel, Entry::Kind::Directory)) {
        missing_dirs.push_back(rel);
      }
    }
  }
  // The reverse of the order above: nb/a/b before nb/a, with equal depths by name.
  std::ranges::sort(missing_dirs, [&](const auto& a, const auto& b) {
    return std::pair(depth(b), a) < std::pair(depth(a), b);
  });

  std::vector<LocalChange> out;
  out.reserve(dirs.size());
  for (const auto& rel : dirs) out.push_back(LocalChange::at(sync_dir / rel));
  // A missing note whose text turns up in an untracked file was moved there.
  std::set<std::string> moved_to;
  if (!missing_notes.empty()) {
    std::multimap<std::string, std::string> untracked;  // digest -> rel
    for (const auto& rel : notes_on_disk) {
      // A recorded path is another note's file, whatever text it holds now, and cannot be the
      // target of a move.
      if (recorded_notes.contains(rel)) continue;
      if (auto bytes = disk.read(sync_dir / rel)) untracked.emplace(content_hash(*bytes), rel);
    }
    // Each file answers for one missing note. If two missing notes share a digest and one new file
    // has it, the first by path becomes the rename and the other stays in the map, to be reported
    // as missing.
    for (auto it = missing_notes.begin(); it != missing_notes.end();) {
      const auto found = untracked.find(it->second);
      if (found == untracked.end()) {
        ++it;
        continue;
      }
      out.push_back(LocalChange::renamed(sync_dir / it->first, sync_dir / found->second));
      moved_to.insert(found->second);
      // Erasing by iterator removes this one entry; another file with the same digest stays
      // available for the next note.
      untracked.erase(found);
      it = missing_notes.erase(it);
    }
  }
  for (const auto& rel : notes_on_disk) {
    // A move's target is already covered by its rename; reporting it again would present the same
    // file as a new note.
    if (!moved_to.contains(rel)) out.push_back(LocalChange::at(sync_dir / rel));
  }
  // Only notes that found no new place are left here.
  for (const auto& [rel, digest] : missing_notes) out.push_back(LocalChange::at(sync_dir / rel));
  for (const auto& rel : missing_dirs) out.push_back(LocalChange::at(sync_dir / rel));
  return out;
}

// A path outside the recorded notebooks has lost nothing. Notes are tested by their full path,
// folders by the path inside the notebook.
bool lost_below(Disk& disk, std::string_view rel, const SyncState& state,
                const stdfs::path& sync_dir) {
  const auto at = locate(rel, state);
  if (!at) return false;
  const bool lost_note = at->notebook->notes.any_at_or_below(rel, [&](const NoteSync& note) {
    // The entry at `rel` itself is left out, as only what lies below it is asked about. The disk
    // is looked at last, after the path tests have passed.
    return note.localPath != rel && rel_path::at_or_below(note.localPath, rel) &&
           !is_kind(disk, sync_dir / note.localPath, Entry::Kind::File);
  });
  if (lost_note) return true;
  for (const auto& [id, folder] : at->notebook->folders) {
    if (folder.localPath != at->inner && rel_path::at_or_below(folder.localPath, at->inner) &&
        !is_kind(disk, sync_dir / at->notebook->localDir / folder.localPath,
                 Entry::Kind::Directory)) {
      return true;
    }
  }
  return false;
}

std::vector<fs::FsChange> as_hints(std::vector<LocalChange> found, const fs::PathProbe& probe) {
  std::vector<fs::FsChange> hints;
  hints.reserve(found.size());
  for (auto& change : found) {
    // Moves are settled before the probe: looking at the new path alone would turn the rename into
    // a plain change and lose the old path.
    if (change.from) {
      hints.emplace_back(fs::Renamed{std::move(*change.from), std::move(change.path)});
      continue;
    }
    switch (probe(change.path)) {
      case fs::PathKind::Directory:
        hints.emplace_back(fs::DirCreated{std::move(change.path)});
        break;
      case fs::PathKind::Missing:
        hints.emplace_back(fs::Deleted{std::move(change.path)});
        break;
      default:
        hints.emplace_back(fs::Modified{std::move(change.path)});
        break;
    }
  }
  return hints;
}

std::optional<std::string> moved_here(Disk& disk, std::string_view rel, std::string_view digest,
                                      const SyncState& state, const stdfs::path& sync_dir) {
  const auto at = locate(rel, state);
  // Only an untracked Markdown path inside a notebook can be a moved note; a path with a record
  // already belongs to one.
  if (!at || !is_markdown_name(rel_path::leaf_of(rel)) || state.find_note_by_path(rel))
    return std::nullopt;
  for (const auto& [id, note] : at->notebook->notes) {
    // The digest is compared first, so the disk is asked only about notes with that text. With
    // several such notes gone, the first one met is returned.
    if (note.contentHash == digest && !files::exists(disk, sync_dir / note.localPath))
      return note.localPath;
  }
  return std::nullopt;
}

std::optional<std::string> folder_moved_here(Disk& disk, std::string_view rel,
                                             const SyncState& state, const stdfs::path& sync_dir) {
  const auto at = locate(rel, state);
  // A directory that already has a folder record is that folder, not a moved one.
  if (!at || at->notebook->folder_at(at->inner)) return std::nullopt;
  const NotebookSync& nb = *at->notebook;
  for (const auto& [id, folder] : nb.folders) {
    if (folder.localPath.empty()) continue;
    const std::string dir = rel_path::join(nb.localDir, folder.localPath);
    if (files::exists(disk, sync_dir / dir)) continue;
    // Without this flag a folder with no notes of its own would have none missing, and would match
    // whatever new directory came along.
    bool any = false;
    const bool missing = nb.notes.any_at_or_below(dir, [&](const NoteSync& note) {
      // Only notes directly in the folder count. For nb/Old holding a.md and b.md, nb/New must
      // hold both names; the texts are not compared, so edits made since do not hide the move.
      if (rel_path::parent_of(note.localPath) != dir) return false;
      any = true;
      // True for the first note without its file, which rules this folder out with no further
      // looks.
      return !is_kind(disk, sync_dir / rel / rel_path::leaf_of(note.localPath), Entry::Kind::File);
    });
    if (any && !missing) return dir;
  }
  return std::nullopt;
}

// Looks at the disk once per recorded note, so moved_facts asks for it last, when moved_here has
// found no match.
std::size_t notes_gone(Disk& disk, const std::filesystem::path& sync_dir, const NotebookSync& nb) {
  std::size_t gone = 0;
  for (const auto& [id, note] : nb.notes) {
    if (!files::exists(disk, sync_dir / note.localPath)) ++gone;
  }
  return gone;
}

}  // namespace tandrel::sync
