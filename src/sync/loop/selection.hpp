// The notebooks a running sync keeps in step, shared by everything that
// acts on them: the push and the loop ask it before they touch a notebook,
// the catch-up before each notebook, the link whenever it subscribes. It
// changes while the sync runs (`tandrel select`, the page's picker); every
// change gets a new generation, so the link notices that its subscriptions
// are out of date and makes them anew.
//
// Safe from any thread; its lock is taken last (after the state's) and held
// only to copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/waker.hpp"

namespace tandrel::sync {

class Selection {
 public:
  struct Snapshot {
    std::vector<std::string> flags;  // in the order chosen
    std::uint64_t generation = 0;
  };

  explicit Selection(std::vector<std::string> flags = {});

  // Replaces the list; a new generation (and a wake-up) only when the set
  // of notebooks changed, so a reordering re-subscribes nothing. Returns
  // whether it changed.
  bool set(std::vector<std::string> flags);
  Snapshot snapshot() const;
  std::vector<std::string> flags() const;
  std::uint64_t generation() const;
  bool contains(std::string_view flag) const;
  // Woken by every change of the set.
  runtime::Waker& changed() { return changed_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> flags_;
  std::uint64_t generation_ = 0;
  runtime::Waker changed_;
};

// Whether a notebook is in `selection` as it stands when asked (the test
// keeps it alive); empty for none.
std::function<bool(std::string_view flag)> selected_in(std::shared_ptr<const Selection> selection);

}  // namespace tandrel::sync
