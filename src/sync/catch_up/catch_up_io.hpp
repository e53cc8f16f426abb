// What the two catch-ups (the initial sync and the reconcile) share: their
// report, the ship's two reads, a look at one path on disk, stopping between
// notes, and the final save.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/catch_up/catch_up_plan.hpp"
#include "sync/core/error.hpp"
#include "sync/core/path_mapper.hpp"
#include "sync/inbound/ship_to_local.hpp"
#include "sync/outbound/resolver.hpp"
#include "sync/records/state.hpp"
#include "sync/ship/ship_door.hpp"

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
  // Notes the ship holds an older revision of than the records: it went back
  // in time (an older backup); the texts here stay and go back to it.
  int went_back = 0;
};

// "The ship's notebook went back in time: …", for the activity.
std::string went_back_line(std::string_view flag, int notes);

namespace catch_up {

// A note's file name for its title.
std::string note_file_name(std::string_view title);

// The agent's id of the notebook: its notes carry it, else its folders.
std::uint64_t notebook_id_of(const NoteTable& notes, const FolderTable& folders);

struct ShipRead {
  FolderTable folders;
  NoteTable notes;
  ShipDigests digests;  // content_hash of each note's text
  // Notes read without their text (see read_ship): the records agree with
  // it already. fill_texts() brings back the ones a catch-up needs.
  std::unordered_set<std::uint64_t> unheld;
  // Notes whose text is larger than the note cap: read without it, and
  // never written here (see refused_as_too_large).
  std::unordered_set<std::uint64_t> too_large;
};

// The two reads, folders first; `chatty` logs them as the initial sync does.
// With `known`, a note whose text is the one its record in `known` agreed
// on is kept without its text (listed in `unheld`): a large notebook that
// changed little is never held whole.
// A text larger than `note_cap_mib` MiB (0: none) is let go as it arrives.
std::expected<ShipRead, SyncError> read_ship(ShipDoor& door, std::string_view flag, bool chatty,
                                             const NotebookSync* known = nullptr,
                                             std::uint64_t note_cap_mib = 0);

// Brings back the texts of the notes `ids` that read_ship() let go: each
// from the store of kept texts when it holds it (the store keeps every
// agreed text), the rest by reading the notes again. Errors: Ship.
std::expected<void, SyncError> fill_texts(ShipRead& ship, const std::vector<std::uint64_t>& ids,
                                          const Versions* versions, ShipDoor& door,
                                          std::string_view flag);

// What the disk holds at `abs`: a note's text, a directory or something
// else in the way, nothing, or a file that cannot be used as text.
DiskEntry look(Disk& disk, const std::filesystem::path& abs);

// A catch-up asked to stop ends between two notes (ECANCELED).
std::expected<void, IoError> go_on(const ApplyContext& ctx);

// Tells the context's listener that `done` of `of` notes are done (`of` 0:
// the total is not known yet).
void tell_progress(const ApplyContext& ctx, std::size_t done, std::size_t of);

}  // namespace catch_up

// How far a long catch-up is, for the activity: "Initial sync of ~zod/work:
// 12,000 of 100,000 notes" (or "Catching up ~zod/work: …"; "12,000 notes so
// far" while the total is not known, as `of` 0 says), at most once per
// `every` counted from the first note, and never for the last note; a short
// catch-up says nothing.
class CatchUpProgress {
 public:
  CatchUpProgress(std::string flag, bool initial, runtime::SteadyTime start,
                  std::chrono::milliseconds every = std::chrono::seconds(1));
  // The line to show now, if any.
  std::optional<std::string> at(std::size_t done, std::size_t of, runtime::SteadyTime now);

 private:
  std::string flag_;
  bool initial_;
  runtime::SteadyTime last_;
  std::chrono::milliseconds every_;
};

namespace catch_up {

// A note whose ship change the disk would not take: the rest of the
// notebook goes on, and the change is handed on as events to keep trying.
void report_unwritten(CatchUpReport& report, std::string rel, IoError problem,
                      std::vector<urbit::Event> events);
// A local file that cannot be read, left alone.
void report_bad(CatchUpReport& report, std::string rel, const DiskEntry& entry);

// Stamps the last sync time and saves the state.
std::expected<void, SyncError> save(const ApplyContext& ctx, SyncState& state);

}  // namespace catch_up
}  // namespace tandrel::sync
