// The ship gate: the one check a ship event passes before it may touch the
// disk. It decides; the loop carries out. It reads the records and the facts
// the loop hands in (what is on disk, which local changes are pending) and
// does no I/O of its own.
//
// A ship event for a file or directory the user is changing:
//
//   arrives --admit()--> Hold     earlier events are held, or a directory the
//                                 event acts on or in is not where its record
//                                 says (the user moved, renamed or removed it
//                                 and that change is not pushed yet); waits,
//                                 with every event after it, in arrival order;
//                                 the notebook's own directory gone, as long
//                                 as its removal is being handled
//                        PutOff   a rename or move of a note whose file is not
//                                 where its record says (the user moved or
//                                 removed it and that change is not pushed
//                                 yet); or new text for, or the deletion of,
//                                 a note whose file holds a local change not
//                                 sent yet (a save may still be writing it);
//                                 waits with the note's later changes
//                        Echo     our own text coming back: only its revision
//                                 is news (the file may hold newer local text,
//                                 which stays and is pushed next); also a text
//                                 we sent whose answer was lost (`ours`): the
//                                 ship took it, and it is recorded as the
//                                 answer would have recorded it
//                        Revive   new text of a note deleted here since, newer
//                                 than the text the delete was for: another
//                                 member changed it while the delete was on
//                                 its way, and the ship deleted that text with
//                                 it; it is kept as a new note
//                        Apply    written now (the writer still re-checks the
//                                 file right before replacing it, and an older
//                                 revision than the recorded one is ignored)
//
//   A deletion of a recorded note in a notebook large enough for the mass-
//   deletion limit waits (PutOff) for the settle window with the notebook's
//   other deletions, and the batch is judged whole, together with the
//   ship's deletions there that went lately: over the limit it is handed to
//   `hold` for the user's word, otherwise each goes as Apply.
//
//   facts change --release()--> a held event goes once its directory is back
//   or its local change settled (and was tried, or the settle window passed);
//   a put-off rename or move once no local change is pending at its note's
//   file while the file is not where its record says (once it is, as new
//   text), new text or a deletion once the local change there settled (and
//   was tried) or, with none seen, the settle window passed. Each
//   goes as Apply or Echo, or is dropped as Superseded: the local rename or
//   move pushed meanwhile reached the ship after it, so the ship's last word
//   is already on disk. A held note rename or move can still be put off.
//
// A newer ship change of the same kind to the same subject makes an older one
// that still waits to be written moot (`supersedes`).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "sync/records/state.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

// What the loop knows of the disk and of its own queues, asked by path.
struct GateFacts {
  runtime::SteadyTime now{};
  std::function<bool(const std::filesystem::path&)> is_directory;
  std::function<bool(const std::filesystem::path&)> exists;
  // A local change at, above or below this path is still settling.
  std::function<bool(const std::filesystem::path&)> settling;
  // ... settling, or waiting to be sent again.
  std::function<bool(const std::filesystem::path&)> pending;
  // The file holds text other than the one with this digest (read from
  // disk; a missing or unreadable file holds none).
  std::function<bool(const std::filesystem::path&, std::string_view hash)> edited;
  // Deletions of this notebook are held for the user's word already: a later
  // batch of ship deletions joins them. Empty: none is.
  std::function<bool(std::string_view flag)> holding;
  // How many of this notebook's notes the ship deleted in the run still
  // going (deletion_window.hpp); a batch is judged together with them.
  // Empty: none.
  std::function<std::size_t(std::string_view flag)> deleted_lately;
  // The text with this digest of the note is one the push sent whose answer
  // was lost (sent_texts.hpp). Empty: none is.
  std::function<bool(const std::string& flag, std::uint64_t id, std::string_view digest)> ours;
};

enum class Verdict { Apply, Echo, Hold, PutOff, Superseded, Revive };

class ShipGate {
 public:
  // `settle_window`: how long a held or put-off event waits for a local
  // change that has not appeared yet (the watcher's settle window).
  ShipGate(std::filesystem::path sync_dir, runtime::SteadyDuration settle_window,
           DeleteLimit limit = {});

  // A ship event for the notebook `flag` (recorded in `state`). Hold and
  // PutOff keep it here until `release` hands it back.
  Verdict admit(const urbit::Event& event, const std::string& flag, const SyncState& state,
                const GateFacts& facts);

  // A note the push deleted on the ship, at the revision recorded then; its
  // newer text arriving later is Revive. Remembered for a few minutes.
  void deleted_here(const std::string& flag, std::uint64_t id, std::uint64_t revision,
                    runtime::SteadyTime now);

  // Apply or Echo for an event let through now (also a ship change tried
  // again after the disk refused it).
  static Verdict on_write(const urbit::Event& event, const NotebookSync& nb);

  using Carry = std::function<void(const std::string& flag, const urbit::Event&, Verdict)>;
  using Hold = std::function<void(const std::string& flag, std::vector<urbit::Event> deletions)>;
  // Hands `carry` each waiting event that may go now, in order, with Apply
  // or Echo; drops the superseded ones and those of notebooks no longer
  // recorded; hands `hold` a batch of ship deletions over the limit.
  // `carry` may change the records; the gate reads them afresh.
  void release(const SyncState& state, const GateFacts& facts, const Carry& carry,
               const Hold& hold);

  // The ship's deletion of note `id`, when one waits put off (the push of
  // a local change to that note was refused: the ship's word goes first);
  // the note's other waiting changes go with it, moot now.
  std::optional<urbit::Event> take_deletion(std::uint64_t id);

  bool empty() const { return held_.empty() && put_off_.empty() && batches_.empty(); }
  std::size_t waiting() const;
  // When a wait ends by time alone; nothing while every waiting event is
  // held by a pending local change (whose own deadline wakes the loop).
  std::optional<runtime::SteadyTime> next_deadline() const;

 private:
  // An event held in arrival order; for folder renames and moves, the
  // folder's recorded name and parent when it arrived.
  struct Held {
    std::string flag;
    urbit::Event event;
    std::string name;
    std::optional<std::uint64_t> parent;
    runtime::SteadyTime due;  // a directory missing with nothing pending waits until then
  };
  // A note's changes put off; the record's title and folder they build on
  // (a push that changed them came later).
  struct PutOff {
    std::string flag;
    std::string title;
    std::uint64_t folderId;
    runtime::SteadyTime due;  // a file missing or edited with nothing pending waits until then
    bool placing = false;     // a rename or move among them
    std::vector<urbit::Event> events;
  };

  // A recorded folder directory `event` acts on (or in) that is not on disk.
  std::optional<std::filesystem::path> missing_dir(const urbit::Event& event,
                                                   const NotebookSync& nb,
                                                   const GateFacts& facts) const;
  bool put_off(const urbit::Event& event, const std::string& flag, const SyncState& state,
               const GateFacts& facts);
  // New text or a deletion that would meet a local change of the note's
  // file not sent yet.
  static bool meets_local_edit(const urbit::Event& event, const NoteSync& record,
                               const std::filesystem::path& file, const GateFacts& facts);
  void release_held(const SyncState& state, const GateFacts& facts, const Carry& carry);
  void release_put_off(const SyncState& state, const GateFacts& facts, const Carry& carry);
  // A ship deletion gathered into its notebook's batch.
  bool gather_deletion(const urbit::Event& event, const std::string& flag, const NotebookSync& nb,
                       const GateFacts& facts);
  void release_deletions(const SyncState& state, const GateFacts& facts, const Carry& carry,
                         const Hold& hold);

  std::filesystem::path sync_dir_;
  runtime::SteadyDuration settle_window_;
  std::deque<Held> held_;
  std::map<std::uint64_t, PutOff> put_off_;  // by note id
  struct Deleted {
    std::string flag;
    std::uint64_t revision;
    runtime::SteadyTime at;
  };
  std::map<std::uint64_t, Deleted> deleted_;  // by note id
  // The text a note event carries is one we sent unanswered.
  static bool sent_by_us(const urbit::Event& event, const std::string& flag,
                         const GateFacts& facts);
  // on_write, with the texts we sent unanswered counted as ours.
  static Verdict written(const urbit::Event& event, const std::string& flag, const NotebookSync& nb,
                         const GateFacts& facts);
  struct Batch {
    runtime::SteadyTime due;
    std::vector<urbit::Event> deletions;
  };
  DeleteLimit limit_;
  std::map<std::string, Batch> batches_;   // ship deletions by notebook
  runtime::SteadyTime held_checked_{};     // when held_ was last looked at
  runtime::SteadyTime put_off_checked_{};  // when put_off_ was last looked at
};

// `newer` makes `older` moot: the same kind of change to the same subject,
// not an older revision arriving late (a replay after a reconnect).
bool supersedes(const urbit::Event& newer, const urbit::Event& older);
// The same kind of change to the same note, folder or notebook.
bool same_change(const urbit::Event& a, const urbit::Event& b);
// The note (folder) a ship rename or move is about; nothing for other events.
std::optional<std::uint64_t> placed_note(const urbit::Event& event);
// The note whose text a ship update, creation or deletion replaces.
std::optional<std::uint64_t> written_note(const urbit::Event& event);
std::optional<std::uint64_t> placed_folder(const urbit::Event& event);
// The note, folder or notebook a ship change is about.
std::optional<std::uint64_t> subject_of(const urbit::Event& event);
bool about_note(const urbit::Event& event);
// A change to a note or folder: it acts inside the notebook's directory.
bool inside_notebook(const urbit::Event& event);
// The revision a note's text carries; 0 for other events.
std::uint64_t revision_of(const urbit::Event& event);

}  // namespace tandrel::sync
