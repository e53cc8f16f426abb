// The initial sync: pulls a notebook the records do not hold yet into a
// new directory, in one pass over the ship's folders and notes (each
// directory listed once), and records it. Notes are written as they arrive
// and their texts let go, so a large notebook is never held whole. Runs with the state's write lock
// held by the caller; reads the ship twice through the door and never sends
// anything. Log target: tandrel::sync::catch_up.
#pragma once

#include <expected>
#include <string_view>

#include "sync/catch_up/catch_up_io.hpp"

namespace tandrel::sync {

// Pulls the notebook `flag` titled `title` into a new directory (an
// untracked one of that name is taken over; one another notebook records
// gets a free variant), records it and saves the state. A flag that already
// has a record is reconciled instead: a notebook is never pulled twice.
// Note files are written without a flush each and made durable together
// before the save; until the save the next run starts over and adopts them.
// Errors: Ship (a read failed: nothing written when it failed before the
// first note arrived), Io; either way files already written stay and the
// state has no record, so the next run starts again and takes them over. A
// note the disk will not take is not an error: see CatchUpReport::unapplied.
std::expected<CatchUpReport, SyncError> initial_sync(const ApplyContext& ctx, ShipDoor& door,
                                                     std::string_view flag, std::string_view title,
                                                     SyncState& state);

}  // namespace tandrel::sync
