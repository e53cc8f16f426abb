// What sits at a path on disk right now. The watcher's deciders ask through a
// PathProbe so tests can answer from a table.
#pragma once

#include <filesystem>
#include <functional>

namespace tandrel::fs {

enum class PathKind { Missing, File, Directory, Other };

using PathProbe = std::function<PathKind(const std::filesystem::path&)>;

// Looks at the disk. Symbolic links are followed; a dangling one is Missing.
PathKind probe_disk(const std::filesystem::path& path);

}  // namespace tandrel::fs
