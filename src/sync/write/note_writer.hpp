// The room sync/write: placing and writing files without losing text (where a new or
// moved file or directory goes, and this writer). Touches the disk through the door
// only; includes sync/core, sync/disk, sync/records and sync/store.
// What each room may include: src/layers.txt.
//
// Writing and removing note files in the sync directory without losing
// local text: conflict copies that never replace an earlier one, replacement
// that swaps the new text in and keeps whatever a save put there meanwhile,
// and removal that only ever deletes the recorded text.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::sync {

// Given the text found in a note file that is neither the agreed text nor
// the new one, the two merged; nothing when they cannot be merged (the
// found text is then kept as a conflict copy).
using TextMerger = std::function<std::optional<std::string>(std::string_view found)>;

// Saves `text` beside `note` as its first free conflict copy
// (Name.conflict.md, then Name (2).conflict.md, ...). Returns its path. A
// conflict copy beside `note` holding `text` already is returned instead: a
// retry of a write the disk refused makes no second one.
std::expected<std::filesystem::path, IoError> write_conflict_copy(Disk& disk,
                                                                  const std::filesystem::path& note,
                                                                  std::string_view text);

// Replaces the note file `path` with `body` (crash-safely; the parent
// directory must exist). Any text found there whose digest is neither
// `recorded_hash` (the last agreed text) nor `body_hash` is first saved as a
// conflict copy and the warning "Conflict detected for {title}, saved local
// as .conflict.md" is logged (unless a conflict copy holds it already). The
// new text is swapped in with the file in one step; when what was swapped
// out is not the text read before (a save landed in between) it is saved
// the same way. Where the file system cannot swap, the file is read again
// right before a plain rename. Appends the
// changed paths (conflict copies, then the note) to `paths`. A file that is
// not valid UTF-8 fails with "invalid data" and is left alone. Errors name
// the note file. The recorded text found there, about to be replaced, goes
// to `keep` first. Where `merge` merges the text found with `body`, the
// merged text is written instead of `body` and no conflict copy is made;
// the text found goes to `keep` first.
std::expected<void, IoError> replace_note_text(Disk& disk, const std::filesystem::path& path,
                                               std::string_view body,
                                               std::string_view recorded_hash,
                                               std::string_view body_hash, std::string_view title,
                                               std::vector<std::filesystem::path>& paths,
                                               const TextKeeper& keep = {},
                                               const TextMerger& merge = {});

enum class Removal { Removed, KeptEdited, Missing };

// Deletes the note file `path` if it holds the text with `recorded_hash`.
// A file holding other text is left where it is. Otherwise it is renamed
// aside to a hidden temporary name and checked again, so a save landing
// meanwhile either lands before (and is seen) or creates a new file (and is
// untouched). Text that is not the recorded one is put back, or, when a new
// file took its place meanwhile, kept as a conflict copy. Appends the
// changed paths to `paths`. The recorded text goes to `keep` before it is
// removed.
std::expected<Removal, IoError> remove_note_file(Disk& disk, const std::filesystem::path& path,
                                                 std::string_view recorded_hash,
                                                 std::vector<std::filesystem::path>& paths,
                                                 const TextKeeper& keep = {});

}  // namespace tandrel::sync
