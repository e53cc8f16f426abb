// Deciding what a settled local change means for the ship. Pure: it takes
// what the disk shows now and the sync state, and returns the steps to send,
// in order. Notifications only say where to look; contents are compared by
// digest, so an editor's save (rename away + new file, temp file renamed
// over, delete + re-create) is one update of the same note, and the program's
// own writes are nothing.
//
// Paths in steps are texts relative to the sync directory ("Work/A/Plan.md")
// or, for folders, to the notebook directory ("A"); ids not known yet (a
// folder created by an earlier step) are looked up when the step runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sync/core/io_error.hpp"
#include "sync/core/local_change.hpp"
#include "sync/records/state.hpp"
#include "sync/ship/actions.hpp"

namespace tandrel::sync {

// What one path holds now. Symlinks are not followed (Other).
// The digest a note file past the cap is reported with: it is not read.
inline constexpr std::string_view kOverCap = "over the cap";

struct DiskEntry {
  enum class Kind { Absent, File, Dir, Other };
  Kind kind = Kind::Absent;
  std::string text;                // File: the content, valid UTF-8
  std::string digest;              // File: content_hash of the bytes read
  std::optional<IoError> problem;  // File: unreadable or not UTF-8

  static DiskEntry absent() { return {}; }
  static DiskEntry dir() { return {Kind::Dir, {}, {}, {}}; }
  static DiskEntry file(std::string text);
  static DiskEntry bad_file(IoError problem, std::string digest);
  // A regular file's bytes read from `abs`: its text when valid UTF-8,
  // otherwise a bad file naming the path.
  static DiskEntry from_bytes(std::string bytes, const std::filesystem::path& abs);
};

namespace step {
struct CreateFolder {
  std::string flag;
  std::string dir;  // relative to the notebook directory; its parent exists by now
  bool operator==(const CreateFolder&) const = default;
};
struct CreateNote {
  std::string flag;
  std::string rel;  // its directory's folder exists by now
  std::string text;
  bool operator==(const CreateNote&) const = default;
};
struct UpdateNote {
  std::string flag;
  std::uint64_t noteId = 0;
  std::string text;
  bool operator==(const UpdateNote&) const = default;
};
// A tracked note's file now at `to`: move to that directory's folder and/or
// rename to its file name, whichever changed.
struct MoveNote {
  std::string flag;
  std::uint64_t noteId = 0;
  std::string to;
  bool operator==(const MoveNote&) const = default;
};
struct DeleteNote {
  std::string flag;
  std::uint64_t noteId = 0;
  bool operator==(const DeleteNote&) const = default;
};
// A folder's directory now at `to` (relative to the notebook directory).
struct MoveFolder {
  std::string flag;
  std::uint64_t folderId = 0;
  std::string to;
  bool operator==(const MoveFolder&) const = default;
};
struct DeleteFolder {
  std::string flag;
  std::uint64_t folderId = 0;
  bool operator==(const DeleteFolder&) const = default;
};
// A file that cannot be sent (unreadable, not UTF-8): reported, not pushed.
struct BadFile {
  std::string rel;
  std::string digest;
  IoError problem;
  bool operator==(const BadFile& o) const { return rel == o.rel && digest == o.digest; }
};
// The notebook's own directory is gone while the sync directory is there:
// its notes are brought back from the ship instead of deleted there.
struct RestoreNotebook {
  std::string flag;
  bool operator==(const RestoreNotebook&) const = default;
};
// A file or directory a user may take for synced that is not: told once.
struct NotSynced {
  std::string rel;
  std::string why;  // "only .md files are notes"
  bool operator==(const NotSynced&) const = default;
};
// Notifications were lost under this directory: compare it all.
struct Rescan {
  bool operator==(const Rescan&) const = default;
};
}  // namespace step

using Step = std::variant<step::CreateFolder, step::CreateNote, step::UpdateNote, step::MoveNote,
                          step::DeleteNote, step::MoveFolder, step::DeleteFolder, step::BadFile,
                          step::RestoreNotebook, step::NotSynced, step::Rescan>;

// What the disk shows at the change's path and, for a rename, at its source.
struct ChangeFacts {
  DiskEntry at;
  DiskEntry at_from;
  // `at` is a directory below which recorded notes or folders are gone: it
  // was removed and made again (by a ship change landing first) meanwhile.
  bool lost_below = false;
  // The notebooks, by flag, of the change's paths whose directory is not
  // there as a directory (removed, or unreadable): nothing in them is
  // deleted on the ship for this change; the notebook is restored instead.
  std::vector<std::string> notebooks_missing;
  // What is at the change's path is a recorded note or folder whose own
  // place is gone, moved there (local_scan.hpp tells by what it holds): its
  // recorded path, relative to the sync directory. What the hints said came
  // before (the program's own rename of it, a move seen as two changes)
  // does not matter.
  std::optional<std::string> moved_from;
  // The change is a rename from an untracked note path that matches no
  // record, and some note of that notebook has no file where its record
  // says: the hints lost track of it.
  bool notes_lost = false;
};

// The notebooks of the change's paths whose directory `is_directory` denies.
std::vector<std::string> notebooks_missing(
    const LocalChange& change, const std::filesystem::path& sync_dir, const SyncState& state,
    const std::function<bool(std::string_view)>& is_directory);

// The notebook a step is about (its flag); empty for a bad file or a rescan.
std::string_view notebook_of(const Step& step);

// The steps for one settled change. Fails with OutsideSyncRoot only when
// neither the change's path nor its source lies below `sync_dir` (a source
// outside is a move in, a destination outside a move out).
std::expected<std::vector<Step>, LocalSyncError> resolve(const LocalChange& change,
                                                         const ChangeFacts& facts,
                                                         const SyncState& state,
                                                         const std::filesystem::path& sync_dir);

// Names no note or folder is made from, and a note file's name: the rules
// the watcher shares (fs/note_names.hpp).
bool ignored_name(std::string_view name);
bool is_markdown_name(std::string_view name);

// Why a file or directory at `rel` that looks like the user's own (a note
// with another extension, a hidden note, a note or directory at the top of
// the sync directory that is no notebook's) is not synced; nothing for a
// note path, an editor's or the program's own file, or anything else.
std::optional<std::string> why_not_synced(std::string_view rel, bool is_dir,
                                          const SyncState& state);

// Where a path below the sync directory sits: its notebook and the rest.
struct Location {
  const std::string* flag = nullptr;
  const NotebookSync* notebook = nullptr;
  std::string inner;  // relative to the notebook directory
};
// Nothing for a path outside every notebook directory or with an ignored name in it.
std::optional<Location> locate(std::string_view rel, const SyncState& state);

// Whether `rel` (relative to the sync directory) is a place a note can live:
// a notebook's directory or below, ".md" name, nothing hidden or temporary.
bool is_note_path(std::string_view rel, const SyncState& state);

}  // namespace tandrel::sync
