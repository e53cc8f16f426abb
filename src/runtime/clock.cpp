/*
 * Builds the plain sleep on the virtual timed wait, so a single override decides how both pass
 * time; the real clock reads the system and leaves waiting to the waker.
 */
#include "runtime/clock.hpp"

namespace tandrel::runtime {

bool Clock::sleep_until(SteadyTime deadline, std::stop_token stop) {
  // Nothing else can reach this waker, so only the deadline or a stop ends the wait.
  Waker never_woken;
  return wait_until(never_woken, deadline, std::move(stop)) != WaitResult::Stopped;
}

SteadyTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::uint64_t SystemClock::wall_seconds() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

WaitResult SystemClock::wait_until(Waker& waker, SteadyTime deadline, std::stop_token stop) {
  return waker.wait_until(deadline, std::move(stop));
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tandrel::runtime
