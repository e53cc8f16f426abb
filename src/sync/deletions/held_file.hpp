// What was held for the user's word, kept on disk while it is held:
// <sync dir>/.tandrel/held.json. A program killed while holding leaves it
// behind, and the next start says what became of those notes and brings
// back any that are gone (sync_loop_deletions.cpp). Removed once nothing is
// held.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/io_error.hpp"
#include "sync/deletions/deletion_window.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync {

inline constexpr std::string_view kHeldFileName = "held.json";

// One notebook's hold: the notes whose deletion waits (their side says
// where it was asked for) and those that went in the same run before it.
struct HeldNotes {
  std::string flag;
  std::vector<GoneNote> waiting;
  std::vector<GoneNote> went;
  bool operator==(const HeldNotes&) const = default;
};

std::filesystem::path held_file(const std::filesystem::path& sync_dir);

// Writes `holds` crash-safely, or removes the file when there are none.
std::expected<void, IoError> save_held(Disk& disk, const std::filesystem::path& sync_dir,
                                       const std::vector<HeldNotes>& holds);
// What the file holds; none when there is no file. A file that cannot be
// read as one is an error (and is best set aside by the caller).
std::expected<std::vector<HeldNotes>, std::string> load_held(Disk& disk,
                                                             const std::filesystem::path& sync_dir);

}  // namespace tandrel::sync
