// How long a local change that the ship refused or did not answer waits
// before it is tried again: doubling from `first` up to `cap`. Pure.
#pragma once

#include <algorithm>
#include <chrono>

namespace tandrel::sync {

struct Backoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds cap{60'000};

  // The wait after the `failures`-th failure in a row (1 for the first).
  std::chrono::milliseconds after(int failures) const {
    auto wait = first;
    for (int i = 1; i < failures && wait < cap; ++i) wait *= 2;
    return std::min(wait, cap);
  }
};

}  // namespace tandrel::sync
