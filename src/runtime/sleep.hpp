// A sleep that ends early when stop is requested.
#pragma once

#include <chrono>
#include <stop_token>

namespace tandrel::runtime {

// Sleeps for `duration`. Returns true when the full time passed, false when
// stop was requested first (at once if it already was).
bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop);

}  // namespace tandrel::runtime
