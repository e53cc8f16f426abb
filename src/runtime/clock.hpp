// The clock seam: every timer of the engine (settle windows, held deletes,
// back-off, rescans) reads time and waits through a Clock, so tests drive
// time by hand instead of sleeping. Pure logic takes `now` as a parameter;
// only loops hold a Clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "runtime/waker.hpp"

namespace tandrel::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for windows and deadlines.
  virtual SteadyTime now() const = 0;
  // Whole seconds since the Unix epoch, for times kept in files.
  virtual std::uint64_t wall_seconds() const = 0;

  // Waits until `waker` is woken (since its last reset), `deadline` passes or
  // stop is requested, whichever comes first. A deadline already passed
  // returns TimedOut at once unless the waker was already woken.
  virtual WaitResult wait_until(Waker& waker, SteadyTime deadline, std::stop_token stop) = 0;

  // Sleeps until `deadline`; false when stop was requested first.
  bool sleep_until(SteadyTime deadline, std::stop_token stop);
};

// The real clocks. Stateless; one instance serves the whole process.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override;
  std::uint64_t wall_seconds() const override;
  WaitResult wait_until(Waker& waker, SteadyTime deadline, std::stop_token stop) override;
};

// The process's system clock.
Clock& system_clock();

}  // namespace tandrel::runtime
