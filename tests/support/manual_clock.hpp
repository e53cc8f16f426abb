// A clock that only moves when the test moves it. Waits through it end when
// their waker is woken, when `advance`/`set` carry the time past their
// deadline, or on stop; nothing ever times out on its own. Thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "runtime/clock.hpp"

namespace tandrel::testing {

class ManualClock final : public runtime::Clock {
 public:
  // Starts well after the steady epoch, so times before "now" stay representable.
  static constexpr runtime::SteadyTime kStart = runtime::SteadyTime{} + std::chrono::hours(1000);
  static constexpr std::uint64_t kStartWallSeconds = 1'700'000'000;

  runtime::SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::uint64_t wall_seconds() const override {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(wall_).count());
  }

  // Moves both clocks on by `d` and wakes every wait whose deadline has passed.
  void advance(runtime::SteadyDuration d) {
    if (d < runtime::SteadyDuration::zero()) {
      ADD_FAILURE() << "a steady clock never goes back";
      return;
    }
    std::lock_guard lock(mutex_);
    now_ += d;
    wall_ += d;
    wake_due_locked();
  }
  // Moves the steady time to `t` (the wall time moves along) and wakes every
  // wait whose deadline has passed.
  void set(runtime::SteadyTime t) { advance(t - now()); }
  // Sets the wall time alone, as when the system's clock is adjusted.
  void set_wall_seconds(std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    wall_ = std::chrono::seconds(seconds);
  }

  // A wait the clock ends also leaves the waker woken; callers reset their
  // waker before each check, so that costs at most one extra pass.
  runtime::WaitResult wait_until(runtime::Waker& waker, runtime::SteadyTime deadline,
                                 std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) return runtime::WaitResult::TimedOut;
      waiters_.push_back({&waker, deadline});
    }
    waiter_arrived_.notify_all();
    const bool woken = waker.wait(stop);

    std::lock_guard lock(mutex_);
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                                [&](const Waiter& w) { return w.waker == &waker; }));
    if (!woken) return runtime::WaitResult::Stopped;
    return now_ >= deadline ? runtime::WaitResult::TimedOut : runtime::WaitResult::Woken;
  }

  // Waits (in real time, at most `limit`) until `n` threads wait on this
  // clock, so a test advances time only once its waiters are parked.
  bool await_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return waiter_arrived_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
  }
  std::size_t waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    runtime::Waker* waker;
    runtime::SteadyTime deadline;
  };

  void wake_due_locked() {
    for (const Waiter& w : waiters_) {
      if (now_ >= w.deadline) w.waker->wake();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable waiter_arrived_;
  runtime::SteadyTime now_ = kStart;
  runtime::SteadyDuration wall_ = std::chrono::seconds(kStartWallSeconds);
  std::vector<Waiter> waiters_;
};

}  // namespace tandrel::testing
