// The room sync/records: the records of what was synced (notebooks, folders, notes
// and their index) and the state file that keeps them, read and written through the
// disk door. Includes sync/core and sync/disk.
// What each room may include: src/layers.txt.
//
// SyncState: the persisted record of what was synchronised, kept as
// <sync dir>/.tandrel/state.json. Plain values; the engine guards it with
// its lock. Saving is crash-safe: readers see the old or the new file whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fs/own_names.hpp"
#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"
#include "sync/disk/names.hpp"
#include "sync/records/note_records.hpp"

namespace tandrel::sync {

using ::tandrel::fs::kStateDirName;
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kStateTempName = "state.json.tmp";

struct FolderSync {
  std::uint64_t folderId = 0;
  std::string name;  // as on the ship, not sanitized
  std::optional<std::uint64_t> parentFolderId;
  std::string localPath;  // relative to the notebook directory; empty for the root folder
  bool operator==(const FolderSync&) const = default;
};

struct NotebookSync {
  std::uint64_t notebookId = 0;
  std::string title;
  std::string localDir;  // one component directly under the sync directory
  std::unordered_map<std::uint64_t, FolderSync> folders;
  NoteRecords notes;
  bool operator==(const NotebookSync&) const = default;

  // The folder recorded at `inner` (notebook-relative; "" is the root
  // folder); null when none is.
  const FolderSync* folder_at(std::string_view inner) const;
};

// Borrowed views returned by the lookups; valid while the state is unchanged.
struct NotebookRef {
  const std::string& flag;
  const NotebookSync& notebook;
};
struct NoteRef {
  const std::string& flag;
  std::uint64_t notebookId;
  const NoteSync& note;
};

struct SyncState {
  std::uint32_t version = 0;
  std::string ship;
  std::optional<std::uint64_t> last_sync;
  std::unordered_map<std::string, NotebookSync> notebooks;  // keyed by flag, e.g. ~zod/work

  bool operator==(const SyncState&) const = default;

  // A new state for a ship: version 1, nothing synced.
  static SyncState fresh(std::string ship);

  // Reads <sync_dir>/.tandrel/state.json. A missing file gives the empty
  // state (version 0); unreadable, non-UTF-8 or malformed content is an
  // error ("invalid data" with the reader's message). Creates nothing.
  static std::expected<SyncState, IoError> load(Disk& disk, const std::filesystem::path& sync_dir);
  static std::expected<SyncState, IoError> load(const std::filesystem::path& sync_dir);
  // Parses the file's text: strict JSON (no duplicate keys), every field
  // required except last_sync and parentFolderId, unknown keys ignored.
  static std::expected<SyncState, IoError> parse(std::string_view text);

  // Writes the state file crash-safely (temporary file, flush, rename, flush
  // the directory), creating .tandrel when missing. On failure the previous
  // file stays intact.
  std::expected<void, IoError> save(Disk& disk, const std::filesystem::path& sync_dir) const;
  std::expected<void, IoError> save(const std::filesystem::path& sync_dir) const;
  // The file's text: pretty JSON, two-space indent, ids as "42" keys, null
  // for absent optionals. Malformed UTF-8 in a text is kept: its bytes are
  // written as characters of U+10FF80..U+10FFFF (see utf8::encode_bytes)
  // and read back as they were.
  std::string serialize() const;

  // No two records name one file or directory: notebook directories,
  // folder directories and note files, compared by `names`. The error names
  // both records.
  std::expected<void, IoError> check_one_file_per_record(const NameRules& names = {}) const;

  // First notebook whose localDir equals `dir` (exact bytes).
  std::optional<NotebookRef> find_notebook_by_dir(std::string_view dir) const;
  // First note, over all notebooks, whose localPath equals `rel` (exact bytes).
  std::optional<NoteRef> find_note_by_path(std::string_view rel) const;
};

std::filesystem::path state_dir(const std::filesystem::path& sync_dir);
std::filesystem::path state_file(const std::filesystem::path& sync_dir);

}  // namespace tandrel::sync
