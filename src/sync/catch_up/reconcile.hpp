// Catching up with the ship for a notebook the records hold: compares the
// ship, the records and the disk note by note. A plan (catch_up_plan.hpp:
// what to do with every folder and note, decided from facts) followed by a
// thin apply (placement and crash-safe writes) and one save.
//
// What it promises beyond the obvious:
// - nothing the user has on disk is overwritten or deleted unless it is the
//   recorded text: a file already where a new note goes is adopted when it
//   holds the note's text and otherwise kept as the note's conflict copy (or
//   left where it is, with the note taking a free " (2)" name); a note
//   deleted on the ship whose file has unsent edits keeps its file;
// - the mirror follows the ship: the notebook directory, folders and notes
//   renamed or moved on the ship while the program was off are renamed or
//   moved on disk (outermost directories first), records following;
// - local edits and new local files are left for the push that follows
//   (the live loop's rescan): an edited note keeps its recorded digest and
//   revision, an untracked file stays untracked;
// - a local file that cannot be read or is not UTF-8 is reported and left
//   alone with its record, and the rest of the notebook goes on;
// - recorded paths are checked before use: nothing outside the sync
//   directory is looked at, made, moved or removed.
//
// It runs with the state's write lock held by the caller, on the caller's
// thread, and reads the ship twice through the door (folders, then notes);
// it never sends anything. Log target: tandrel::sync::catch_up.
#pragma once

#include <expected>
#include <string_view>

#include "sync/catch_up/catch_up_io.hpp"
#include "sync/catch_up/catch_up_plan.hpp"

namespace tandrel::sync {

// Brings the recorded notebook `flag` into agreement with the ship and saves
// the state (unless `ctx.save_state` is false). `title`, when given, is the notebook's title on the
// ship: the notebook directory follows it. A flag without a record changes nothing and saves
// nothing. Errors: Ship (a read failed; nothing changed), Io (changes already made stay, records in
// step with them; not saved). A note the disk will not take is not an error: see
// CatchUpReport::unapplied.
std::expected<CatchUpReport, SyncError> reconcile(const ApplyContext& ctx, ShipDoor& door,
                                                  std::string_view flag, SyncState& state,
                                                  std::string_view title = {});

}  // namespace tandrel::sync
