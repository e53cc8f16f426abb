// Conflict copies: their names beside a note file, and their listing: the conflict copies (names
// ending in ".conflict.md") lying anywhere in the non-hidden part of the sync directory. There is
// no state behind it; the answer is whatever the directory holds when it is walked.
//
// The walk is read-only and never fails: a directory that cannot be listed
// contributes nothing. Hidden directories (".tandrel", ".git", ...) are not
// entered; hidden files do count. A directory is never counted, whatever its
// name.
//
// Symbolic links to directories are followed only when they lead to a
// directory inside the walked root, and every directory is entered at most
// once (by device and inode), so a link loop ends the walk instead of
// deepening it and nothing outside the root is ever looked at. A link to a
// directory that is not followed is neither walked nor counted.
//
// Looks at the file system directly rather than through the sync Disk: it
// needs to follow links and to read entry types straight from the listing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tandrel::sync {

// The n-th conflict copy beside a note file: n = 1 is Work/Plan.md ->
// Work/Plan.conflict.md (Work/a.b.md -> Work/a.b.conflict.md, Work/README ->
// Work/README.conflict.md), then Work/Plan (2).conflict.md,
// Work/Plan (3).conflict.md, ...
std::filesystem::path numbered_conflict_path(const std::filesystem::path& note, int n);

// Whether a file name marks a conflict copy: it ends with ".conflict.md",
// byte for byte in lower case (".conflict.md" alone counts).
bool is_conflict_name(std::string_view name);

// The note file a conflict copy was taken from, by name: "Plan (2).conflict.md"
// -> "Plan.md".
std::string note_of_conflict(std::string_view copy_name);
// The activity line of a new conflict copy: "Kept both versions of Plan.md
// (conflict copy)".
std::string kept_both_line(std::string_view copy_name);

// Appends `dir` joined with the relative path of every conflict file found
// below `dir`, in listing order.
void collect_conflicts(const std::filesystem::path& dir, std::vector<std::filesystem::path>& list);

// How many conflict files lie below `dir` (the same walk, without keeping paths).
std::size_t conflict_count(const std::filesystem::path& dir);

}  // namespace tandrel::sync
