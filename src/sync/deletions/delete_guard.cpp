/*
 * Keeps one record per notebook in held_, from the first deletion held until release() hands the
 * record out. Both hold() and hold_from_ship() open a record or join the one already there, so
 * local removals and ship deletions of a notebook share one hold and one count. keep() and
 * park_edit() add to an existing record and do nothing without one, while add_went() relies on it
 * being there.
 */
#include "sync/deletions/delete_guard.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tandrel::sync {

bool DeleteLimit::exceeded_by(std::size_t deleting, std::size_t notes) const {
  // Tested before kFewest, so a small count still holds small runs: with a count of 1, deleting 2
  // notes is held although 2 is below kFewest.
  if (deleting > count) return true;
  // A hair of slack, so that a share the user wrote (0.3 of 10) is met by
  // the count it names.
  return deleting >= kFewest &&
         static_cast<double>(deleting) >= share * static_cast<double>(notes) - 1e-9;
}

void DeleteGuard::hold(const std::string& flag, std::size_t gone, std::size_t notes) {
  auto [it, fresh] = held_.try_emplace(
      flag, HeldDeletions{.flag = flag, .notes = gone, .of = notes, .changes = {}});
  // Removals that joined the hold since count too.
  const std::size_t total = gone + it->second.from_ship.size();
  // `gone` is a full tally, not an increment, so the larger number wins. With 5 notes held, 2 of
  // them from the ship, a `gone` of 4 makes 6 and raises the count; a `gone` of 3 makes 5 and
  // changes nothing.
  if (!fresh && total > it->second.notes) {
    it->second.notes = total;
    it->second.of = std::max(it->second.of, notes);
  }
}

void DeleteGuard::keep(const std::string& flag, const LocalChange& change) {
  const auto it = held_.find(flag);
  if (it == held_.end()) return;
  auto& changes = it->second.changes;
  std::erase_if(changes, [&](const LocalChange& c) { return c.path == change.path; });
  changes.push_back(change);
}

bool HeldDeletions::deleted_on_ship(std::uint64_t note_id) const {
  return std::ranges::any_of(from_ship, [&](const urbit::Event& e) {
    const auto* deleted = std::get_if<urbit::event::NoteDeleted>(&e);
    return deleted && deleted->noteId == note_id;
  });
}

bool DeleteGuard::park_edit(std::string_view flag, std::uint64_t note_id,
                            const LocalChange& change) {
  const auto it = held_.find(flag);
  if (it == held_.end() || !it->second.deleted_on_ship(note_id)) return false;
  auto& edits = it->second.edits;
  std::erase_if(edits, [&](const LocalChange& c) { return c.path == change.path; });
  edits.push_back(change);
  return true;
}

void DeleteGuard::hold_from_ship(const std::string& flag, std::vector<urbit::Event> deletions,
                                 std::size_t notes) {
  auto [it, fresh] = held_.try_emplace(flag, HeldDeletions{.flag = flag, .of = notes});
  HeldDeletions& held = it->second;
  // Adds on every call, unlike hold(), so a batch must be handed in only once. A fresh record
  // starts at 0 notes, which makes the sum right for it too.
  held.notes += deletions.size();
  held.of = std::max(held.of, notes);
  for (auto& e : deletions) held.from_ship.push_back(std::move(e));
}

void DeleteGuard::add_went(std::string_view flag, std::vector<GoneNote> went) {
  auto& list = held_.find(flag)->second.went;
  for (auto& note : went) list.push_back(std::move(note));
}

std::optional<HeldDeletions> DeleteGuard::release(std::string_view flag) {
  const auto it = held_.find(flag);
  if (it == held_.end()) return std::nullopt;
  // Moved out before the erase destroys the record; a reference from held_in() is invalid from
  // then on.
  HeldDeletions out = std::move(it->second);
  held_.erase(it);
  return out;
}

std::vector<HeldDeletions> DeleteGuard::held() const {
  std::vector<HeldDeletions> out;
  out.reserve(held_.size());
  for (const auto& [flag, h] : held_) out.push_back(h);
  return out;
}

std::string describe(const HeldDeletions& held) {
  return fmt::format("Holding {} deletion{} in {}", held.notes, held.notes == 1 ? "" : "s",
                     held.flag);
}

}  // namespace tandrel::sync
