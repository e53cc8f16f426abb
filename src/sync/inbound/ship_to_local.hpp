// The room sync/inbound: a ship change meets the disk (the gate that decides what
// becomes of it, the changes waiting to be written, and applying one here, with its
// context). Includes sync/core, disk, records, deletions, store and write; never the
// ship door nor the push.
// What each room may include: src/layers.txt.
//
// Applying one change made on the ship to the sync directory and the sync
// state: creates, renames, moves, rewrites or deletes the notebook's
// directories and note files, keeps the records in step and saves the state.
//
// What it promises beyond the obvious:
// - it never touches anything outside the sync directory, whatever names or
//   folder chains the ship sends, and never the notebook directory itself as
//   a folder;
// - it never replaces or deletes text it has not recorded: a name already
//   taken on disk or by another record gets a " (2)"-style name (the rules
//   are placement.hpp's), local edits
//   not yet sent go to a conflict copy (Name.conflict.md, Name (2).conflict.md,
//   ...) before the ship's text replaces them, and a note with such edits that
//   is deleted on the ship stays on disk;
// - files are written crash-safely (hidden temporary file, flushed, renamed);
// - records of notes and folders below a renamed or moved directory follow it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "sync/core/content.hpp"
#include "sync/core/error.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "sync/disk/disk.hpp"
#include "sync/disk/names.hpp"
#include "sync/records/state.hpp"
#include "sync/store/sent_texts.hpp"
#include "sync/store/versions.hpp"
#include "sync/write/note_writer.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

// What applying an event works with besides the event and the state.
// A file whose edit was merged with the ship's text.
struct Merge {
  std::filesystem::path path;
  std::string title;
  std::string by;  // who changed it on the ship
};
// "Merged your edit of Roadmap.md with ~nec's"
std::string merged_line(const Merge& merge);

struct ApplyContext {
  Disk& disk;
  std::filesystem::path sync_dir;  // absolute
  NameRules names;                 // of the sync directory's file system
  std::uint64_t now = 0;           // wall seconds, for lastSyncedAt and last_sync
  // False: the state file is not saved here; the caller saves it later (the
  // sync loop saves once per burst of events; note files are written
  // crash-safely either way, and the next reconcile repairs records a crash
  // lost).
  bool save_state = true;
  // A catch-up stops between notes once stop is requested, with the changes
  // made so far in step with the records (ECANCELED).
  std::stop_token stop;
  // Set: a catch-up whose ship deletions pass this limit leaves them to the
  // live loop (as unapplied deletions, files and records as they were), which
  // holds them for the user's word.
  std::optional<DeleteLimit> hold_deletions;
  // A catch-up tells it after each note: how many of the notebook's notes
  // are done, of how many (0: not known while the notes still arrive).
  // Empty: nobody asks.
  std::function<void(std::size_t done, std::size_t of)> progress;
  // Where texts go before they are replaced or removed here, and where the
  // records' bases are kept when the state is saved; null: nowhere.
  Versions* versions = nullptr;

  // Set (and a store kept): a ship text that meets an edit here is merged
  // with it when the two changed different lines of their base (the
  // record's text); each file so merged is added here, as it holds text the
  // ship has not got yet. Unset: such an edit is kept as a conflict copy.
  std::vector<Merge>* merged = nullptr;

  // Set: a ship text that is one of these (sent from here, its answer lost)
  // is taken as ours, not as another member's edit, and then forgotten.
  SentTexts* sent = nullptr;

  // The keeper of the text of `record` (in notebook `flag`) for the file
  // writers; empty without a store.
  TextKeeper keeper(std::string_view flag, const NoteSync& record, Origin origin) const;
  // What merges an edit of `record`'s file with the ship's `note`; empty
  // when no merge is asked for.
  TextMerger merger(std::string_view flag, const NoteSync& record, const urbit::Note& note) const;
};

// Whether a ship text of `size` bytes is larger than the note cap of the
// context's disk (disk.hpp). Such a text is refused: nothing is written or
// removed for it and its record stays as it was, and the warning "Not
// synced: ~zod/work Work/Huge.md from the ship is larger than 16 MiB" says
// so, `rel` being where the note's file is or would go.
bool refused_as_too_large(const ApplyContext& ctx, std::string_view flag, std::string_view rel,
                          std::size_t size);
// The same question, told to nobody, and the warning alone.
bool over_note_cap(const Disk& disk, std::size_t size);
void tell_too_large(std::string_view flag, std::string_view rel, std::uint64_t cap_mib);

// The record of the ship's `note` once the file `local_path` holds its text
// (digest `hash`): both sides agree on it at `now`.
NoteSync agreed_record(const urbit::Note& note, std::string hash, std::string local_path,
                       std::uint64_t now);

// Applies `event` for the notebook `flag` under `ctx.sync_dir`. On success
// returns the absolute paths changed on disk, in order (a conflict copy
// before the note it was taken from; old then new path of a rename); empty
// when nothing on disk changed. An unknown flag logs a warning and returns an
// empty list without saving. Otherwise the state's last_sync is set and the
// state saved after the event (neither when `ctx.save_state` is false). On failure the records are
// as before and nothing is saved; disk changes already made stay. A NoteUpdated whose revision is
// not above the recorded one changes nothing when its text is the recorded text, and is ignored
// (with a debug line) when it is older and differs: the ship's event stream replays events after a
// reconnect.
std::expected<std::vector<std::filesystem::path>, SyncError> apply_event(const ApplyContext& ctx,
                                                                         const urbit::Event& event,
                                                                         std::string_view flag,
                                                                         SyncState& state);

// Writes the text of `note`, which has no record (it was deleted here), where
// a new note of its folder and title goes, and records nothing: the push
// then sends it as a new note. Returns the file's absolute path.
std::expected<std::filesystem::path, SyncError> keep_as_new_note(const ApplyContext& ctx,
                                                                 const urbit::Note& note,
                                                                 std::string_view flag,
                                                                 SyncState& state);

// The same on the real disk and clock, with the name rules probed in
// `sync_dir` (absolute) on every call.
std::expected<std::vector<std::filesystem::path>, SyncError> apply_event(
    const urbit::Event& event, std::string_view flag, const std::filesystem::path& sync_dir,
    SyncState& state);

}  // namespace tandrel::sync
