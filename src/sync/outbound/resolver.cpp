#include "sync/outbound/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "fs/classify.hpp"
#include "fs/note_names.hpp"
#include "sync/core/content.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/disk/disk.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

using rel_path::leaf_of;
using rel_path::parent_of;

// One create-folder per level of `dir` (notebook-relative) that has no record.
void folder_chain(const Location& at, std::string_view dir, std::vector<Step>& out) {
  if (dir.empty()) return;
  std::size_t end = 0;
  for (;;) {
    end = dir.find('/', end + 1);
    const std::string_view prefix = dir.substr(0, end);
    if (!at.notebook->folder_at(prefix)) {
      out.push_back(step::CreateFolder{*at.flag, std::string(prefix)});
    }
    if (end == std::string_view::npos) return;
  }
}

// The final state of one path decides: the common case and every fallback.
void resolve_path(std::string_view rel, const DiskEntry& entry, const SyncState& state,
                  std::vector<Step>& out) {
  const auto note = state.find_note_by_path(rel);
  switch (entry.kind) {
    case DiskEntry::Kind::File: {
      if (!is_note_path(rel, state)) {
        if (auto why = why_not_synced(rel, false, state))
          out.push_back(step::NotSynced{std::string(rel), std::move(*why)});
        return;
      }
      if (entry.problem) {
        out.push_back(step::BadFile{std::string(rel), entry.digest, *entry.problem});
        return;
      }
      if (note) {
        if (entry.digest != note->note.contentHash) {
          out.push_back(step::UpdateNote{note->flag, note->note.noteId, entry.text});
        }
        return;
      }
      const auto at = locate(rel, state);
      if (!at) return;
      folder_chain(*at, parent_of(at->inner), out);
      out.push_back(step::CreateNote{*at->flag, std::string(rel), entry.text});
      return;
    }
    case DiskEntry::Kind::Dir: {
      const auto at = locate(rel, state);
      if (!at) {
        if (auto why = why_not_synced(rel, true, state))
          out.push_back(step::NotSynced{std::string(rel), std::move(*why)});
        return;
      }
      folder_chain(*at, at->inner, out);  // nothing when recorded: our own mkdir
      return;
    }
    case DiskEntry::Kind::Absent: {
      if (note) {
        out.push_back(step::DeleteNote{note->flag, note->note.noteId});
        return;
      }
      const auto at = locate(rel, state);
      if (!at) return;
      if (const FolderSync* folder = at->notebook->folder_at(at->inner)) {
        out.push_back(step::DeleteFolder{*at->flag, folder->folderId});
      }
      return;
    }
    case DiskEntry::Kind::Other:
      return;  // a symlink or device: never a note, and no reason to delete one
  }
}

void resolve_note_rename(const NoteRef& note, std::string_view from, std::string_view to,
                         const ChangeFacts& facts, const SyncState& state, std::vector<Step>& out) {
  if (facts.at_from.kind == DiskEntry::Kind::File) {
    // Renamed away and a new file took its place (vim, Emacs, sed -i.bak):
    // the note's content changed; the renamed copy is a note only by its name.
    resolve_path(from, facts.at_from, state, out);
    if (!state.find_note_by_path(to)) resolve_path(to, facts.at, state, out);
    return;
  }
  if (facts.at.kind != DiskEntry::Kind::File || !is_note_path(to, state)) {
    out.push_back(step::DeleteNote{note.flag, note.note.noteId});  // Plan.txt, .trash/, gone
    return;
  }
  if (const auto other = state.find_note_by_path(to);
      other && other->note.noteId != note.note.noteId) {
    // Moved over another note: that note's text is replaced, this one is gone.
    resolve_path(to, facts.at, state, out);
    out.push_back(step::DeleteNote{note.flag, note.note.noteId});
    return;
  }
  const auto at = locate(to, state);
  if (*at->flag != note.flag) {
    // Notes do not move between notebooks: a new note there, this one gone.
    if (facts.at.problem) {
      out.push_back(step::BadFile{std::string(to), facts.at.digest, *facts.at.problem});
      return;
    }
    folder_chain(*at, parent_of(at->inner), out);
    out.push_back(step::CreateNote{*at->flag, std::string(to), facts.at.text});
    out.push_back(step::DeleteNote{note.flag, note.note.noteId});
    return;
  }
  folder_chain(*at, parent_of(at->inner), out);
  out.push_back(step::MoveNote{note.flag, note.note.noteId, std::string(to)});
  if (facts.at.problem) {
    out.push_back(step::BadFile{std::string(to), facts.at.digest, *facts.at.problem});
  } else if (facts.at.digest != note.note.contentHash) {
    out.push_back(step::UpdateNote{note.flag, note.note.noteId, facts.at.text});
  }
}

void resolve_folder_rename(const Location& from_at, const FolderSync& folder, std::string_view from,
                           std::string_view to, const ChangeFacts& facts, const SyncState& state,
                           std::vector<Step>& out) {
  if (facts.at_from.kind == DiskEntry::Kind::Dir) {
    resolve_path(to, facts.at, state, out);
    // A directory at both ends: the folder still where it was, or two
    // directories swapped (through a temporary name) or one made anew where
    // the other was. The hints cannot tell which holds what; the contents can.
    if (facts.at.kind == DiskEntry::Kind::Dir) out.push_back(step::Rescan{});
    return;
  }
  const auto to_at = facts.at.kind == DiskEntry::Kind::Dir ? locate(to, state) : std::nullopt;
  if (!to_at) {
    out.push_back(step::DeleteFolder{*from_at.flag, folder.folderId});
    return;
  }
  if (to_at->notebook != from_at.notebook) {
    out.push_back(step::Rescan{});  // folders do not move between notebooks
    return;
  }
  if (to_at->notebook->folder_at(to_at->inner)) return;  // records already there: our own move
  (void)from;
  folder_chain(*to_at, parent_of(to_at->inner), out);
  out.push_back(step::MoveFolder{*from_at.flag, folder.folderId, to_at->inner});
}

// A deletion in a notebook whose directory is gone says nothing of what the
// user did to that note or folder: the whole notebook went (rm -rf, a move
// out of the tree, a directory that cannot be read). It is restored instead.
void restore_instead_of_deleting(const ChangeFacts& facts, std::vector<Step>& out) {
  if (facts.notebooks_missing.empty()) return;
  const auto missing = [&](const std::string& flag) {
    return std::ranges::find(facts.notebooks_missing, flag) != facts.notebooks_missing.end();
  };
  std::vector<Step> kept;
  for (Step& s : out) {
    const std::string* flag = nullptr;
    if (const auto* d = std::get_if<step::DeleteNote>(&s)) flag = &d->flag;
    if (const auto* d = std::get_if<step::DeleteFolder>(&s)) flag = &d->flag;
    if (!flag || !missing(*flag)) {
      kept.push_back(std::move(s));
      continue;
    }
    step::RestoreNotebook restore{*flag};
    if (std::ranges::find(kept, Step{restore}) == kept.end()) kept.push_back(std::move(restore));
  }
  out = std::move(kept);
}

}  // namespace

std::vector<std::string> notebooks_missing(
    const LocalChange& change, const stdfs::path& sync_dir, const SyncState& state,
    const std::function<bool(std::string_view)>& is_directory) {
  std::vector<std::string> out;
  const auto check = [&](const stdfs::path& path) {
    const auto rel = rel_path::relative_text(path, sync_dir);
    if (!rel) return;
    // A path in a notebook, or the notebook's own directory.
    const auto at = locate(*rel, state);
    const auto own = at ? std::nullopt : state.find_notebook_by_dir(*rel);
    const std::string* flag = at ? at->flag : own ? &own->flag : nullptr;
    const NotebookSync* nb = at ? at->notebook : own ? &own->notebook : nullptr;
    if (flag && !is_directory(nb->localDir) && std::ranges::find(out, *flag) == out.end()) {
      out.push_back(*flag);
    }
  };
  if (change.rescan) return out;
  check(change.path);
  if (change.from) check(*change.from);
  return out;
}

DiskEntry DiskEntry::file(std::string text) {
  DiskEntry e{Kind::File, std::move(text), {}, {}};
  e.digest = content_hash(e.text);
  return e;
}

DiskEntry DiskEntry::bad_file(IoError problem, std::string digest) {
  return {Kind::File, {}, std::move(digest), std::move(problem)};
}

DiskEntry DiskEntry::from_bytes(std::string bytes, const stdfs::path& abs) {
  if (!text::utf8::is_valid(bytes)) {
    auto digest = content_hash(bytes);
    return bad_file(IoError::invalid_data(fmt::format("{} is not valid UTF-8", abs.string())),
                    std::move(digest));
  }
  return file(std::move(bytes));
}

std::string_view notebook_of(const Step& step) {
  return std::visit(
      [](const auto& s) -> std::string_view {
        if constexpr (requires { s.flag; }) {
          return s.flag;
        } else {
          return {};
        }
      },
      step);
}

bool ignored_name(std::string_view name) { return fs::is_ignored_name(name); }

bool is_markdown_name(std::string_view name) { return fs::is_note_name(name); }

std::optional<Location> locate(std::string_view rel, const SyncState& state) {
  const auto parts = components(rel);
  if (parts.size() < 2) return std::nullopt;
  for (const auto part : parts) {
    if (ignored_name(part) || part == "..") return std::nullopt;
  }
  const auto nb = state.find_notebook_by_dir(parts.front());
  if (!nb) return std::nullopt;
  return Location{&nb->flag, &nb->notebook, std::string(rel.substr(parts.front().size() + 1))};
}

std::optional<std::string> why_not_synced(std::string_view rel, bool is_dir,
                                          const SyncState& state) {
  const auto parts = components(rel);
  const std::string_view leaf = parts.back();
  // Only names a user gives notes: not an editor's temporary, backup or
  // probe file (vim's "4913"), nor the program's own.
  const bool note_like = !is_dir && fs::looks_like_a_note(leaf);
  if (parts.size() == 1) {
    if (ignored_name(leaf)) return std::nullopt;
    if (is_dir && !state.find_notebook_by_dir(leaf)) {
      return "no notebook syncs to this directory (to sync a notebook, select it; a notebook "
             "directory that was renamed is not followed, and comes back from the ship under "
             "its own name)";
    }
    if (note_like)
      return "notes live in a notebook's directory, not at the top of the sync "
             "directory";
    return std::nullopt;
  }
  if (is_dir || !note_like || !state.find_notebook_by_dir(parts.front())) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (ignored_name(parts[i])) return std::nullopt;  // inside a hidden or backup directory
  }
  if (leaf.starts_with('.') && leaf.ends_with(".md")) return "hidden files are not notes";
  if (ignored_name(leaf)) return std::nullopt;
  if (!is_markdown_name(leaf)) return "only .md files are notes";
  return std::nullopt;
}

bool is_note_path(std::string_view rel, const SyncState& state) {
  return is_markdown_name(leaf_of(rel)) && locate(rel, state).has_value();
}

namespace {

// A directory in a notebook that no folder record names.
bool new_folder(std::string_view rel, const SyncState& state) {
  const auto at = locate(rel, state);
  return at && !at->notebook->folder_at(at->inner);
}

// What is at `rel`, untracked, is a recorded note or folder whose place is
// gone: it is that one's rename or move.
bool moved_here(std::string_view rel, const ChangeFacts& facts, const SyncState& state,
                std::vector<Step>& out) {
  if (!facts.moved_from) return false;
  ChangeFacts moved = facts;
  moved.at_from = DiskEntry::absent();  // gone, as the facts say
  if (facts.at.kind == DiskEntry::Kind::File) {
    const auto note = state.find_note_by_path(*facts.moved_from);
    if (!note || state.find_note_by_path(rel)) return false;
    resolve_note_rename(*note, *facts.moved_from, rel, moved, state, out);
    return true;
  }
  const auto from_at = locate(*facts.moved_from, state);
  const FolderSync* folder = from_at ? from_at->notebook->folder_at(from_at->inner) : nullptr;
  if (facts.at.kind != DiskEntry::Kind::Dir || !folder || !new_folder(rel, state)) return false;
  resolve_folder_rename(*from_at, *folder, *facts.moved_from, rel, moved, state, out);
  return true;
}

std::expected<std::vector<Step>, LocalSyncError> resolve_change(const LocalChange& change,
                                                                const ChangeFacts& facts,
                                                                const SyncState& state,
                                                                const stdfs::path& sync_dir) {
  std::vector<Step> out;
  const auto rel = rel_path::relative_text(change.path, sync_dir);
  const auto from = change.from ? rel_path::relative_text(*change.from, sync_dir) : std::nullopt;
  if (!rel) {
    if (!from) return std::unexpected(LocalSyncError::outside_sync_root());
    resolve_path(*from, facts.at_from, state, out);  // moved out of the tree: gone from it
    return out;
  }
  if (!from) {
    if (moved_here(*rel, facts, state, out)) return out;
    resolve_path(*rel, facts.at, state, out);  // also a move in from outside
    // What went with the directory before it came back has no hint of its own.
    if (facts.at.kind == DiskEntry::Kind::Dir && facts.lost_below) out.push_back(step::Rescan{});
    return out;
  }
  if (const auto note = state.find_note_by_path(*from)) {
    resolve_note_rename(*note, *from, *rel, facts, state, out);
    return out;
  }
  if (const auto at = locate(*from, state)) {
    if (const FolderSync* folder = at->notebook->folder_at(at->inner)) {
      resolve_folder_rename(*at, *folder, *from, *rel, facts, state, out);
      return out;
    }
  }
  if (moved_here(*rel, facts, state, out)) return out;
  // An untracked source (a temp file, a hidden staging name, a directory
  // from outside every notebook): only the destination matters, and what
  // came inside a directory has no hints of its own.
  const bool new_dir = facts.at.kind == DiskEntry::Kind::Dir && new_folder(*rel, state);
  resolve_path(*rel, facts.at, state, out);
  if (new_dir || facts.notes_lost) out.push_back(step::Rescan{});
  return out;
}

}  // namespace

std::expected<std::vector<Step>, LocalSyncError> resolve(const LocalChange& change,
                                                         const ChangeFacts& facts,
                                                         const SyncState& state,
                                                         const stdfs::path& sync_dir) {
  std::vector<Step> out;
  if (change.rescan) {
    out.push_back(step::Rescan{});
    return out;
  }
  auto steps = resolve_change(change, facts, state, sync_dir);
  if (!steps) return steps;
  restore_instead_of_deleting(facts, *steps);
  // The notebook's own directory gone (moved away or renamed in one step,
  // so no hint names what was inside): it comes back from the ship.
  for (const std::string& flag : facts.notebooks_missing) {
    const std::string& dir = state.notebooks.at(flag).localDir;
    const auto names_it = [&](const std::optional<stdfs::path>& path) {
      return path && rel_path::relative_text(*path, sync_dir) == dir;
    };
    const Step restore = step::RestoreNotebook{flag};
    if ((names_it(change.path) || names_it(change.from)) &&
        std::ranges::find(*steps, restore) == steps->end()) {
      steps->push_back(restore);
    }
  }
  return steps;
}

}  // namespace tandrel::sync
