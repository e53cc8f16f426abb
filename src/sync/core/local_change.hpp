// A local change after its settle window: a path whose final state on disk
// decides what is pushed, optionally the path it was renamed from, or the
// news that notifications were lost and the whole directory must be compared
// with the records. It says where to look, not what happened: the resolver
// reads the disk.
#pragma once

#include <filesystem>
#include <optional>

namespace tandrel::sync {

struct LocalChange {
  std::filesystem::path path;                 // absolute
  std::optional<std::filesystem::path> from;  // absolute; a rename or move
  bool rescan = false;                        // path is the sync directory

  static LocalChange at(std::filesystem::path p) { return {std::move(p), std::nullopt, false}; }
  static LocalChange renamed(std::filesystem::path from, std::filesystem::path to) {
    return {std::move(to), std::move(from), false};
  }
  static LocalChange rescan_of(std::filesystem::path root) { return {std::move(root), {}, true}; }

  bool operator==(const LocalChange&) const = default;
};

}  // namespace tandrel::sync
