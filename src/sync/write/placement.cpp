/*
 * Picks a free path for a note file or directory below the sync root, then creates or moves the
 * entry there. A candidate name is tested against the paths in the state's records and against
 * what is on disk. For moves and new notes an exclusive placement then settles any race the test
 * could not see, and a lost race starts the search again. The records are only read: the resulting
 * relative path goes back to the caller and nothing here stores it, while paths touched on disk
 * are appended to the shared changed list.
 */
#include "sync/write/placement.hpp"

#include "sync/core/content.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/disk/files.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
template <class T>
using Result = std::expected<T, IoError>;

// Attempts at an exclusive placement before giving up on a racing writer.
constexpr int kPlaceAttempts = 8;

// Note records are matched by address, so own.note must point at the element inside the state; a
// copy would make the note's own record count as a rival. An empty prefix exempts no path.
bool is_own(std::string_view rel, const void* record, Own own) {
  return record == own.note || (!own.prefix.empty() && rel_path::at_or_below(rel, own.prefix));
}

}  // namespace

Placement::Placement(Disk& disk, const stdfs::path& sync_dir, const NameRules& names,
                     const SyncState& state, std::vector<stdfs::path>& changed)
    : disk_(disk), sync_dir_(sync_dir), names_(names), state_(state), changed_(changed) {}

// The test runs in one direction: a record "a/b.md" claims "a", but a record "a" does not claim
// "a/b.md", so entries can still be placed inside recorded directories.
bool Placement::claimed(std::string_view rel, Own own) const {
  const auto claims = [&](std::string_view recorded, const void* record) {
    return !is_own(recorded, record, own) && names_.at_or_below(recorded, rel);
  };
  for (const auto& [flag, nb] : state_.notebooks) {
    if (claims(nb.localDir, &nb)) return true;
    for (const auto& [id, folder] : nb.folders) {
      // A folder with an empty path names no directory, so it claims nothing.
      if (folder.localPath.empty()) continue;
      if (claims(rel_path::join(nb.localDir, folder.localPath), &folder)) return true;
    }
    const auto note_claims = [&](const NoteSync& note) { return claims(note.localPath, &note); };
    if (nb.notes.any_at_or_below(rel, note_claims)) return true;
  }
  return false;
}

// The result is a snapshot: another writer can take the name right after, so callers must place
// exclusively and ask again on a clash. With "Plan" recorded and "Plan (2)" on disk, the leaf
// "Plan" gives "Plan (3)".
std::string Placement::free_path(std::string_view dir_rel, std::string_view leaf, Own own,
                                 const stdfs::path* self) const {
  const std::string name = disambiguate(leaf, [&](const std::string& candidate) {
    const std::string rel = rel_path::join(dir_rel, candidate);
    if (claimed(rel, own)) return true;
    const auto found = disk_.status(sync_dir_ / rel);
    if (!found) return false;
    if (self == nullptr) return true;
    const auto self_entry = disk_.status(*self);
    // Entries are compared by identity, not by name, so a change from "plan" to "Plan" keeps the
    // wanted name where both spellings reach one entry. If the moved entry has vanished meanwhile,
    // whatever is found counts as taken.
    return !self_entry || !found->same_as(*self_entry);
  });
  return rel_path::join(dir_rel, name);
}

// One recorded note found at its rebased path is enough to adopt the directory. Moving "a/b" to
// "a/c" with the note "a/b/x.md" recorded looks for "a/c/x.md".
bool Placement::adoptable(std::string_view old_rel, std::string_view new_rel, Own own) const {
  if (!files::is_directory(disk_, sync_dir_ / new_rel) || claimed(new_rel, own)) return false;
  bool has_notes = false;
  const auto moved_there = [&](const NoteSync& note) {
    if (!rel_path::at_or_below(note.localPath, old_rel)) return false;
    has_notes = true;
    std::string moved = note.localPath;
    rel_path::rebase(moved, old_rel, new_rel);
    return files::exists(disk_, sync_dir_ / moved);
  };
  for (const auto& [flag, nb] : state_.notebooks) {
    if (nb.notes.any_at_or_below(old_rel, moved_there)) return true;
  }
  // Reached only when no note was found at its new place. A directory without recorded notes has
  // nothing to contradict the move and is adopted; one whose notes are all absent there is not.
  return !has_notes;
}

Result<std::string> Placement::move(std::string_view old_rel, std::string_view dir_rel,
                                    std::string_view leaf, Own own, bool make_parent) {
  auto old_abs = rel_path::below(sync_dir_, old_rel);
  if (!old_abs) return std::unexpected(old_abs.error());
  // An empty dir_rel means the sync root itself and is allowed. For an unsafe one, below() is
  // called only to obtain its error.
  if (!dir_rel.empty() && !rel_path::safe_relative(dir_rel))
    return std::unexpected(rel_path::below(sync_dir_, dir_rel).error());
  std::string new_rel = rel_path::join(dir_rel, leaf);
  if (new_rel == old_rel) return new_rel;
  const bool old_exists = files::exists(disk_, *old_abs);
  // This has to come before free_path, which would see the existing directory as taken and answer
  // with a " (2)" variant.
  if (!old_exists && adoptable(old_rel, new_rel, own)) return new_rel;
  for (int attempt = 0;; ++attempt) {
    new_rel = free_path(dir_rel, leaf, own, old_exists ? &*old_abs : nullptr);
    // The search can lead back to the old path: with "Plan" taken, moving "Plan (2)" to the leaf
    // "Plan" finds "Plan (2)" to be the entry itself, and nothing is renamed. A missing entry gets
    // its new path without any change on disk.
    if (!old_exists || new_rel == old_rel) return new_rel;
    if (make_parent) {
      if (auto made = disk_.create_directories(sync_dir_ / dir_rel); !made)
        return std::unexpected(made.error());
    }
    const stdfs::path new_abs = sync_dir_ / new_rel;
    // Only the letter case changes on a case-insensitive file system: the
    // "target" is the entry itself, so an exclusive rename would refuse.
    const bool same = files::same_entry(disk_, *old_abs, new_abs);
    auto moved = files::rename_durably(disk_, *old_abs, new_abs, /*replace=*/same);
    if (moved) {
      changed_.push_back(*old_abs);
      changed_.push_back(new_abs);
      return new_rel;
    }
    // Only an "exists" error means a lost race and is worth a new name. The eighth such loss is
    // returned to the caller, as is any other error at once.
    if (!moved.error().is_exists() || attempt + 1 == kPlaceAttempts)
      return std::unexpected(moved.error());
  }
}

// The candidate equal to own_rel is accepted before records or disk are looked at, by exact
// spelling.
Result<std::string> Placement::place_new_directory(std::string_view parent_rel,
                                                   std::string_view leaf,
                                                   std::string_view own_rel) {
  const auto taken = [&](const std::string& candidate) {
    const std::string rel = rel_path::join(parent_rel, candidate);
    if (rel == own_rel) return false;
    // Another folder's or notebook's directory, under any spelling; notes
    // below an untracked directory do not keep it from being taken over.
    for (const auto& [flag, nb] : state_.notebooks) {
      if (names_.at_or_below(nb.localDir, rel)) return true;
      for (const auto& [id, folder] : nb.folders) {
        if (folder.localPath.empty()) continue;
        const std::string recorded = rel_path::join(nb.localDir, folder.localPath);
        if (recorded != own_rel && names_.at_or_below(recorded, rel)) return true;
      }
    }
    const auto found = disk_.status(sync_dir_ / rel);
    // A directory already there is reused; any other kind of entry makes the name taken.
    return found && found->kind != Entry::Kind::Directory;
  };
  std::string rel = rel_path::join(parent_rel, disambiguate(leaf, taken));
  auto abs = rel_path::below(sync_dir_, rel);
  if (!abs) return std::unexpected(abs.error());
  if (auto made = disk_.create_directories(*abs); !made) return std::unexpected(made.error());
  // Listed even when the directory existed before and was only taken over.
  changed_.push_back(*abs);
  return rel;
}

Result<std::string> Placement::place_new_note(std::string_view dir_rel, std::string_view name,
                                              std::string_view body, const NoteSync* self) {
  auto dir_abs = rel_path::below(sync_dir_, dir_rel);
  if (!dir_abs) return std::unexpected(dir_abs.error());
  if (auto made = disk_.create_directories(*dir_abs); !made) return std::unexpected(made.error());
  const Own own{.note = self};
  std::string wanted = rel_path::join(dir_rel, name);
  // A claimed name is never taken over, even with equal text, since two records would then name
  // one file. A failed read or different text falls through to a free variant, leaving the found
  // file alone.
  if (!claimed(wanted, own) && files::is_file(disk_, sync_dir_ / wanted)) {
    auto text = disk_.read(sync_dir_ / wanted);
    if (text && content_hash(*text) == content_hash(body)) return wanted;
  }
  // Staged once, after the directory exists, so each attempt below only has to place the same
  // finished file under another name.
  auto staged = files::StagedFile::stage(disk_, *dir_abs, body);
  if (!staged) return std::unexpected(staged.error());
  for (int attempt = 0;; ++attempt) {
    // No entry is passed as self: the new note is not on disk under any name yet, so whatever is
    // found there makes the name taken.
    std::string rel = free_path(dir_rel, name, own, nullptr);
    const stdfs::path abs = sync_dir_ / rel;
    auto placed = staged->place_new(abs);
    if (placed) {
      changed_.push_back(abs);
      return rel;
    }
    if (!placed.error().is_exists() || attempt + 1 == kPlaceAttempts)
      return std::unexpected(placed.error());
  }
}

}  // namespace tandrel::sync
