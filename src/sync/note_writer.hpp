// Writing note texts into the sync directory without losing local text:
// conflict copies that never replace an earlier one, and replacement of a
// note file that re-checks the file right before the rename.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "sync/io_error.hpp"

namespace tandrel::sync {

// Saves `text` beside `note` as its first free conflict copy
// (Name.conflict.md, then Name (2).conflict.md, ...). Returns its path.
std::expected<std::filesystem::path, IoError> write_conflict_copy(const std::filesystem::path& note,
                                                                  std::string_view text);

// Replaces the note file `path` with `body` (crash-safely; the parent
// directory must exist). Any text found there whose digest is neither
// `recorded_hash` (the last agreed text) nor `body_hash` is first saved as a
// conflict copy and the warning "Conflict detected for {title}, saved local
// as .conflict.md" is logged. The file is read again right before the rename;
// a text that changed meanwhile is saved the same way. Appends the changed
// paths (conflict copies, then the note) to `paths`. A file that is not valid
// UTF-8 fails with "invalid data" and is left alone. `before_commit` runs just
// before each re-check (a seam for tests).
std::expected<void, IoError> replace_note_text(const std::filesystem::path& path,
                                               std::string_view body,
                                               std::string_view recorded_hash,
                                               std::string_view body_hash, std::string_view title,
                                               std::vector<std::filesystem::path>& paths,
                                               const std::function<void()>& before_commit = {});

}  // namespace tandrel::sync
