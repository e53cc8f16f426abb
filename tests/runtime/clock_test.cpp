/*
 * Tests the system clock in real time and the manual clock in time that the test moves itself. The
 * real waits are short and their upper bounds wide, so a slow machine has room. The manual test
 * first waits until its sleepers are registered, then moves the clock and looks at who returned.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/manual_clock.hpp"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(SystemClock, WaitEndsAtTheDeadlineOrWhenWokenOrStopped) {
  Clock& clock = system_clock();
  Waker waker;

  auto start = Steady::now();
  EXPECT_EQ(clock.wait_until(waker, start + 30ms, {}), WaitResult::TimedOut);
  EXPECT_GE(Steady::now() - start, 30ms);
  EXPECT_EQ(clock.wait_until(waker, start, {}), WaitResult::TimedOut) << "passed deadline";

  waker.wake();
  EXPECT_EQ(clock.wait_until(waker, start, {}), WaitResult::Woken)
      << "a wake-up before the wait counts, even past the deadline";
  // Clears the wake-up, so that the next wait can only be ended by the thread below.
  waker.reset();

  start = Steady::now();
  std::jthread waking([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  EXPECT_EQ(clock.wait_until(waker, start + 30s, {}), WaitResult::Woken);
  // The deadline is 30 seconds away, so returning within 10 shows that the wake-up ended the wait.
  EXPECT_LT(Steady::now() - start, 10s);
  waker.reset();

  std::stop_source stop;
  std::jthread stopping([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(clock.wait_until(waker, start + 30s, stop.get_token()), WaitResult::Stopped);
  // Stop has already been requested, so this must return false early; the 10 second bound below
  // covers both calls.
  EXPECT_FALSE(clock.sleep_until(start + 30s, stop.get_token()));
  EXPECT_LT(Steady::now() - start, 10s);
}

TEST(SystemClock, WallSecondsAreUnixTime) {
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The two clocks are read one after the other, so a second may tick over in between; the
  // tolerance absorbs that.
  EXPECT_NEAR(static_cast<double>(system_clock().wall_seconds()), static_cast<double>(expected),
              2.0);
}

// Two sleepers with different deadlines: each wakes exactly when the clock
// is moved past its own deadline.
TEST(ManualClock, AdvanceWakesOnlyTheWaitsItCarriesPastTheirDeadline) {
  testing::ManualClock clock;
  const auto start = clock.now();
  // Atomic because the sleepers write while the test thread reads; -1 means not yet returned.
  std::atomic<int> woke_at = -1;  // seconds of manual time when each sleeper returned
  std::atomic<int> late_woke_at = -1;
  auto seconds_since_start = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
  };
  std::jthread early([&] {
    EXPECT_TRUE(clock.sleep_until(start + 1s, {}));
    woke_at = seconds_since_start();
  });
  std::jthread late([&] {
    EXPECT_TRUE(clock.sleep_until(start + 3s, {}));
    late_woke_at = seconds_since_start();
  });
  // Without this the clock could move before a thread sleeps, and no wake-up would be tested.
  ASSERT_TRUE(clock.await_waiters(2));

  // Moves to 2 s, past the 1 s deadline but short of 3 s. The early sleeper reads 2, not 1,
  // because the clock jumps.
  clock.advance(2s);
  early.join();
  EXPECT_EQ(woke_at, 2);
  // Real time, to let a wrongly woken sleeper store its value before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late_woke_at, -1);
  EXPECT_EQ(clock.waiters(), 1u);

  // Lands exactly on the deadline, which must be enough to wake the sleeper.
  clock.set(start + 3s);
  late.join();
  EXPECT_EQ(late_woke_at, 3);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, WallTimeFollowsAdvanceAndCanBeSetAlone) {
  testing::ManualClock clock;
  const auto wall = clock.wall_seconds();
  clock.advance(1500ms);
  // 1.5 s shows as one whole second; the half left over completes the second one after the next
  // 500 ms.
  EXPECT_EQ(clock.wall_seconds(), wall + 1);
  clock.advance(500ms);
  EXPECT_EQ(clock.wall_seconds(), wall + 2) << "fractions add up";

  const auto steady = clock.now();
  clock.set_wall_seconds(42);
  EXPECT_EQ(clock.wall_seconds(), 42u);
  EXPECT_EQ(clock.now(), steady) << "a wall clock jump leaves steady time alone";
}

}  // namespace
}  // namespace tandrel::runtime
