// Directories below the sync directory that are symbolic links are never
// synced through: the disk refuses every path across one (ELOOP). This
// finds, for such a refusal, the link it met, so it can be told once by
// its name instead of once per file behind it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sync/core/io_error.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync {

// The directory on the way to the path `problem` names that is a symbolic
// link (relative to `sync_dir`), when `problem` is a refusal to go through
// one; nothing otherwise.
std::optional<std::string> linked_dir(Disk& disk, const std::filesystem::path& sync_dir,
                                      const IoError& problem);

// Why a linked directory is not synced, for the "Not synced" line.
inline constexpr const char* kLinkedDirWhy = "a symbolic link";

}  // namespace tandrel::sync
