// The catch-up's plan for a recorded notebook: what becomes of every folder
// and note, decided from the ship's tables, the records and what the disk
// shows, with no look at the disk of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/core/path_mapper.hpp"
#include "sync/outbound/resolver.hpp"
#include "sync/records/state.hpp"

namespace tandrel::sync::catch_up {

// What becomes of one recorded or new note. L is the digest of the local
// file, S the recorded one, H the ship's.
enum class NoteAction {
  Nothing,     // L = S = H
  TakeShip,    // L = S, H differs: the ship's text replaces the file
  KeepLocal,   // L differs, H = S: the local edit waits for the push
  Record,      // L = H, both differ from S: only the record moves on
  Conflict,    // all differ: local text to a conflict copy, then the ship's
  Restore,     // no file (or something else in its place): the ship's text
  MovedAway,   // no file, and H is in an untracked file: the user moved it
               // while nothing watched (with H != S: after the ship's text was
               // written here and before the records were saved); the record
               // takes H, the move is left for the push
  Create,      // a new ship note
  Delete,      // gone from the ship, file unchanged: file and record go
  KeepEdited,  // gone from the ship, file edited: the file stays, the record goes
  Forget,      // gone from the ship and from disk: the record goes
  Bad,         // unreadable or not UTF-8: file and record left alone
  // The ship went back in time (restored from an older backup, reset):
  Rewind,     // its text on the ship is older than the recorded one: the file keeps the
              // newer local text and its place (sent back next), the ship's
              // older text is kept as a conflict copy where it differs, the
              // record takes the ship's revision and text
  SendAgain,  // gone from a ship that went back: the file stays and, untracked
              // now, goes back to the ship as a new note
};

// Digests of the ship's note texts, by note id.
using ShipDigests = std::unordered_map<std::uint64_t, std::string>;

// Whether the ship holds an older text of a recorded note than the records:
// an older revision, or the recorded revision with another text (the ship was
// reset and the note's id and revision number were used again).
bool older_on_ship(const NoteSync& recorded, const urbit::Note& note, std::string_view ship_digest);

// Whether the ship's notebook went back in time: it holds an older text of
// a recorded note.
bool went_back(const NotebookSync& notebook, const NoteTable& ship_notes,
               const ShipDigests& ship_digests);

// The row of the table for a note on both sides with a readable local file.
NoteAction compare(std::string_view local, std::string_view recorded, std::string_view ship);

struct NoteStep {
  std::uint64_t id = 0;
  NoteAction action = NoteAction::Nothing;
  // Its title or folder changed on the ship (or its recorded path cannot be
  // used): the file moves before its content is dealt with.
  bool relocate = false;
  // The note takes the untracked file found for it (see Elsewhere): the one
  // at its new place, or the file a new note was made from.
  bool adopt = false;
  // With adopt: the file taken is the untracked one holding its text
  // (Elsewhere::untracked), moved to the note's new place.
  bool moved_file = false;
  bool operator==(const NoteStep&) const = default;
};

struct FolderStep {
  enum class Kind { Create, Move, Drop };
  Kind kind = Kind::Create;
  std::uint64_t id = 0;
  bool operator==(const FolderStep&) const = default;
};

// What the disk shows at each recorded note's file, by note id; a record
// whose path cannot be used (outside its notebook) is given as Other.
using LocalFacts = std::unordered_map<std::uint64_t, DiskEntry>;

// An untracked file found for a note: its path's key (as the file system
// compares names, so one file is never adopted twice) and what it holds.
struct Found {
  std::string key;
  DiskEntry entry;
};

// What the disk shows beyond the recorded files, looked at once the folders
// have moved; only for the notes that need it.
struct Elsewhere {
  // A note that moves with no file of its own: what is at the place the
  // ship now gives it, when no record claims that place. Adopted when it
  // holds the recorded or the ship's text (the same rename made on both sides).
  std::unordered_map<std::uint64_t, Found> at_new_place;
  // A new ship note: the untracked file in its folder named after its title
  // as typed, when no record claims it. Adopted when it holds the note's
  // text (a push made the note from it and never learned its id).
  std::unordered_map<std::uint64_t, Found> source_file;
  // The notebook's untracked note files by digest, one path each (relative
  // to the sync directory; only looked for when a recorded file is missing).
  // A note the ship moved or renamed takes the one holding its text: the
  // user moved the file meanwhile.
  std::unordered_map<std::string, std::string> untracked;
};

// The two halves of the plan: the folders' steps need no look at the disk,
// so they are carried out before the notes' files are looked at. Folder
// creations and moves come outermost first, then drops; recorded notes by
// id, then new ones by id.
std::vector<FolderStep> plan_folders(const NotebookSync& notebook, const FolderTable& ship_folders);
std::vector<NoteStep> plan_notes(const NotebookSync& notebook, const NoteTable& ship_notes,
                                 const LocalFacts& local, const ShipDigests& ship_digests,
                                 const Elsewhere& elsewhere = {});
// Whether plan_notes wants Elsewhere::untracked: a recorded note whose file
// is missing and that the ship still has.
bool wants_untracked(const NotebookSync& notebook, const NoteTable& ship_notes,
                     const LocalFacts& local, const ShipDigests& ship_digests);

// Whether a recorded note path may be used: safe and inside `local_dir`.
bool usable_note_path(std::string_view rel, std::string_view local_dir);

// Whether a note's file lies directly in its recorded folder's directory. A
// push cut between its move and its rename leaves the folder moved and the
// file where it was; the catch-up then files it where the ship has it.
// True when the folder is not recorded (nothing to compare with).
bool in_its_folder(const NotebookSync& notebook, const NoteSync& note);

// A table's ids in order.
template <class Map>
std::vector<std::uint64_t> sorted_ids(const Map& table) {
  std::vector<std::uint64_t> ids;
  ids.reserve(table.size());
  for (const auto& entry : table) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ship folders with every parent before its children.
std::vector<std::uint64_t> outermost_first(const FolderTable& folders);

}  // namespace tandrel::sync::catch_up
