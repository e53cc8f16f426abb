/*
 * Applies one event from the ship to the synced directory and the in-memory state, then saves that
 * state. apply_event finds the notebook by its flag and hands it to an Applier, which picks the
 * handler by event type, changes the disk first and the records after, and gathers the paths it
 * touched. New names are chosen against both the records and the disk, and the move or placement
 * itself still refuses to replace another entry. Folder paths in the records are relative to the
 * notebook's directory, while note paths are relative to the sync directory and so begin with the
 * notebook's directory name.
 */
#include "sync/ship_to_local.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "runtime/log.hpp"
#include "sync/files.hpp"
#include "sync/note_writer.hpp"
#include "sync/path_mapper.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<stdfs::path>;
template <class T>
using Result = std::expected<T, IoError>;
using Claimed = std::function<bool(const std::string&)>;

spdlog::logger& logger() { return log::get("tandrel::sync::ship_to_local"); }

// Attempts at an exclusive placement before giving up on a racing writer.
constexpr int kPlaceAttempts = 8;

// ---- relative path texts ---------------------------------------------------

std::string join(std::string_view a, std::string_view b) {
  // An empty side adds no slash, so a folder directly under the notebook, whose parent path is "",
  // gets "a" and not "/a".
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}/{}", a, b);
}

std::string_view parent_of(std::string_view rel) {
  // "a/b/c.md" gives "a/b"; a text without a slash gives an empty view, which join() treats as the
  // base itself. The view points into `rel`, so it must not outlive that text.
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

std::string_view leaf_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool safe_component(std::string_view c) {
  // An embedded NUL is refused because the C calls below would stop reading the path there and act
  // on a shorter one.
  return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos &&
         c.find('/') == std::string_view::npos;
}

// A recorded path may only name something below its base: no absolute path,
// no empty, "." or ".." component.
bool safe_relative(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    // On the last component `slash` is npos, and substr cuts the oversized count down to the end
    // of the text. A leading, doubled or trailing slash yields an empty component, so "/a", "a//b"
    // and "a/" all fail.
    if (!safe_component(rel.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<stdfs::path> below(const stdfs::path& base, std::string_view rel) {
  // The check has to come before the `/` operator, which drops `base` altogether when the right
  // side is absolute. Some callers that have already found a path unsafe call this just to obtain
  // the error.
  if (!safe_relative(rel)) {
    return std::unexpected(
        IoError::invalid_data(fmt::format("unsafe path `{}` in sync state", rel)));
  }
  return base / rel;
}

// ---- disk helpers ----------------------------------------------------------

bool same_entry(const stdfs::path& a, const stdfs::path& b) {
  // lstat compares a symbolic link as itself and not as its target. If either path is missing the
  // answer is false.
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_plain_dir(const stdfs::path& p) {
  // A symbolic link to a directory does not count as one here.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A free relative path for `leaf` in `dir_rel` under `root`: nothing on disk
// there (except `self`, the entry being renamed, which also covers a change of
// letter case on a case-insensitive file system) and not claimed by another
// record.
std::string free_path(const stdfs::path& root, std::string_view dir_rel, std::string_view leaf,
                      const stdfs::path* self, const Claimed& claimed) {
  // The callback answers whether a candidate is taken. Records are asked before the disk, so a
  // name stays reserved for its record even while its file or directory is missing.
  const std::string name = disambiguate_by(leaf, [&](const std::string& candidate) {
    const std::string rel = join(dir_rel, candidate);
    if (claimed(rel)) return true;
    const stdfs::path abs = root / rel;
    if (!files::exists(abs)) return false;
    return self == nullptr || !same_entry(abs, *self);
  });
  return join(dir_rel, name);
}

// Moves an entry to a path picked as free; never replaces anything else.
Result<void> move_entry(const stdfs::path& from, const stdfs::path& to) {
  // With both names leading to one entry, a rename that refuses an existing target would fail on
  // the entry itself, so a plain rename is used for this case.
  if (same_entry(from, to)) {
    // Only the letter case changes on a case-insensitive file system.
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(IoError::os(errno, to.string()));
    return {};
  }
  return files::rename_no_replace(from, to);
}

// ---- one event -------------------------------------------------------------

class Applier {
 public:
  // `nb` must be the element inside `state.notebooks` and not a copy, because the claim checks
  // tell this notebook and its notes from the others by address. The references have to outlive
  // the object, which serves a single event: run() moves the gathered paths out.
  Applier(std::string_view flag, const stdfs::path& sync_dir, SyncState& state, NotebookSync& nb)
      : flag_(flag), sync_dir_(sync_dir), state_(state), nb_(nb) {}

  Result<Paths> run(const urbit::Event& event) {
    // The directory must be a single component: with "." or "a/b" the notebook would not be a
    // direct child of the sync directory, and the note paths are built on that.
    if (!safe_component(nb_.localDir)) {
      return std::unexpected(IoError::invalid_data(
          fmt::format("unsafe notebook directory `{}` in sync state", nb_.localDir)));
    }
    notebook_dir_ = sync_dir_ / nb_.localDir;
    // Overload resolution picks the handler, so an event type added to the variant without a
    // matching apply() does not compile.
    auto done = std::visit([this](const auto& e) { return apply(e); }, event);
    if (!done) return std::unexpected(done.error());
    return std::move(paths_);
  }

 private:
  // Nothing on disk for these.
  Result<void> apply(const urbit::event::NotebookCreated&) { return {}; }
  // These still count as applied: apply_event stamps and saves the state after them.
  Result<void> apply(const urbit::event::MemberJoined&) { return {}; }
  Result<void> apply(const urbit::event::MemberLeft&) { return {}; }

  Result<void> apply(const urbit::event::NotebookRenamed& e) {
    const std::string old_dir = nb_.localDir;
    const stdfs::path old_abs = sync_dir_ / old_dir;
    const bool old_exists = files::exists(old_abs);
    std::string new_dir = sanitize_filename(e.title);
    // Two titles can sanitize to the same directory name; then nothing moves and just the title in
    // the record changes.
    if (new_dir != old_dir) {
      new_dir = free_path(sync_dir_, "", new_dir, old_exists ? &old_abs : nullptr,
                          [&](const std::string& name) {
                            for (const auto& [flag, other] : state_.notebooks) {
                              // This notebook is skipped by address, so its own current directory
                              // name does not count as claimed.
                              if (&other != &nb_ && other.localDir == name) return true;
                            }
                            return false;
                          });
    }
    // A failed move returns before any record is touched, so the records still describe what is on
    // disk. When the old directory is missing, only the records take the new name.
    if (old_exists && new_dir != old_dir) {
      const stdfs::path new_abs = sync_dir_ / new_dir;
      if (auto moved = move_entry(old_abs, new_abs); !moved) return moved;
      paths_.push_back(old_abs);
      paths_.push_back(new_abs);
    }
    // Only note paths carry the notebook's directory: going from "Work" to "Home", the note
    // "Work/a/n.md" becomes "Home/a/n.md", while the folder path "a" stays as it is.
    for (auto& [id, note] : nb_.notes) rebase(note.localPath, old_dir, new_dir);
    nb_.title = e.title;
    nb_.localDir = new_dir;
    logger().info("Renamed notebook to: {}", e.title);
    return {};
  }

  Result<void> apply(const urbit::event::FolderCreated& e) {
    const urbit::Folder& f = e.folder;
    std::string rel;
    // The root folder keeps an empty `rel`, and its record marks it as the root that way: the
    // rename, move and delete handlers test for an empty localPath.
    if (!is_root_folder(f)) {
      std::string parent_rel;
      // A folder naming itself as its parent is treated as having none and goes to the top of the
      // notebook.
      const auto parent = f.parentFolderId && *f.parentFolderId != f.id
                              ? nb_.folders.find(*f.parentFolderId)
                              : nb_.folders.end();
      if (parent != nb_.folders.end()) {
        parent_rel = parent->second.localPath;
      } else if (f.parentFolderId && *f.parentFolderId != f.id) {
        // Unknown parent: whatever of its chain the records know.
        parent_rel = folder_path(*f.parentFolderId, records_as_folders());
      }
      rel = join(parent_rel, sanitize_filename(f.name));
      if (!safe_relative(rel)) return std::unexpected(below(notebook_dir_, rel).error());
      const auto self = nb_.folders.find(f.id);
      // A repeat of an event whose record already has this path skips the name search and keeps
      // its directory.
      if (self == nb_.folders.end() || self->second.localPath != rel) {
        const std::string name = disambiguate_by(leaf_of(rel), [&](const std::string& c) {
          // An untracked directory counts as free here, so a folder first made on disk is adopted
          // when its event arrives instead of getting a second directory under another name.
          return folder_claims(join(parent_rel, c), f.id, /*any_dir_on_disk_is_free=*/true);
        });
        rel = join(parent_rel, name);
      }
      const stdfs::path abs = notebook_dir_ / rel;
      if (auto made = files::create_directories(abs); !made) return made;
      paths_.push_back(abs);
    }
    nb_.folders.insert_or_assign(f.id, FolderSync{.folderId = f.id,
                                                  .name = f.name,
                                                  .parentFolderId = f.parentFolderId,
                                                  .localPath = rel});
    logger().info("Created folder: {}", f.name);
    return {};
  }

  Result<void> apply(const urbit::event::FolderRenamed& e) {
    const auto it = nb_.folders.find(e.folderId);
    if (it == nb_.folders.end()) return {};
    FolderSync& r = it->second;
    if (r.localPath.empty()) return ignore_root("rename");
    auto old_abs = below(notebook_dir_, r.localPath);
    if (!old_abs) return std::unexpected(old_abs.error());
    // A copy, because the records below this folder are found by the old path, and `r.localPath`
    // is overwritten at the end.
    const std::string old_rel = r.localPath;
    const std::string parent_rel(parent_of(old_rel));
    auto new_rel = place_folder(r, *old_abs, parent_rel, sanitize_filename(e.name), false);
    if (!new_rel) return std::unexpected(new_rel.error());
    // Renaming "a/b" to "a/c" turns "a/b/x" into "a/c/x". An exact match is left alone by
    // rebase(), so the folder's own path is set separately below.
    rebase_folder(old_rel, *new_rel);
    r.name = e.name;
    r.localPath = *new_rel;
    logger().info("Renamed folder to: {}", e.name);
    return {};
  }

  Result<void> apply(const urbit::event::FolderMoved& e) {
    const auto it = nb_.folders.find(e.folderId);
    if (it == nb_.folders.end()) return {};
    FolderSync& r = it->second;
    if (r.localPath.empty()) return ignore_root("move");
    auto old_abs = below(notebook_dir_, r.localPath);
    if (!old_abs) return std::unexpected(old_abs.error());
    const std::string old_rel = r.localPath;
    std::string parent_rel;
    const auto parent = nb_.folders.find(e.newParentFolderId);
    // A parent without a record leaves `parent_rel` empty, which places the folder at the top of
    // the notebook.
    if (parent != nb_.folders.end()) parent_rel = parent->second.localPath;
    // A directory cannot be moved below itself. For the folder "a", the parents "a" and "a/b" are
    // refused; the slash in the prefix keeps a sibling such as "ab" allowed.
    if (e.newParentFolderId == r.folderId || parent_rel == old_rel ||
        parent_rel.starts_with(old_rel + "/")) {
      logger().warn("Ignoring move of folder {} into itself", r.name);
      return {};
    }
    if (!parent_rel.empty() && !safe_relative(parent_rel))
      return std::unexpected(below(notebook_dir_, parent_rel).error());
    // The leaf comes from the folder's name and not from its old path, so a variant chosen earlier
    // because of a clash is dropped if the plain name is free under the new parent. The parent's
    // directory is created when missing.
    auto new_rel = place_folder(r, *old_abs, parent_rel, sanitize_filename(r.name), true);
    if (!new_rel) return std::unexpected(new_rel.error());
    rebase_folder(old_rel, *new_rel);
    r.parentFolderId = e.newParentFolderId;
    r.localPath = *new_rel;
    logger().info("Moved folder {}", r.name);
    return {};
  }

  Result<void> apply(const urbit::event::FolderDeleted& e) {
    const auto it = nb_.folders.find(e.folderId);
    if (it == nb_.folders.end()) return {};
    if (it->second.localPath.empty()) return ignore_root("deletion");
    auto abs = below(notebook_dir_, it->second.localPath);
    if (!abs) return std::unexpected(abs.error());
    // Copied because erase() destroys the record before the last log line uses the name.
    const std::string name = it->second.name;
    if (files::exists(*abs)) {
      // rmdir removes only an empty directory, so nothing inside can be lost.
      if (::rmdir(abs->c_str()) == 0) {
        paths_.push_back(*abs);
      } else if (errno == ENOTEMPTY || errno == EEXIST) {
        logger().warn("Folder {} not empty, leaving on disk", name);
      }
    }
    // The record goes even when the directory stays, which leaves that directory untracked.
    // Records of folders and notes below it are not touched here.
    nb_.folders.erase(it);
    logger().info("Deleted folder: {}", name);
    return {};
  }

  Result<void> apply(const urbit::event::NoteCreated& e) {
    const urbit::Note& note = e.note;
    const std::string hash = content_hash(note.bodyMd);
    const auto existing = nb_.notes.find(note.id);
    std::string rel;
    // The recorded file is reused only if its path is safe and a regular file is there. A record
    // whose file has gone missing falls to the other branch and the note is placed anew.
    if (existing != nb_.notes.end() && safe_relative(existing->second.localPath) &&
        is_plain_file(sync_dir_ / existing->second.localPath)) {
      // The note already has its file here (the echo of a note created
      // locally, or a repeat): keep the file where it is.
      rel = existing->second.localPath;
      const stdfs::path abs = sync_dir_ / rel;
      auto text = files::read_text(abs);
      if (!text) return std::unexpected(text.error());
      // A file already holding the event's text is neither rewritten nor reported as touched,
      // which is the usual case for an echo.
      if (content_hash(*text) != hash) {
        auto replaced = replace_note_text(abs, note.bodyMd, existing->second.contentHash, hash,
                                          existing->second.title, paths_);
        if (!replaced) return replaced;
      }
    } else {
      auto placed = place_new_note(note, hash);
      if (!placed) return std::unexpected(placed.error());
      rel = std::move(*placed);
    }
    // Done after the disk work, so a failure above leaves any earlier record as it was.
    nb_.notes.insert_or_assign(note.id, NoteSync{.noteId = note.id,
                                                 .title = note.title,
                                                 .folderId = note.folderId,
                                                 .revision = note.revision,
                                                 .contentHash = hash,
                                                 .localPath = rel,
                                                 .lastSyncedAt = now()});
    logger().info("Created note: {}", note.title);
    return {};
  }

  Result<void> apply(const urbit::event::NoteRenamed& e) {
    const auto it = nb_.notes.find(e.noteId);
    if (it == nb_.notes.end()) return {};
    NoteSync& r = it->second;
    // The parent taken from the record includes the notebook's directory: "Work/a/x.md" retitled
    // "y" becomes "Work/a/y.md". That view points into `r.localPath`, which therefore may change
    // only after this call.
    auto new_rel =
        place_note(r, parent_of(r.localPath), fmt::format("{}.md", sanitize_filename(e.title)));
    if (!new_rel) return std::unexpected(new_rel.error());
    r.title = e.title;
    r.localPath = *new_rel;
    logger().info("Renamed note to: {}", e.title);
    return {};
  }

  Result<void> apply(const urbit::event::NoteMoved& e) {
    const auto it = nb_.notes.find(e.noteId);
    if (it == nb_.notes.end()) return {};
    NoteSync& r = it->second;
    std::string dir_rel = nb_.localDir;
    const auto folder = nb_.folders.find(e.folderId);
    // An unknown folder and the root folder both leave the note directly in the notebook's
    // directory.
    if (folder != nb_.folders.end() && !folder->second.localPath.empty()) {
      if (!safe_relative(folder->second.localPath)) {
        return std::unexpected(below(notebook_dir_, folder->second.localPath).error());
      }
      dir_rel = join(dir_rel, folder->second.localPath);
    }
    // Has to come before the move, since a rename does not create missing parent directories.
    if (auto made = files::create_directories(sync_dir_ / dir_rel); !made) return made;
    // The file keeps its present name, including a variant picked in an earlier clash; this
    // differs from a folder move, which starts again from the folder's name.
    auto new_rel = place_note(r, dir_rel, std::string(leaf_of(r.localPath)));
    if (!new_rel) return std::unexpected(new_rel.error());
    r.folderId = e.folderId;
    r.localPath = *new_rel;
    logger().info("Moved note {} to folder {}", r.title, e.folderId);
    return {};
  }

  Result<void> apply(const urbit::event::NoteDeleted& e) {
    const auto it = nb_.notes.find(e.noteId);
    if (it == nb_.notes.end()) return {};
    const NoteSync& r = it->second;
    auto abs = below(sync_dir_, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    if (files::exists(*abs)) {
      auto bytes = files::read_bytes(*abs);
      if (!bytes) return std::unexpected(bytes.error());
      // The recorded hash stands for the text last synced, so a mismatch means the file was
      // changed locally since then.
      if (content_hash(*bytes) != r.contentHash) {
        // Edits not yet sent outweigh the deletion: the file stays and,
        // untracked now, is offered to the ship as a new note.
        logger().warn("Note {} was deleted on the ship but has local edits, keeping {}", r.title,
                      r.localPath);
      } else {
        if (::unlink(abs->c_str()) != 0) return std::unexpected(IoError::os(errno, abs->string()));
        paths_.push_back(*abs);
      }
    }
    // `r` refers into the map and dangles after erase(), so the title is copied first.
    const std::string title = r.title;
    nb_.notes.erase(it);
    logger().info("Deleted note: {}", title);
    return {};
  }

  Result<void> apply(const urbit::event::NoteUpdated& e) {
    const urbit::Note& note = e.note;
    const auto it = nb_.notes.find(note.id);
    if (it == nb_.notes.end()) return {};
    NoteSync& r = it->second;
    auto abs = below(sync_dir_, r.localPath);
    if (!abs) return std::unexpected(abs.error());
    const std::string hash = content_hash(note.bodyMd);
    // The old hash must still be in the record at this point: it is passed along with the new one,
    // and the record is updated only once the text has been replaced.
    if (auto replaced = replace_note_text(*abs, note.bodyMd, r.contentHash, hash, r.title, paths_);
        !replaced) {
      return replaced;
    }
    // Title, folder and path stay as recorded even if the event's note carries others; the rename
    // and move handlers change those.
    r.revision = note.revision;
    r.contentHash = hash;
    r.lastSyncedAt = now();
    logger().debug("Updated note: {} (rev {})", note.title, note.revision);
    return {};
  }

  // ---- helpers ----

  Result<void> ignore_root(std::string_view what) {
    // Reports success, so the event counts as applied. The root folder's directory is the
    // notebook's own, and renaming that belongs to the NotebookRenamed handler.
    logger().warn("Ignoring {} of the root folder of {}", what, flag_);
    return {};
  }

  FolderTable records_as_folders() const {
    FolderTable table;
    for (const auto& [id, r] : nb_.folders) {
      table.emplace(id,
                    urbit::Folder{.id = id, .name = r.name, .parentFolderId = r.parentFolderId});
    }
    return table;
  }

  // Whether directory `rel` belongs to a folder other than `self`. With
  // `any_dir_on_disk_is_free`, an untracked directory may be taken over
  // (a folder made on disk first and echoed back by the ship).
  bool folder_claims(const std::string& rel, std::uint64_t self, bool any_dir_on_disk_is_free) {
    for (const auto& [id, r] : nb_.folders) {
      if (id != self && r.localPath == rel) return true;
    }
    const stdfs::path abs = notebook_dir_ / rel;
    // In the strict mode this answers for the records alone; free_path makes the disk check
    // itself, with the folder's own directory excepted.
    if (!any_dir_on_disk_is_free || !files::exists(abs)) return false;
    // A file or a symbolic link of that name is in the way and cannot be adopted.
    if (!is_plain_dir(abs)) return true;
    // The same directory under another spelling (case-insensitive systems).
    for (const auto& [id, r] : nb_.folders) {
      if (id != self && !r.localPath.empty() && same_entry(notebook_dir_ / r.localPath, abs))
        return true;
    }
    return false;
  }

  // free_path for a folder that should also not take over an untracked
  // directory other than its own.
  std::string free_folder_path(const FolderSync& r, const stdfs::path* self,
                               std::string_view parent_rel, std::string_view leaf) {
    return free_path(notebook_dir_, parent_rel, leaf, self, [&](const std::string& c) {
      return folder_claims(c, r.folderId, /*any_dir_on_disk_is_free=*/false);
    });
  }

  // Renames or moves a folder's directory to parent_rel/leaf (or a free
  // variant of it); returns the new relative path.
  Result<std::string> place_folder(const FolderSync& r, const stdfs::path& old_abs,
                                   const std::string& parent_rel, const std::string& leaf,
                                   bool create_parent) {
    const bool old_exists = files::exists(old_abs);
    std::string new_rel = join(parent_rel, leaf);
    // Nothing to do when the wanted path is the current one; no path is reported as touched.
    if (new_rel == r.localPath) return new_rel;
    for (int attempt = 0;; ++attempt) {
      new_rel = free_folder_path(r, old_exists ? &old_abs : nullptr, parent_rel, leaf);
      // With no directory on disk the caller just records the new path, and nothing is created.
      // The search can also end at the folder's current path, because its own entry counts as
      // free.
      if (!old_exists || new_rel == r.localPath) return new_rel;
      if (create_parent) {
        if (auto made = files::create_directories(notebook_dir_ / parent_rel); !made) {
          return std::unexpected(made.error());
        }
      }
      const stdfs::path new_abs = notebook_dir_ / new_rel;
      auto moved = move_entry(old_abs, new_abs);
      if (moved) {
        paths_.push_back(old_abs);
        paths_.push_back(new_abs);
        return new_rel;
      }
      // EEXIST means the name was taken between the check and the rename, so the loop looks for
      // another. Other errors return at once, and so does the eighth EEXIST, at `attempt` 7.
      if (moved.error().code != EEXIST || attempt + 1 == kPlaceAttempts)
        return std::unexpected(moved.error());
    }
  }

  // Rewrites the records below a directory that moved from old_rel to new_rel.
  void rebase_folder(const std::string& old_rel, const std::string& new_rel) {
    // Two prefixes are needed because the records use two bases. In the notebook "Work", moving
    // "a" to "b" turns the folder "a/x" into "b/x" and the note "Work/a/n.md" into "Work/b/n.md".
    for (auto& [id, folder] : nb_.folders) rebase(folder.localPath, old_rel, new_rel);
    const std::string old_full = join(nb_.localDir, old_rel);
    const std::string new_full = join(nb_.localDir, new_rel);
    for (auto& [id, note] : nb_.notes) rebase(note.localPath, old_full, new_full);
  }

  static void rebase(std::string& path, std::string_view old_prefix, std::string_view new_prefix) {
    if (old_prefix == new_prefix) return;
    // The slash after the prefix is required, so moving "a" rewrites "a/x" but neither "ab/x" nor
    // "a" itself. Testing the size first keeps the index in range.
    if (path.size() > old_prefix.size() && path.starts_with(old_prefix) &&
        path[old_prefix.size()] == '/') {
      path = std::string(new_prefix) + path.substr(old_prefix.size());
    }
  }

  bool note_claims(const std::string& rel, const NoteSync* self) const {
    // Note paths are relative to the sync directory, so the notes of all notebooks are compared.
    // `self` is matched by address and must point at the record in the map; null excludes none.
    for (const auto& [flag, nb] : state_.notebooks) {
      for (const auto& [id, note] : nb.notes) {
        if (&note != self && note.localPath == rel) return true;
      }
    }
    return false;
  }

  // Renames or moves a note's file to dir_rel/name (or a free variant of it);
  // returns the new relative path. A missing file only gets its new path.
  Result<std::string> place_note(const NoteSync& r, std::string_view dir_rel,
                                 const std::string& name) {
    auto old_abs = below(sync_dir_, r.localPath);
    if (!old_abs) return std::unexpected(old_abs.error());
    const bool old_exists = files::exists(*old_abs);
    std::string new_rel = join(dir_rel, name);
    if (new_rel == r.localPath) return new_rel;
    for (int attempt = 0;; ++attempt) {
      new_rel = free_path(sync_dir_, dir_rel, name, old_exists ? &*old_abs : nullptr,
                          [&](const std::string& c) { return note_claims(c, &r); });
      // A missing file is not recreated: the caller records the new path and nothing on disk
      // changes.
      if (!old_exists || new_rel == r.localPath) return new_rel;
      const stdfs::path new_abs = sync_dir_ / new_rel;
      auto moved = move_entry(*old_abs, new_abs);
      if (moved) {
        paths_.push_back(*old_abs);
        paths_.push_back(new_abs);
        return new_rel;
      }
      // The same retry as in place_folder: just a name taken in the meantime leads to another
      // round, within kPlaceAttempts.
      if (moved.error().code != EEXIST || attempt + 1 == kPlaceAttempts)
        return std::unexpected(moved.error());
    }
  }

  // Writes a new note's file at its computed path, or at a free variant when
  // that name is taken. An untracked file that already holds exactly this
  // text is taken over as is.
  Result<std::string> place_new_note(const urbit::Note& note, const std::string& hash) {
    std::string dir_rel = nb_.localDir;
    const auto folder = nb_.folders.find(note.folderId);
    if (folder != nb_.folders.end() && !folder->second.localPath.empty()) {
      if (!safe_relative(folder->second.localPath)) {
        return std::unexpected(below(notebook_dir_, folder->second.localPath).error());
      }
      dir_rel = join(dir_rel, folder->second.localPath);
    }
    const std::string name = fmt::format("{}.md", sanitize_filename(note.title));
    const auto existing = nb_.notes.find(note.id);
    // Lets the note take its own recorded path again when its file is gone; without it that path
    // would count as claimed by another note.
    const NoteSync* self = existing == nb_.notes.end() ? nullptr : &existing->second;
    const auto claimed = [&](const std::string& c) { return note_claims(c, self); };

    if (auto made = files::create_directories(sync_dir_ / dir_rel); !made)
      return std::unexpected(made.error());
    const std::string wanted = join(dir_rel, name);
    // The claim check comes first, so a file that belongs to another note is not shared even if
    // its text is the same.
    if (!claimed(wanted) && is_plain_file(sync_dir_ / wanted)) {
      auto text = files::read_bytes(sync_dir_ / wanted);
      // Nothing was written, so the path is not reported. A file that cannot be read or holds
      // other text is left alone, and the note gets a free variant of the name.
      if (text && content_hash(*text) == hash) return wanted;
    }
    // Staged once, after the directory exists; the loop below then repeats only the placement
    // under a new name, not the writing of the text.
    auto staged = files::StagedFile::stage(sync_dir_ / dir_rel, note.bodyMd);
    if (!staged) return std::unexpected(staged.error());
    for (int attempt = 0;; ++attempt) {
      const std::string rel = free_path(sync_dir_, dir_rel, name, nullptr, claimed);
      const stdfs::path abs = sync_dir_ / rel;
      auto placed = staged->place_new(abs);
      if (placed) {
        paths_.push_back(abs);
        return rel;
      }
      if (placed.error().code != EEXIST || attempt + 1 == kPlaceAttempts)
        return std::unexpected(placed.error());
    }
  }

  std::string_view flag_;
  const stdfs::path& sync_dir_;
  SyncState& state_;
  NotebookSync& nb_;
  // Empty until run() has checked the directory name.
  stdfs::path notebook_dir_;
  // What the event touched on disk; a move adds both the old and the new path.
  Paths paths_;
};

}  // namespace

std::expected<std::vector<std::filesystem::path>, SyncError> apply_event(
    const urbit::Event& event, std::string_view flag, const std::filesystem::path& sync_dir,
    SyncState& state) {
  const auto nb = state.notebooks.find(std::string(flag));
  // Not an error: the caller gets an empty list, and the state is neither stamped nor saved.
  if (nb == state.notebooks.end()) {
    logger().warn("Received event for unknown notebook {}", flag);
    return std::vector<std::filesystem::path>{};
  }
  auto paths = Applier(flag, sync_dir, state, nb->second).run(event);
  // Returns before the stamp and the save, so a failed event does not advance `last_sync`.
  if (!paths) return std::unexpected(SyncError::from_io(std::move(paths.error())));
  state.last_sync = now();
  // Saved after the disk and the records have changed, so an error from here does not mean the
  // event had no effect.
  if (auto saved = state.save(sync_dir); !saved) {
    return std::unexpected(SyncError::from_io(std::move(saved.error())));
  }
  return std::move(*paths);
}

}  // namespace tandrel::sync
