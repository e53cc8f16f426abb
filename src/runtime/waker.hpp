// A one-shot wake-up signal that a waiter can hang on several queues at once
// (used by `select`). Queues call `wake()` on every change a waiter could be
// waiting for; the waiter re-checks its queues and `wait()`s again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tandrel::runtime {

enum class WaitResult {
  Woken,     // the waker was woken
  TimedOut,  // the deadline passed
  Stopped,   // stop was requested
};

class Waker {
 public:
  // Forgets any earlier wake-up. Call before checking the queues, so a change
  // that lands between the check and `wait()` is not lost.
  void reset();
  // Marks the waker woken and wakes a waiting thread.
  void wake();
  // Waits until woken (since the last reset) or stop is requested.
  // Returns false when stop was requested.
  bool wait(std::stop_token stop);
  // As wait, but gives up at `deadline`.
  WaitResult wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool woken_ = false;
};

}  // namespace tandrel::runtime
