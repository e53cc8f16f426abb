// Where the sync engine puts notebook directories, folder directories and
// note files, and how it moves them. Applying ship changes, the initial sync,
// reconciling and pushing local changes all place entries through this, so
// the rules hold in one place:
//
// 1. Stay below the root: recorded paths are checked safe (rel_path) before
//    use, and names come from sanitize_filename, so nothing is ever made,
//    moved or removed outside the sync directory.
// 2. Never replace: entries are created and moved with exclusive renames; a
//    rename that loses a race to another writer picks again.
// 3. A destination is taken when something is on disk there (other than the
//    entry being moved, under any spelling), or when any record of any
//    notebook - notebook directory, folder directory or note file - names it
//    or a path below it. Names compare the way the sync directory's file
//    system compares them (NameRules), so no two records ever name one file.
// 4. A taken name gets the first free " (2)", " (3)", ... variant.
// 5. An entry whose old place is gone only gets its new path; when the
//    target already exists as an untracked directory holding the entry's
//    recorded notes (the user made the same move first), it is adopted.
// 6. Renames are flushed to disk (both directories) before the records that
//    name their result can be saved.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"
#include "sync/disk/names.hpp"
#include "sync/records/state.hpp"

namespace tandrel::sync {

// Records the entry being placed may overlap: its own note record, and every
// record at or below `prefix` (its old path, for a directory that moves with
// its contents). Relative to the sync directory.
struct Own {
  std::string_view prefix;
  const NoteSync* note = nullptr;
};

class Placement {
 public:
  // Paths relative to `sync_dir` (absolute); `changed` receives the absolute
  // paths changed on disk, in order (old then new path of a move).
  Placement(Disk& disk, const std::filesystem::path& sync_dir, const NameRules& names,
            const SyncState& state, std::vector<std::filesystem::path>& changed);

  // Whether a record other than `own` names `rel` or a path below it.
  bool claimed(std::string_view rel, Own own) const;

  // The first free variant of dir_rel/leaf (rule 3). `self`, when given, is
  // the entry being moved: finding it there does not make a name taken.
  std::string free_path(std::string_view dir_rel, std::string_view leaf, Own own,
                        const std::filesystem::path* self) const;

  // Moves the entry recorded at `old_rel` to dir_rel/leaf or a free variant
  // (rules 2-6) and returns its new path; `old_rel` itself when that is where
  // it already is. With `make_parent`, dir_rel is created first.
  std::expected<std::string, IoError> move(std::string_view old_rel, std::string_view dir_rel,
                                           std::string_view leaf, Own own, bool make_parent);

  // A directory for a new folder at parent_rel/leaf or a free variant. An
  // untracked directory is taken over; one another folder or notebook
  // records is not. Created when missing.
  std::expected<std::string, IoError> place_new_directory(std::string_view parent_rel,
                                                          std::string_view leaf,
                                                          std::string_view own_rel);

  // Writes a new note's `body` at dir_rel/name or a free variant (dir_rel is
  // created when missing). An untracked file that already holds exactly this
  // text is taken over as it is.
  std::expected<std::string, IoError> place_new_note(std::string_view dir_rel,
                                                     std::string_view name, std::string_view body,
                                                     const NoteSync* self);

  const std::filesystem::path& root() const { return sync_dir_; }

 private:
  bool adoptable(std::string_view old_rel, std::string_view new_rel, Own own) const;

  Disk& disk_;
  const std::filesystem::path& sync_dir_;
  const NameRules& names_;
  const SyncState& state_;
  std::vector<std::filesystem::path>& changed_;
};

}  // namespace tandrel::sync
