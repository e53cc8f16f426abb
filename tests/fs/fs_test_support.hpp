// Helpers shared by the watcher's tests: a table-driven disk, raw events and
// inotify records written the way inotifywait prints them.
#pragma once

#include <sys/inotify.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/fs_change.hpp"
#include "fs/inotify_events.hpp"
#include "fs/path_probe.hpp"

namespace tandrel::fs {
// Readable failures for changes.
inline void PrintTo(const FsChange& change, std::ostream* os) { *os << describe(change); }
}  // namespace tandrel::fs

namespace tandrel::fs::testing {

// A disk described by the paths on it: "a/b.md" is a file, "a/" a directory.
// Parents of listed paths are directories too.
inline PathProbe disk(const std::filesystem::path& root, std::vector<std::string> entries) {
  std::map<std::filesystem::path, PathKind> kinds;
  for (const std::string& entry : entries) {
    const bool dir = entry.ends_with('/');
    std::filesystem::path p = root / (dir ? entry.substr(0, entry.size() - 1) : entry);
    kinds[p] = dir ? PathKind::Directory : PathKind::File;
    for (auto up = p.parent_path(); up != root && up.has_relative_path(); up = up.parent_path()) {
      kinds[up] = PathKind::Directory;
    }
  }
  kinds[root] = PathKind::Directory;
  return [kinds](const std::filesystem::path& p) {
    auto it = kinds.find(p);
    return it == kinds.end() ? PathKind::Missing : it->second;
  };
}

// "MOVED_FROM,ISDIR notes/a c=7" -> a record with the path under `root`.
inline InotifyRecord record(const std::filesystem::path& root, const std::string& line) {
  static const std::map<std::string, std::uint32_t> kMasks = {
      {"CREATE", IN_CREATE},           {"DELETE", IN_DELETE},
      {"MODIFY", IN_MODIFY},           {"ATTRIB", IN_ATTRIB},
      {"CLOSE_WRITE", IN_CLOSE_WRITE}, {"MOVED_FROM", IN_MOVED_FROM},
      {"MOVED_TO", IN_MOVED_TO},       {"ISDIR", IN_ISDIR},
  };
  std::istringstream in(line);
  std::string events, rel, cookie;
  in >> events >> rel >> cookie;
  InotifyRecord r;
  std::istringstream names(events);
  for (std::string name; std::getline(names, name, ',');) {
    auto it = kMasks.find(name);
    if (it == kMasks.end()) throw std::invalid_argument("unknown event " + name);
    r.mask |= it->second;
  }
  r.path = root / rel;
  if (cookie.starts_with("c=")) r.cookie = static_cast<std::uint32_t>(std::stoul(cookie.substr(2)));
  return r;
}

}  // namespace tandrel::fs::testing
