// The room sync/deletions: the deletion policy (deletions counted over time, mass
// deletions held for the user's word, the hold kept on disk while it lasts). Pure
// but for the hold's file, written through the disk door. Includes sync/core and
// sync/disk.
// What each room may include: src/layers.txt.
//
// Mass deletions held for the user's word. When the notes of a notebook whose
// files are gone here (not yet deleted on the ship) come to more than the
// limit, no deletion of that notebook goes to the ship: the changes that
// asked for one are kept until the user confirms them (they are sent) or
// asks for the notes back (they are restored from the ship). A batch of
// ship deletions over the limit is held the same way: confirmed, the files
// go; turned down, they stay and go back to the ship as new notes. A removal the
// user did not mean (a folder dragged away, `rm` in the wrong directory, a
// script gone wrong) is then one click from undone instead of gone for
// every member of the notebook.
//
// Deletions are counted over time (deletion_window.hpp): when a run of them
// passes the limit, what already went in it is listed with the hold, and
// turning the hold down brings that back too (from the kept texts, as new
// notes).
//
// Pure bookkeeping: the sync loop counts what is gone, asks, and acts on
// the user's decision.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/local_change.hpp"
#include "sync/deletions/deletion_window.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

// When a run of deletions in one notebook waits for the user's word. It is
// held when it deletes more than `count` notes, whatever the notebook's
// size, or when it deletes `share` or more of the notebook's notes and that
// is at least kFewest notes. What a user expects, by notebook size and
// notes deleted (default limit):
//
//   notes  deleted  held  why
//   1, 2   all      no    one or two notes are tidying up, never a mass deletion
//   3      2        no
//   3      3        yes   the whole notebook, for every member
//   4      2        no    two notes a user deletes together
//   4      3        yes   most of it
//   10     4        no
//   10     5, 9     yes   half or more
//   25     10       no    less than half, and not many
//   1000   10       no    a clean-up in a big notebook
//   1000   11       yes   many notes, for every member: worth a word
//   10000  200      yes   a small share of a big notebook is still many notes
//
// A share alone lets a big notebook lose hundreds of notes unasked, and a
// count alone lets `rm` of 9 of 10 notes through; either one holds. Any
// run the old rule (more than `count` and more than `share`) held is still
// held.
struct DeleteLimit {
  // Below this many notes deleted, the share alone never holds.
  static constexpr std::size_t kFewest = 3;

  std::size_t count = 10;
  double share = 0.5;

  // Whether deleting `deleting` of a notebook's `notes` notes is held.
  bool exceeded_by(std::size_t deleting, std::size_t notes) const;
  // Whether any run in a notebook of `notes` notes could be held: below
  // that, nothing needs counting.
  bool can_hold(std::size_t notes) const { return notes >= std::min(kFewest, count + 1); }
  bool operator==(const DeleteLimit&) const = default;
};

// What is held in one notebook.
struct HeldDeletions {
  std::string flag;
  std::size_t notes = 0;                // notes to be deleted (gone here, or deleted on the ship)
  std::size_t of = 0;                   // the notebook's recorded notes then
  std::vector<LocalChange> changes;     // local removals not sent to the ship
  std::vector<urbit::Event> from_ship;  // ship deletions not carried out here
  // Saves of files whose ship deletion is held: sent once the user decided
  // (as new notes either way), not refused by the ship meanwhile.
  std::vector<LocalChange> edits;
  // Deleted (on either side) in the same run before the hold began.
  std::vector<GoneNote> went;

  bool deleted_on_ship(std::uint64_t note_id) const;
};

enum class DeletionChoice { Confirm, Restore };

class DeleteGuard {
 public:
  explicit DeleteGuard(DeleteLimit limit = {}) : limit_(limit) {}

  const DeleteLimit& limit() const { return limit_; }

  // Whether a deletion in `flag` would start a hold: `gone` of its `notes`
  // recorded notes have no file any more.
  bool over_limit(std::size_t gone, std::size_t notes) const {
    return limit_.exceeded_by(gone, notes);
  }
  // Starts holding `flag`'s deletions (`gone` notes); a notebook held already
  // keeps its changes and counts the larger number (with its ship deletions).
  void hold(const std::string& flag, std::size_t gone, std::size_t notes);
  bool holding(std::string_view flag) const { return held_.contains(flag); }
  // What is held in `flag`; it must be held.
  const HeldDeletions& held_in(std::string_view flag) const { return held_.find(flag)->second; }
  // Keeps a change whose deletions were not sent; one per path, the latest.
  void keep(const std::string& flag, const LocalChange& change);
  // Keeps a save of note `note_id`'s file when its ship deletion is held in
  // `flag`; false when it is not held.
  bool park_edit(std::string_view flag, std::uint64_t note_id, const LocalChange& change);
  // Holds a batch of ship deletions of `flag` (its `notes` recorded notes),
  // with whatever else is held there.
  void hold_from_ship(const std::string& flag, std::vector<urbit::Event> deletions,
                      std::size_t notes);
  // Lists with `flag`'s hold (it must be held) what went before it began.
  void add_went(std::string_view flag, std::vector<GoneNote> went);
  // Ends the hold of `flag` and hands back what it kept; nothing when none.
  std::optional<HeldDeletions> release(std::string_view flag);

  std::vector<HeldDeletions> held() const;
  bool empty() const { return held_.empty(); }

 private:
  DeleteLimit limit_;
  std::map<std::string, HeldDeletions, std::less<>> held_;
};

// "Holding 60 deletions in ~zod/work".
std::string describe(const HeldDeletions& held);

}  // namespace tandrel::sync
