/*
 * Keeps the flags and their generation under one mutex; readers get copies that later changes
 * cannot touch.
 */
#include "sync/loop/selection.hpp"

#include <algorithm>
#include <set>

namespace tandrel::sync {

Selection::Selection(std::vector<std::string> flags) : flags_(std::move(flags)) {}

bool Selection::set(std::vector<std::string> flags) {
  {
    std::lock_guard lock(mutex_);
    // Compared as sets, {a, b} and {b, a, a} are equal.
    const bool same = std::set<std::string>(flags.begin(), flags.end()) ==
                      std::set<std::string>(flags_.begin(), flags_.end());
    // Stored even when the sets are equal, so a new order still shows.
    flags_ = std::move(flags);
    if (same) return false;
    ++generation_;
  }
  // Woken after unlocking, so a woken reader need not wait for the mutex.
  changed_.wake();
  return true;
}

Selection::Snapshot Selection::snapshot() const {
  std::lock_guard lock(mutex_);
  return {flags_, generation_};
}

std::vector<std::string> Selection::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

std::uint64_t Selection::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Selection::contains(std::string_view flag) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(flags_, flag) != flags_.end();
}

std::function<bool(std::string_view flag)> selected_in(std::shared_ptr<const Selection> selection) {
  // Calling an empty function throws, so a caller must test it first.
  if (!selection) return {};
  return [selection = std::move(selection)](std::string_view flag) {
    return selection->contains(flag);
  };
}

}  // namespace tandrel::sync
