/*
 * Sums deletions into runs, one per notebook and side, each kept with the time of its last
 * deletion. went() records what went through, and over() puts the run's size plus the deletions
 * asked for now to the limit. An ended run can stay in the map until a later call drops it, so
 * whatever reads a run checks its age first.
 */
#include "sync/deletions/deletion_window.hpp"

#include "sync/deletions/delete_guard.hpp"

namespace tandrel::sync {

const DeletionWindow::Run* DeletionWindow::running(std::string_view flag, DeletionSide side,
                                                   runtime::SteadyTime now) const {
  const auto it = runs_.find(Key{std::string(flag), side});
  if (it == runs_.end() || now - it->second.last >= quiet_) return nullptr;
  return &it->second;
}

std::size_t DeletionWindow::lately(std::string_view flag, DeletionSide side,
                                   runtime::SteadyTime now) const {
  const Run* run = running(flag, side, now);
  return run ? run->notes.size() : 0;
}

bool DeletionWindow::over(const DeleteLimit& limit, std::string_view flag, DeletionSide side,
                          std::size_t more, std::size_t notes, runtime::SteadyTime now) const {
  if (more == 0) return false;
  // If 4 notes went, 6 are still recorded and 1 more is asked for, the limit sees 5 of 10 and
  // holds by default; 1 of 6 alone would pass.
  const std::size_t before = lately(flag, side, now);
  // The notes gone in the run were the notebook's when it began.
  return limit.exceeded_by(before + more, notes + before);
}

void DeletionWindow::went(const std::string& flag, GoneNote note, runtime::SteadyTime now) {
  // Runs that are over are let go here, so memory follows the deleting.
  std::erase_if(runs_, [&](const auto& entry) { return now - entry.second.last >= quiet_; });
  // The erase above has to come first: otherwise an ended run would be found here and carried on
  // with its old notes.
  Run& run = runs_[Key{flag, note.side}];
  run.last = now;
  run.notes.push_back(std::move(note));
}

std::vector<GoneNote> DeletionWindow::take(std::string_view flag, DeletionSide side,
                                           runtime::SteadyTime now) {
  const auto it = runs_.find(Key{std::string(flag), side});
  if (it == runs_.end()) return {};
  std::vector<GoneNote> out;
  // An ended run is erased as well, but its notes are not handed back.
  if (now - it->second.last < quiet_) out = std::move(it->second.notes);
  runs_.erase(it);
  return out;
}

void DeletionWindow::forget(std::string_view flag) {
  std::erase_if(runs_, [&](const auto& entry) { return entry.first.first == flag; });
}

}  // namespace tandrel::sync
