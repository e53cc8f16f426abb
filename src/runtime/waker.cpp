/*
 * Keeps a mutex-guarded flag that stays set until reset, so a wake that comes before the wait
 * still ends it.
 */
#include "runtime/waker.hpp"

namespace tandrel::runtime {

void Waker::reset() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Waker::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return cv_.wait(lock, stop, [this] { return woken_; });
}

WaitResult Waker::wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (cv_.wait_until(lock, stop, deadline, [this] { return woken_; })) return WaitResult::Woken;
  // Reached only while the flag is unset; when stop and deadline coincide, Stopped is reported.
  return stop.stop_requested() ? WaitResult::Stopped : WaitResult::TimedOut;
}

}  // namespace tandrel::runtime
