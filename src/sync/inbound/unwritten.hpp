// Ship changes the disk would not take (a read-only or immutable file, a
// full disk, a permission taken away), kept to be written again: never
// dropped, tried after a pause that grows, at once when the disk changes
// where one lands, and made moot by a newer change of the same kind to the
// same note or folder. Until a note's change is written, local changes at
// its path wait: sent first, they would carry a revision the ship has moved
// past. Pure bookkeeping: the sync loop writes.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sync/core/local_change.hpp"
#include "sync/records/state.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

class Unwritten {
 public:
  struct Change {
    std::string flag;
    urbit::Event event;
    int failures = 0;
    runtime::SteadyTime due{};
    std::string why;  // "the ship's change could not be written: ..."
  };

  explicit Unwritten(std::filesystem::path sync_dir) : sync_dir_(std::move(sync_dir)) {}

  // Keeps `change` for another try, behind those already waiting.
  void wait(Change change) { waiting_.push_back(std::move(change)); }
  // `event` is the ship's latest word on its subject: older changes of the
  // same kind still waiting are moot.
  void drop_superseded_by(const urbit::Event& event);
  // Takes out the changes due at `now`, in arrival order; with `near`,
  // instead those landing at, above or below that path.
  std::vector<Change> take(runtime::SteadyTime now, const SyncState& state,
                           const std::filesystem::path* near = nullptr);
  // The disk changed where `local` says: what lands there is due at `now`
  // (everything, for a rescan).
  void hasten_near(const LocalChange& local, const SyncState& state, runtime::SteadyTime now);
  // Makes every waiting change due at `now` (the link came back).
  void all_due(runtime::SteadyTime now);
  // Whether a ship change to a note at or below the paths of `local` is
  // still unwritten. A folder change that cannot be written holds nothing
  // back: only a note's own text has a revision to go stale.
  bool holds_back(const LocalChange& local, const SyncState& state) const;
  // Whether the newest waiting change is `event` again: writing it just
  // failed once more.
  bool waits_again(const urbit::Event& event) const;
  // Where on disk a waiting change lands, as the records say now.
  std::optional<std::filesystem::path> target(const Change& change, const SyncState& state) const;

  // The change tried first; nothing when none waits.
  const Change* first() const;
  std::optional<runtime::SteadyTime> next_deadline() const;
  std::size_t size() const { return waiting_.size(); }
  bool empty() const { return waiting_.empty(); }

 private:
  std::filesystem::path sync_dir_;
  std::deque<Change> waiting_;  // in arrival order
};

}  // namespace tandrel::sync
