// Holds watcher hints until each path has been quiet for a settle window, so
// a burst of notifications (temp file renamed over a note, rename-to-backup
// then a new file, delete then re-create, a write reported twice) comes out as
// one entry per path. Pure: time is passed in, nothing touches the disk.
//
// - A path's entry is due once no hint touched it for `settle`, or `max_hold`
//   after its first hint, whichever is first. Its latest hint is never lost.
// - A note renamed onto another note name keeps where it came from
//   (`renamed_from`), through chains (a -> b -> c comes out as a -> c; a
//   rename back drops it). A note renamed away is a hint of its path leaving;
//   if a new file appears there within the window, the entry shows it.
// - A directory renamed moves every pending entry below it (and every pending
//   `renamed_from` below it) to the new place, behind the directory's own entry.
// - An entry never comes out before a pending directory entry above it, and
//   entries come out in the order they were last touched.
// - Rescan is due at once, before everything else.
//
// `settle` (settle.hpp) turns a due entry into final changes by looking at the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "fs/fs_change.hpp"
#include "runtime/clock.hpp"

namespace tandrel::fs {

struct AggregatorOptions {
  // How long a path must be quiet before its hints come out.
  runtime::SteadyDuration settle_window = std::chrono::milliseconds(300);
  // A path that never goes quiet (a log being appended to) still comes out this
  // long after its first hint.
  runtime::SteadyDuration max_hold = std::chrono::seconds(3);
};

// One path's hints, settled in time but not yet against the disk.
struct PathHint {
  Path path;                         // where the file or directory is now, as far as the hints tell
  std::optional<Path> renamed_from;  // what is at `path` was renamed from here within the window
  bool directory = false;            // the latest hint was about a directory
  bool replaced = false;             // the path was created, removed or renamed onto in the window
  FsChange last;                     // the latest hint as the watcher sent it

  bool operator==(const PathHint&) const = default;
};

using DueEntry = std::variant<PathHint, Rescan>;

class Aggregator {
 public:
  explicit Aggregator(AggregatorOptions options = {}) : options_(options) {}

  void add(const FsChange& change, runtime::SteadyTime now);

  // Removes and returns what is due at `now`, in the order to act on it.
  std::vector<DueEntry> due(runtime::SteadyTime now);

  // When the next entry falls due; nothing when nothing is pending. A Rescan
  // waiting makes it the earliest representable time (due at once).
  std::optional<runtime::SteadyTime> next_deadline() const;

  bool empty() const { return entries_.empty() && rescans_.empty(); }

  // Whether a pending entry concerns `path`: one at it or at a directory
  // above it, or one renamed away from either.
  bool holds(const Path& path) const;

 private:
  struct Entry {
    PathHint hint;
    runtime::SteadyTime first{};
    runtime::SteadyTime deadline{};
    std::uint64_t seq = 0;
  };

  Entry& touch(const Path& path, bool directory, const FsChange& change, runtime::SteadyTime now);
  void move(const Path& from, const Path& to, bool directory, const FsChange& change,
            runtime::SteadyTime now);
  // Moves entries below `from` (and `renamed_from`s below it) under `to`;
  // returns the keys of the entries it changed.
  std::vector<Path> follow_directory(const Path& from, const Path& to);
  void hold_below(const Entry& dir);
  // Makes the entries at `keys` come out after `dir`, keeping their order.
  void requeue_behind(const Entry& dir, const std::vector<Path>& keys);
  runtime::SteadyTime ancestors_deadline(const Path& path) const;

  AggregatorOptions options_;
  std::map<Path, Entry> entries_;
  std::vector<Rescan> rescans_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace tandrel::fs
