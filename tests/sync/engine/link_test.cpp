// The link's reconnect timing, on a manual clock: pauses that grow with
// jitter up to a cap, no try before its pause is over (but a first try at
// once when asked), an end on success, on a final refusal and on stop; and
// which refusals of a login are final.
#include "sync/engine/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectPause, GrowsFromAboutOneSecondToAboutAMinuteWithJitter) {
  const Backoff backoff{1000ms, 60'000ms};
  struct Case {
    int attempt;
    double unit;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {1, 0.0, 500ms},    {1, 0.999, 999ms},    {2, 0.0, 1000ms},    {3, 0.5, 3000ms},
      {7, 0.0, 30'000ms}, {7, 0.999, 59'970ms}, {50, 0.0, 30'000ms}, {50, 1.0, 60'000ms},
      {1, -3.0, 500ms},   {1, 7.0, 1000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_pause(backoff, c.attempt, c.unit), c.pause)
        << "attempt " << c.attempt << ", unit " << c.unit;
  }
}

// Only the code itself refused (a login answered 400) or a redirect ends
// the tries; a stale cookie's 401, a proxy's 502 or a dead network do not.
TEST(FinalRefusal, OnlyARefusedCodeOrARedirectIsFinal) {
  using urbit::UrbitError;
  struct Case {
    UrbitError error;
    bool final;
  };
  const Case cases[] = {
      {UrbitError::auth_failed("400 Bad Request", 400), true},
      {UrbitError::redirected("https://elsewhere"), true},
      {UrbitError::auth_failed("401 Unauthorized", 401), false},
      {UrbitError::auth_failed("403 Forbidden", 403), false},
      {UrbitError::auth_failed("502 Bad Gateway", 502), false},
      {UrbitError::transport("Couldn't connect to server"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(final_refusal(c.error), c.final) << c.error.display();
}

// Runs retry_with_backoff on its own thread with the outcomes given in turn.
class Retrying : public ::testing::Test {
 protected:
  void run(std::vector<Attempt> outcomes, bool first_at_once = false) {
    outcomes_ = std::move(outcomes);
    thread_ = std::jthread([this, first_at_once](std::stop_token stop) {
      std::mt19937_64 rng(7);
      result_ = retry_with_backoff(
          Backoff{1000ms, 4000ms}, clock_, stop, rng,
          [this](int n) {
            tries_.store(n);
            return outcomes_.at(static_cast<std::size_t>(n - 1));
          },
          first_at_once);
      done_ = true;
    });
  }
  // Try `n` comes once its pause is over, not before: the pause is at least
  // `low` and at most `high` after the wait for it began.
  void expect_try_between(int n, std::chrono::milliseconds low, std::chrono::milliseconds high) {
    // The wait begins after try n-1 is over (its own wait has ended then).
    ASSERT_TRUE(testing::eventually([&] { return tries_.load() == n - 1; }));
    ASSERT_TRUE(clock_.await_waiters(1)) << "no wait before try " << n;
    clock_.advance(low - 1ms);
    std::this_thread::sleep_for(20ms);  // a wrongly woken try would run now
    EXPECT_EQ(tries_.load(), n - 1) << "try " << n << " came before its pause";
    clock_.advance(high - low + 1ms);
    EXPECT_TRUE(testing::eventually([&] { return tries_.load() >= n; }))
        << "try " << n << " did not come after its pause";
  }

  testing::ManualClock clock_;
  std::vector<Attempt> outcomes_;
  std::atomic<int> tries_{0};
  std::atomic<bool> done_{false};
  bool result_ = false;
  std::jthread thread_;
};

TEST_F(Retrying, EachTryWaitsItsPauseAndSuccessEndsTheTries) {
  run({Attempt::Retry, Attempt::Retry, Attempt::Retry, Attempt::Done});
  expect_try_between(1, 500ms, 1000ms);
  expect_try_between(2, 1000ms, 2000ms);
  expect_try_between(3, 2000ms, 4000ms);
  expect_try_between(4, 2000ms, 4000ms);  // capped
  thread_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(tries_.load(), 4);
}

// After an ended session the first try comes at once; later ones wait as usual.
TEST_F(Retrying, AFirstTryAtOnceWaitsForNothing) {
  run({Attempt::Retry, Attempt::Done}, /*first_at_once=*/true);
  ASSERT_TRUE(testing::eventually([&] { return tries_.load() == 1; }));
  expect_try_between(2, 500ms, 1000ms);
  thread_.join();
  EXPECT_TRUE(result_);
}

TEST_F(Retrying, AFinalRefusalEndsTheTries) {
  run({Attempt::Retry, Attempt::GiveUp, Attempt::Done});
  expect_try_between(1, 500ms, 1000ms);
  expect_try_between(2, 1000ms, 2000ms);
  thread_.join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(tries_.load(), 2);
}

TEST_F(Retrying, StopEndsTheWaitWithoutATry) {
  run({Attempt::Done});
  ASSERT_TRUE(clock_.await_waiters(1));
  thread_.request_stop();
  thread_.join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(tries_.load(), 0);
}

}  // namespace
}  // namespace tandrel::sync
