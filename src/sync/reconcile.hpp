// Catching up with the ship before live sync starts, one notebook at a time:
// `initial_sync` pulls a notebook the state has no record of yet; `reconcile`
// compares the ship, the records and the disk note by note for one it has.
// Each is a plan (what to do with every folder and note, decided from facts)
// followed by a thin apply (placement and crash-safe writes) and one save.
//
// What they promise beyond the obvious:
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
// Both run with the state's write lock held by the caller, on the caller's
// thread, and read the ship twice through the door (folders, then notes);
// they never send anything. Log target: tandrel::sync::ship_to_local.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/error.hpp"
#include "sync/local_to_ship.hpp"
#include "sync/path_mapper.hpp"
#include "sync/resolver.hpp"
#include "sync/ship_to_local.hpp"
#include "sync/state.hpp"

namespace tandrel::sync {

struct CatchUpReport {
  int changes = 0;                             // notes written, restored or removed
  std::vector<step::BadFile> bad;              // unreadable local files, left alone
  std::vector<std::filesystem::path> changed;  // absolute paths changed on disk, in order
  // Ship changes the disk would not take (a read-only or immutable file, a
  // full disk): reported, their records left as they were, and the rest of
  // the notebook caught up. As ship events, for the live loop to keep
  // trying them.
  std::vector<urbit::Event> unapplied;
  std::vector<step::BadFile> unwritten;  // the same, for the user: path and error
};

// Pulls the notebook `flag` titled `title` into a new directory (an
// untracked one of that name is taken over; one another notebook records
// gets a free variant), records it and saves the state. A flag that already
// has a record is reconciled instead: a notebook is never pulled twice.
// Note files are written without a flush each and made durable together
// before the save; until the save the next run starts over and adopts them.
// Errors: Ship (a read failed; nothing written), Io (files already written
// stay; the state has no record, so the next run starts again). A note the
// disk will not take is not an error: see CatchUpReport::unapplied.
std::expected<CatchUpReport, SyncError> initial_sync(const ApplyContext& ctx, ShipDoor& door,
                                                     std::string_view flag, std::string_view title,
                                                     SyncState& state);

// Brings the recorded notebook `flag` into agreement with the ship and saves
// the state. `title`, when given, is the notebook's title on the ship: the
// notebook directory follows it. A flag without a record changes nothing
// and saves nothing. Errors: Ship (a read failed; nothing changed), Io
// (changes already made stay, records in step with them; not saved). A note
// the disk will not take is not an error: see CatchUpReport::unapplied.
std::expected<CatchUpReport, SyncError> reconcile(const ApplyContext& ctx, ShipDoor& door,
                                                  std::string_view flag, SyncState& state,
                                                  std::string_view title = {});

// ---- the plan (pure) ----------------------------------------------------

namespace catch_up {

// What becomes of one recorded or new note. L is the digest of the local
// file, S the recorded one, H the ship's.
enum class NoteAction {
  Nothing,     // L = S = H
  TakeShip,    // L = S, H differs: the ship's text replaces the file
  KeepLocal,   // L differs, H = S: the local edit waits for the push
  Record,      // L = H, both differ from S: only the record moves on
  Conflict,    // all differ: local text to a conflict copy, then the ship's
  Restore,     // no file (or something else in its place): the ship's text
  Create,      // a new ship note
  Delete,      // gone from the ship, file unchanged: file and record go
  KeepEdited,  // gone from the ship, file edited: the file stays, the record goes
  Forget,      // gone from the ship and from disk: the record goes
  Bad,         // unreadable or not UTF-8: file and record left alone
};

// The row of the table for a note on both sides with a readable local file.
NoteAction compare(std::string_view local, std::string_view recorded, std::string_view ship);

struct NoteStep {
  std::uint64_t id = 0;
  NoteAction action = NoteAction::Nothing;
  // Its title or folder changed on the ship (or its recorded path cannot be
  // used): the file moves before its content is dealt with.
  bool relocate = false;
  bool operator==(const NoteStep&) const = default;
};

struct FolderStep {
  enum class Kind { Create, Move, Drop };
  Kind kind = Kind::Create;
  std::uint64_t id = 0;
  bool operator==(const FolderStep&) const = default;
};

struct Plan {
  std::vector<FolderStep> folders;  // creations and moves outermost first, then drops
  std::vector<NoteStep> notes;      // recorded notes by id, then new ones by id
};

// What the disk shows at each recorded note's file, by note id; a record
// whose path cannot be used (outside its notebook) is given as Other.
using LocalFacts = std::unordered_map<std::uint64_t, DiskEntry>;

// The ship notes' digests by id.
using ShipDigests = std::unordered_map<std::uint64_t, std::string>;
ShipDigests digests_of(const NoteTable& ship_notes);

Plan plan_reconcile(const NotebookSync& notebook, const FolderTable& ship_folders,
                    const NoteTable& ship_notes, const LocalFacts& local,
                    const ShipDigests& ship_digests);

// The two halves of the plan: the folders' steps need no look at the disk,
// so they can be carried out before the notes' files are looked at.
std::vector<FolderStep> plan_folders(const NotebookSync& notebook, const FolderTable& ship_folders);
std::vector<NoteStep> plan_notes(const NotebookSync& notebook, const NoteTable& ship_notes,
                                 const LocalFacts& local, const ShipDigests& ship_digests);

// Whether a recorded note path may be used: safe and inside `local_dir`.
bool usable_note_path(std::string_view rel, std::string_view local_dir);

}  // namespace catch_up

}  // namespace tandrel::sync
