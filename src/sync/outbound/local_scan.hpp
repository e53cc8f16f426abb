// Every look the push and the comparisons take at the disk, through the
// disk door: what is at a path (for the resolver), the comparison of the
// notebook directories with the records, and what is lost below a
// directory. The deciding is the resolver's; this only looks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs_change.hpp"
#include "fs/path_probe.hpp"
#include "sync/core/local_change.hpp"
#include "sync/disk/disk.hpp"
#include "sync/outbound/resolver.hpp"
#include "sync/records/state.hpp"

namespace tandrel::sync {

// What is at `abs`: lstat, and for a regular file its content. A path that
// cannot be looked at (no access, an I/O error) is a bad file, never absent.
DiskEntry probe(Disk& disk, const std::filesystem::path& abs);

// The changes a watcher would have reported for everything under the synced
// notebooks' directories that differs from the records: directories without
// a folder record, Markdown files that are untracked or differ from their
// record (unchanged ones are read, hashed and left out), records whose
// file or directory is gone, and a missing note found elsewhere with its
// text as a move. New directories first (outermost first), deletions last.
// Once `stop` is requested it reads no more files and finds nothing.
std::vector<LocalChange> rescan(Disk& disk, const std::filesystem::path& sync_dir,
                                const SyncState& state, std::stop_token stop = {});

// Whether records below the directory `rel` (relative to the sync directory)
// name a file or directory that is not there.
bool lost_below(Disk& disk, std::string_view rel, const SyncState& state,
                const std::filesystem::path& sync_dir);

// The recorded path of a note in the notebook of `rel` whose file is gone
// and whose recorded text has `digest`: the untracked file at `rel` with
// that text is that note, moved. Only notes with that text are looked at.
std::optional<std::string> moved_here(Disk& disk, std::string_view rel, std::string_view digest,
                                      const SyncState& state,
                                      const std::filesystem::path& sync_dir);

// The directory (relative to the sync directory) of a recorded folder of
// the notebook of `rel` whose directory is gone, that has notes of its own,
// and whose notes' files are all in the unrecorded directory at `rel` now,
// by name: that directory is the folder, moved. A folder without notes of
// its own is never told apart this way.
std::optional<std::string> folder_moved_here(Disk& disk, std::string_view rel,
                                             const SyncState& state,
                                             const std::filesystem::path& sync_dir);

// How many of the notebook's recorded notes have no file where their
// record says (removed, moved away, or not to be looked at).
std::size_t notes_gone(Disk& disk, const std::filesystem::path& sync_dir, const NotebookSync& nb);

// A comparison's findings as the watcher's hints, so they wait for their
// settle window like any other: a move stays a rename; a path that is a
// directory now was made, one that is gone was deleted, anything else was
// modified (as `probe` sees them).
std::vector<fs::FsChange> as_hints(std::vector<LocalChange> found, const fs::PathProbe& probe);

}  // namespace tandrel::sync
