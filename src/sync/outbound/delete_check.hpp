// What a local delete may take from the ship. The notes agent deletes a
// note without a revision check, and a folder with everything below it, so
// a change another user made that the event stream has not brought here yet
// would silently go with the user's delete. These decide, from a recent
// read of the ship, what the delete covers: only notes whose files the user
// removed and whose text on the ship is still the one recorded. Pure.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/records/state.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

// The ship holds another text of the note than the one last agreed, and a
// later revision: someone changed it after we last saw it.
bool changed_on_ship(const urbit::Note& ship, const NoteSync& record);

// How to send the delete of a folder's directory: note by note, then the
// folders, deepest first, each only while the ship finds it empty.
struct FolderDelete {
  // Notes whose files went with the directory and whose text on the ship
  // is still the one recorded (or that the ship no longer has).
  std::vector<std::uint64_t> notes;
  // The recorded folders at and below it, deepest first.
  std::vector<std::uint64_t> folders;
  // Notes on the ship that stay: unseen here, changed since, or filed below
  // the folder on the ship while their files are elsewhere. They keep their
  // folders, and the stream or the next catch-up brings them to disk.
  std::vector<std::uint64_t> kept;
};

// The delete of recorded folder `folder_id` of `nb`, whose directory is gone,
// against the ship's notes and folders of that notebook.
FolderDelete plan_folder_delete(const NotebookSync& nb, std::uint64_t folder_id,
                                const std::vector<urbit::Note>& ship_notes,
                                const std::vector<urbit::Folder>& ship_folders);

}  // namespace tandrel::sync
