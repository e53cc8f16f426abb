#include "sync/disk/linked_dir.hpp"

#include <cerrno>

#include "sync/core/rel_path.hpp"

namespace tandrel::sync {

std::optional<std::string> linked_dir(Disk& disk, const std::filesystem::path& sync_dir,
                                      const IoError& problem) {
  if (!problem.is_os(ELOOP) || problem.detail.empty()) return std::nullopt;
  // Upwards from the path itself: the first entry that is no directory but
  // can be looked at is the link (what lies behind it cannot be).
  for (std::filesystem::path at = problem.detail; at.has_relative_path(); at = at.parent_path()) {
    const auto rel = rel_path::relative_text(at, sync_dir);
    if (!rel || rel->empty()) return std::nullopt;
    const auto entry = disk.status(at);
    if (entry && entry->kind == Entry::Kind::Other) return *rel;
    if (entry) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tandrel::sync
