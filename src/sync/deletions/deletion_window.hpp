// Deletions counted over time. A script removing notes one by one, a file
// manager deleting a selection file by file, another member's tool deleting
// on the ship: each deletion alone is small, together they empty a
// notebook. So the deletions of one notebook on one side are summed over a
// run: a deletion joins the run while it comes less than `quiet` after the
// one before it, and the run ends once the notebook has been quiet that
// long. Whether a deletion may go is judged on the run's sum plus the
// deletions asked for now, against the notebook as it was when the run
// began (DeleteLimit).
//
// Why a run ended by quiet rather than a fixed span: a span of a minute
// lets a large notebook go at a script's pace (500 of 1,000 notes at one
// per 300 ms take two and a half minutes), while a run lasts as long as the
// deleting goes on. A person deleting notes by hand, one now and one a while
// later, leaves gaps longer than `quiet` and starts a new run each time; a
// run of one or two deletions never passes the limit.
//
// Pure: the time is what the caller hands in; nothing here waits or wakes.
// A run is forgotten lazily once it is over, so it needs no deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"

namespace tandrel::sync {

struct DeleteLimit;

enum class DeletionSide { Local, Ship };

// A note whose deletion went through, with what bringing it back needs: its
// place and the digest of its text (kept in the version store).
struct GoneNote {
  std::uint64_t noteId = 0;
  std::string title;
  std::string localPath;  // relative to the sync directory
  std::string digest;
  DeletionSide side = DeletionSide::Local;
  bool operator==(const GoneNote&) const = default;
};

class DeletionWindow {
 public:
  // Long enough for a script's or a file manager's pauses, and for a person
  // clicking through a selection; shorter than the pause between deletions
  // made one by one with thought.
  static constexpr runtime::SteadyDuration kQuiet = std::chrono::seconds(10);

  explicit DeletionWindow(runtime::SteadyDuration quiet = kQuiet) : quiet_(quiet) {}

  // Whether deleting `more` notes of `flag` on `side` at `now`, with `notes`
  // recorded there now, passes `limit` together with the run's deletions.
  bool over(const DeleteLimit& limit, std::string_view flag, DeletionSide side, std::size_t more,
            std::size_t notes, runtime::SteadyTime now) const;
  // The deletions in the run of `flag` on `side` that is still going at `now`.
  std::size_t lately(std::string_view flag, DeletionSide side, runtime::SteadyTime now) const;
  // A deletion of `note` that went through at `now`.
  void went(const std::string& flag, GoneNote note, runtime::SteadyTime now);
  // Ends the run of `flag` on `side` and hands back what went in it, if it
  // is still going at `now` (a hold lists it; the user decides on it).
  std::vector<GoneNote> take(std::string_view flag, DeletionSide side, runtime::SteadyTime now);
  // Ends every run of `flag`: the user's word covers what went before.
  void forget(std::string_view flag);

 private:
  struct Run {
    runtime::SteadyTime last{};
    std::vector<GoneNote> notes;
  };
  using Key = std::pair<std::string, DeletionSide>;
  const Run* running(std::string_view flag, DeletionSide side, runtime::SteadyTime now) const;

  runtime::SteadyDuration quiet_;
  std::map<Key, Run> runs_;
};

}  // namespace tandrel::sync
