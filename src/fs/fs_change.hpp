// FsChange: one local change under the sync directory, as the watcher reports
// it to the sync loop. Paths are absolute.
//
// The watcher sends hints: they say which paths to look at, not what the disk
// holds. `Rescan` means the watcher may have missed changes (the kernel's
// queue overflowed, or a directory could not be watched): the consumer
// compares the whole sync directory with its records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "fs/error.hpp"

namespace tandrel::fs {

using Path = std::filesystem::path;

struct Modified {
  Path path;
  bool operator==(const Modified&) const = default;
};
struct Created {
  Path path;
  bool operator==(const Created&) const = default;
};
struct Deleted {
  Path path;
  bool operator==(const Deleted&) const = default;
};
struct Renamed {
  Path from;
  Path to;
  bool operator==(const Renamed&) const = default;
};
struct DirCreated {
  Path path;
  bool operator==(const DirCreated&) const = default;
};
struct DirDeleted {
  Path path;
  bool operator==(const DirDeleted&) const = default;
};
struct DirRenamed {
  Path from;
  Path to;
  bool operator==(const DirRenamed&) const = default;
};
struct Rescan {
  std::optional<WatchError> error;  // none: the kernel's queue overflowed
  bool operator==(const Rescan&) const = default;
};

using FsChange =
    std::variant<Modified, Created, Deleted, Renamed, DirCreated, DirDeleted, DirRenamed, Rescan>;

// "Modified /a/b.md", "Renamed /a.md -> /b.md", "Rescan (queue overflow)".
std::string describe(const FsChange& change);

}  // namespace tandrel::fs
