// `tandrel history`, `tandrel restore` and `tandrel deleted`: the texts the
// version store kept, listed and written back. A restore is an ordinary
// local edit (or a new file): a running sync sends it, and a stopped one
// sends it at its next start. Works on the sync directory alone; no ship
// needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/words/error_words.hpp"

namespace tandrel::commands {

// A failure with its fixed display text.
struct HistoryError {
  std::string message;
  const std::string& display() const { return message; }
};

// The note file `given` names (absolute, relative to the working directory,
// or relative to `root`), as a path relative to `root`; an error when it
// lies outside.
std::expected<std::string, HistoryError> note_in(const std::filesystem::path& root,
                                                 const std::string& given);

// One line per kept text of the file `rel` (or of its note, under any
// earlier name), newest first: id, local time, size, what happened.
std::expected<std::vector<std::string>, HistoryError> history_lines(
    const std::filesystem::path& root, const std::string& rel);

// Writes version `id` (the newest when none) back into `rel`; what the
// file held is kept first. Returns the line to print; the terminal's names
// the command that lists what was kept, the page's does not.
std::expected<std::string, HistoryError> restore_version(
    const std::filesystem::path& root, const std::string& rel, std::optional<std::int64_t> id,
    std::uint64_t now, sync::Reader reader = sync::Reader::Terminal);

// The notes deleted on either side within the store's retention, newest
// first; only notebook `flag` when it is not empty.
std::expected<std::vector<std::string>, HistoryError> deleted_lines(
    const std::filesystem::path& root, const std::string& flag, std::uint64_t now);

// Makes the deleted note of row `id` again: its file where it was, or in
// the nearest directory of its notebook still there, under a free name.
// Returns the line to print.
std::expected<std::string, HistoryError> restore_deleted(const std::filesystem::path& root,
                                                         std::int64_t id);

// A kept text as the popover lists it.
struct KeptEntry {
  std::int64_t id = 0;
  std::uint64_t time = 0;  // wall seconds
  std::string path;        // relative to the sync directory
  std::string title;
  std::string what;      // what happened, as origin_text says it
  bool deleted = false;  // the note was deleted on either side
  std::uint64_t size = 0;
};

// The newest `limit` texts kept within the store's retention, newest first;
// none while nothing was ever kept.
std::expected<std::vector<KeptEntry>, HistoryError> recent_kept(const std::filesystem::path& root,
                                                                std::uint64_t now,
                                                                std::size_t limit);

// Writes kept text `id` back: a deleted note as restore_deleted does, a
// replaced text into its file as restore_version does. Returns the line to
// show.
std::expected<std::string, HistoryError> restore_kept(const std::filesystem::path& root,
                                                      std::int64_t id, std::uint64_t now);

}  // namespace tandrel::commands
