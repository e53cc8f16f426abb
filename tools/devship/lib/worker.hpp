// The agent's single worker. Agent work (a poke, a subscription, a scry, a
// host's change arriving) runs one piece at a time, in arrival order, and
// holds the worker for its cost under the ship's pace, so whatever comes
// behind it waits, as on a real ship.
#pragma once

#include <mutex>

#include "core.hpp"

namespace devship {

// One go of the worker. Construct it with core.m held; it waits (letting go
// of core.m) until every earlier turn has ended. The destructor hands the
// worker on, also for a turn that gave up while waiting.
class Turn {
 public:
  // Cut: a turn for an HTTP request, which a restart of the ship cuts off
  // like every request in flight. Kept: in-process work, ended only by stop.
  enum class Mode { Cut, Kept };

  Turn(Core& core, std::unique_lock<std::mutex>& lock, Mode mode);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // False once the ship stopped (or, for Cut, restarted): give up.
  bool ok() const;
  // Holds the worker for the cost of `actions` actions over `bytes` bytes
  // under the current pace, letting go of core.m meanwhile. False: as ok().
  bool charge(std::size_t actions, std::size_t bytes);

 private:
  bool interrupted() const;

  Core& core_;
  std::unique_lock<std::mutex>& lock_;
  Mode mode_;
  std::uint64_t ticket_;
  std::uint64_t restarts_;
  bool served_ = false;
  SteadyClock::time_point began_;
};

}  // namespace devship
