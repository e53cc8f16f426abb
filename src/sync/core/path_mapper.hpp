// Turning ship records into local names and paths. Pure: touches neither the
// disk nor the sync state. Relative paths are "/"-joined texts.
//
// Layout: <sync dir>/<notebook dir>/<folder>/<sub-folder>/<note title>.md;
// the notebook's root folder (named "/", no parent) has no directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "urbit/records.hpp"

namespace tandrel::sync {

using FolderTable = std::unordered_map<std::uint64_t, urbit::Folder>;
using NoteTable = std::unordered_map<std::uint64_t, urbit::Note>;

// Longest name sanitize_filename returns, in bytes.
inline constexpr std::size_t kMaxNameBytes = 200;

// A title made into one safe path component (the title on the ship stays as
// it is): the characters " * / : < > ? \ | and NUL become "_", malformed
// UTF-8 becomes U+FFFD, white space then dots are trimmed from both ends,
// control characters and bidirectional overrides left inside become "_",
// nothing left gives "Untitled", and the result is cut to at most 200 bytes
// without splitting a character. Never empty, never "." or "..", never
// contains a separator.
std::string sanitize_filename(std::string_view title);

// `name` if it is not taken, otherwise the first of "stem (2).md",
// "stem (3).md", ... (or "name (2)", ... without a ".md" extension) that is
// not; "taken" is the caller's (a look at disk, names already given).
std::string disambiguate(std::string_view name,
                         const std::function<bool(const std::string&)>& taken);

// The folder's directory relative to its notebook directory: the sanitized
// names of the folder and its ancestors found in the table, outermost first.
// Empty for the root folder and for an unknown id. A chain that returns to
// a folder already visited stops there.
std::string folder_path(std::uint64_t folder_id, const FolderTable& folders);

// A table keyed by id; a later record with the same id replaces the earlier.
FolderTable folder_map(const std::vector<urbit::Folder>& folders);

// Whether a folder is a notebook's root folder: named "/" and without parent.
bool is_root_folder(const urbit::Folder& folder);

}  // namespace tandrel::sync
