/*
 * Tests sleeps that can be stopped and tasks that run a function on their own thread with a stop
 * token. Stopping is cooperative: abort makes the token fire, and the function ends because its
 * sleep or receive returns early. Tasks are ended here by abort and join, by destruction, by
 * assignment or by being detached.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "runtime/queue.hpp"
#include "runtime/sleep.hpp"
#include "support/bounded_wait.hpp"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Sleep, RunsItsFullTimeUnlessStopped) {
  auto start = Clock::now();
  EXPECT_TRUE(sleep_for(30ms, {}));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::stop_source already;
  already.request_stop();
  // With stop already requested the sleep must return false without using its 10 seconds.
  EXPECT_FALSE(sleep_for(10s, already.get_token()));

  std::atomic<bool> full = true;
  start = Clock::now();
  {
    Task sleeper([&](std::stop_token stop) { full = sleep_for(30s, stop); });
    std::this_thread::sleep_for(20ms);
  }  // the destructor aborts and joins
  EXPECT_FALSE(full);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Task, AbortWakesAWaitingReceiveAndFinishes) {
  auto [tx, rx] = make_queue<int>(1);
  std::atomic<int> outcome = -1;
  Task task([&, rx = std::move(rx)](std::stop_token stop) mutable {
    auto got = rx.receive(stop);
    // The outcome starts at -1, so a task that never got past receive cannot be mistaken for one
    // that returned.
    outcome = got ? 0 : static_cast<int>(got.error());
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(task.valid());
  EXPECT_FALSE(task.finished());
  const auto start = Clock::now();
  task.abort();
  task.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(outcome, static_cast<int>(QueueError::Stopped));
  EXPECT_TRUE(tx.is_closed()) << "the task's receiver went with it";
}

TEST(Task, AssigningOverARunningTaskStopsIt) {
  std::atomic<bool> first_stopped = false;
  Task task([&](std::stop_token stop) { first_stopped = !sleep_for(30s, stop); });
  task = Task([](std::stop_token) {});
  // Read without a join: the assignment itself must wait for the old function to end, which sets
  // this flag.
  EXPECT_TRUE(first_stopped);
  task.join();
  EXPECT_TRUE(task.finished());
}

TEST(Task, DetachedTaskRunsOnUnowned) {
  auto [tx, rx] = make_queue<int>(1);
  {
    // The sender is moved into the function, so the detached task refers to nothing in this scope,
    // which ends before it sends.
    Task task([tx = std::move(tx)](std::stop_token) mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.send(42);
    });
    task.detach();
    EXPECT_FALSE(task.valid());
  }
  EXPECT_EQ(testing::receive_within(rx).value(), 42);
}

}  // namespace
}  // namespace tandrel::runtime
