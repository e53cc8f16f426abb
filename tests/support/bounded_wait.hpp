// Bounds for waits in tests: a wait that would hang fails the test instead of
// holding the whole run until ctest's timeout.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <thread>

#include "runtime/queue.hpp"
#include "runtime/sleep.hpp"

namespace tandrel::testing {

// Long enough for a loaded machine, short against ctest's per-test timeout.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

// Polls `done` every 25 ms until it holds or `limit` passes; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// A stop token that fires by itself once `limit` has passed (in real time).
class StopAfter {
 public:
  explicit StopAfter(std::chrono::steady_clock::duration limit = kPatience)
      : timer_([this, limit](std::stop_token own) {
          if (runtime::sleep_for(limit, own)) source_.request_stop();
        }) {}
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;  // before the timer, which uses it
  std::jthread timer_;
};

// `rx.receive()` that gives up after `limit`, failing the test. Returns what
// receive returned (Stopped when it gave up), so callers still see Closed.
template <class T>
std::expected<T, runtime::QueueError> receive_within(
    runtime::Receiver<T>& rx, std::chrono::steady_clock::duration limit = kPatience) {
  StopAfter bound(limit);
  auto got = rx.receive(bound.token());
  if (!got && got.error() == runtime::QueueError::Stopped) {
    ADD_FAILURE() << "nothing arrived within "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() << " ms";
  }
  return got;
}

}  // namespace tandrel::testing
