/*
 * Answers from the entry kept per flag while it is young enough, and otherwise reads through the
 * door and replaces it.
 */
#include "sync/ship/ship_reads.hpp"

namespace tandrel::sync {

std::expected<const ShipReads::View*, urbit::UrbitError> ShipReads::view(ShipDoor& door,
                                                                         const std::string& flag,
                                                                         bool with_folders) {
  const auto found = entries_.find(flag);
  // With the default 200 ms, an entry aged 199 ms serves and one aged 200 ms does not. One with
  // folders also serves a caller wanting notes alone.
  if (found != entries_.end() && clock_.now() - found->second.at < reuse_ &&
      (found->second.has_folders || !with_folders)) {
    return &found->second.view;
  }
  return fresh_view(door, flag, with_folders);
}

std::expected<const ShipReads::View*, urbit::UrbitError> ShipReads::fresh_view(
    ShipDoor& door, const std::string& flag, bool with_folders) {
  // Stamped before reading, so a slow read counts towards the entry's age.
  Entry fresh{.at = clock_.now()};
  auto notes = door.notes(flag);
  if (!notes) return std::unexpected(std::move(notes.error()));
  fresh.view.notes = std::move(*notes);
  if (with_folders) {
    auto folders = door.folders(flag);
    if (!folders) return std::unexpected(std::move(folders.error()));
    fresh.view.folders = std::move(*folders);
    fresh.has_folders = true;
  }
  // Reached only when the reads succeeded; a failure keeps the old entry.
  Entry& slot = entries_[flag];
  slot = std::move(fresh);
  return &slot.view;
}

}  // namespace tandrel::sync
