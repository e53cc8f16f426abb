/*
 * Tests waiting on two queues at once, first without and then with a deadline. The result says
 * which queue was picked and carries an optional value, which is empty if that queue has closed; a
 * null receiver leaves its side out. Ties are broken by a random generator the caller passes in.
 * The deadline tests mostly run on a manual clock, where a helper thread waits and the test moves
 * the time forward.
 */
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using Pick = Selected<int, std::string>;

TEST(Select, TakesWhicheverQueueHasSomethingAndReportsClosedOnes) {
  auto rng = make_select_rng();
  auto [itx, irx] = make_queue<int>(4);
  auto [stx, srx] = make_queue<std::string>(4);

  ASSERT_TRUE(stx.send("a"));
  auto got = select(&irx, &srx, {}, rng);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<Second<std::string>>(*got));
  EXPECT_EQ(std::get<Second<std::string>>(*got).value, "a");

  // The second queue is empty but still open, so the closed first queue is the only thing ready,
  // and its closing is reported as a pick.
  itx.close();
  got = select(&irx, &srx, {}, rng);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<First<int>>(*got));
  EXPECT_FALSE(std::get<First<int>>(*got).value) << "closed first queue";

  // With the closed queue left out, select waits on the other one alone.
  std::jthread late([stx = std::move(stx)]() mutable {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(stx.send("b"));
  });
  testing::StopAfter bound;
  // The types are written out because a null pointer gives the compiler nothing to deduce them
  // from.
  got = select<int, std::string>(nullptr, &srx, bound.token(), rng);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Second<std::string>>(*got).value, "b");
  // The thread owned the last string sender, which ends with it. After the join the next select
  // must therefore find the queue closed.
  late.join();
  got = select<int, std::string>(nullptr, &srx, {}, rng);
  ASSERT_TRUE(got);
  EXPECT_FALSE(std::get<Second<std::string>>(*got).value);

  // With both sides left out nothing could ever arrive, so the answer is Closed at once, not an
  // endless wait.
  EXPECT_EQ((select<int, std::string>(nullptr, nullptr, {}, rng).error()), QueueError::Closed);
}

TEST(Select, WakesForAValueOnEitherQueueAndHonoursStop) {
  auto rng = make_select_rng();
  auto [itx, irx] = make_queue<int>(1);
  auto [stx, srx] = make_queue<std::string>(1);
  std::jthread late([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(itx.send(5));
  });
  testing::StopAfter bound;
  auto got = select(&irx, &srx, bound.token(), rng);
  late.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<First<int>>(*got).value, 5);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // Both queues are empty and their senders are still alive, so only the stop request can end this
  // wait.
  auto stopped = select(&irx, &srx, stop.get_token(), rng);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), QueueError::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Select, BreaksTiesAtRandomSoNeitherQueueStarves) {
  // A fixed seed makes the picks repeat from run to run, so the bounds below cannot fail by chance
  // now and then.
  std::minstd_rand rng(12345);
  auto [itx, irx] = make_queue<int>(2);
  auto [stx, srx] = make_queue<std::string>(2);
  int firsts = 0;
  constexpr int kRounds = 2000;
  for (int n = 0; n < kRounds; ++n) {
    // Both queues hold exactly one value on every pass.
    (void)irx.try_receive();
    (void)srx.try_receive();
    ASSERT_TRUE(itx.send(n));
    ASSERT_TRUE(stx.send("s"));
    auto got = select(&irx, &srx, {}, rng);
    ASSERT_TRUE(got);
    if (std::holds_alternative<First<int>>(*got)) ++firsts;
  }
  // Of 2000 rounds, between 801 and 1199 must pick the first queue. A fair pick strays by about 22
  // from 1000, so the margin is wide, yet a fixed preference for one side fails.
  EXPECT_GT(firsts, kRounds * 4 / 10);
  EXPECT_LT(firsts, kRounds * 6 / 10);
}

// Two busy producers per queue, one consumer selecting until both queues
// close: every value arrives exactly once.
TEST(Select, DeliversEverythingFromBothQueuesUnderContention) {
  constexpr int kPerProducer = 3000;
  auto rng = make_select_rng();
  auto [itx, irx] = make_queue<int>(4);
  auto [stx, srx] = make_queue<std::string>(4);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([tx = itx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(i));
    });
    producers.emplace_back([tx = stx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
    });
  }
  // Each producer has its own copy of a sender. These two must go as well, or the queues never
  // close and the loop below waits until its limit.
  itx.close();
  stx.close();

  long int_sum = 0, string_sum = 0;
  int ints = 0, strings = 0;
  Receiver<int>* first = &irx;
  Receiver<std::string>* second = &srx;
  testing::StopAfter bound(std::chrono::seconds(60));
  while (first || second) {
    auto got = select(first, second, bound.token(), rng);
    ASSERT_TRUE(got);
    if (auto* f = std::get_if<First<int>>(&*got)) {
      if (!f->value) {
        // A closed queue stays ready for good. Left in, it would keep being picked with an empty
        // value; as null it drops out, and the loop ends when both are null.
        first = nullptr;
        continue;
      }
      int_sum += *f->value;
      ++ints;
    } else {
      auto& s = std::get<Second<std::string>>(*got);
      if (!s.value) {
        second = nullptr;
        continue;
      }
      string_sum += std::stol(*s.value);
      ++strings;
    }
  }
  // Each producer sends 0 to 2999, which adds up to 4,498,500, so two give 8,997,000 per queue.
  // Checking the count as well as the sum catches a lost value that a duplicate of another would
  // hide from the count.
  const long expected_sum = 2L * kPerProducer * (kPerProducer - 1) / 2;
  EXPECT_EQ(ints, 2 * kPerProducer);
  EXPECT_EQ(strings, 2 * kPerProducer);
  EXPECT_EQ(int_sum, expected_sum);
  EXPECT_EQ(string_sum, expected_sum);
}

// --- select_until ------------------------------------------------------------------

using PickUntil = SelectedUntil<int, std::string>;

// select_until on its own thread, stopped through `thread`; its outcome comes
// back through `outcome`.
struct WaitingSelect {
  Sender<std::expected<PickUntil, QueueError>> tx;
  Receiver<std::expected<PickUntil, QueueError>> outcome;
  // Declared last so that it is destroyed first: the jthread requests stop and joins while the
  // queue ends that its function uses still exist.
  std::jthread thread;

  WaitingSelect(Receiver<int>* first, Receiver<std::string>* second, SteadyTime deadline,
                Clock& clock) {
    auto [t, r] = make_queue<std::expected<PickUntil, QueueError>>(1);
    tx = std::move(t);
    outcome = std::move(r);
    // The thread starts only after tx is set, since it sends through this. The object must stay
    // where it is while the thread runs, and the receivers and the clock must outlive it.
    thread = std::jthread([=, this, &clock](std::stop_token stop) {
      std::minstd_rand rng(7);
      (void)tx.send(select_until(first, second, deadline, clock, stop, rng));
    });
  }
  bool returned() { return outcome.try_receive().error() != QueueError::Empty; }
};

TEST(SelectUntil, WaitingSelectTimesOutOnlyOnceTheClockPassesItsDeadline) {
  testing::ManualClock clock;
  auto [itx, irx] = make_queue<int>(1);
  auto [stx, srx] = make_queue<std::string>(1);
  WaitingSelect waiting(&irx, &srx, clock.now() + 5s, clock);
  // The helper must be waiting on the clock before time moves, or the test would not exercise
  // waking a waiter.
  ASSERT_TRUE(clock.await_waiters(1));

  clock.advance(4s);
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(waiting.returned()) << "the deadline is still a second away";

  // The clock now stands exactly at the deadline, 4 s and 1 s after the start, and reaching it
  // already counts as passed.
  clock.advance(1s);
  auto got = testing::receive_within(waiting.outcome);
  // There are two layers: the outer one says whether an outcome arrived in time, the inner one
  // whether select_until succeeded.
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(**got));
  // A finished wait must also remove itself from the clock's waiters.
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(SelectUntil, AValueOrACloseEndsTheWaitBeforeTheDeadline) {
  testing::ManualClock clock;
  auto [itx, irx] = make_queue<int>(1);
  auto [stx, srx] = make_queue<std::string>(1);
  {
    WaitingSelect waiting(&irx, &srx, clock.now() + 1h, clock);
    ASSERT_TRUE(clock.await_waiters(1));
    ASSERT_TRUE(stx.send("late"));
    auto got = testing::receive_within(waiting.outcome);
    ASSERT_TRUE(got && *got);
    ASSERT_TRUE(std::holds_alternative<Second<std::string>>(**got));
    EXPECT_EQ(std::get<Second<std::string>>(**got).value, "late");
  }
  {
    // Only the first queue is watched, so closing its one sender is what has to end the wait, an
    // hour before the deadline.
    WaitingSelect waiting(&irx, nullptr, clock.now() + 1h, clock);
    ASSERT_TRUE(clock.await_waiters(1));
    itx.close();
    auto got = testing::receive_within(waiting.outcome);
    ASSERT_TRUE(got && *got);
    ASSERT_TRUE(std::holds_alternative<First<int>>(**got));
    EXPECT_FALSE(std::get<First<int>>(**got).value) << "closed first queue";
  }
  std::minstd_rand rng(1);
  // The deadline is already reached here, yet Closed has to win over TimedOut when there is no
  // queue.
  EXPECT_EQ((select_until<int, std::string>(nullptr, nullptr, clock.now(), clock, {}, rng).error()),
            QueueError::Closed)
      << "nothing to wait for, even with a deadline";
}

TEST(SelectUntil, StopEndsTheWaitAndTheManualClockNeverTimesOutByItself) {
  testing::ManualClock clock;
  auto [itx, irx] = make_queue<int>(1);
  // The deadline is 1 ms away on the manual clock, and the test never advances it. The 50 ms of
  // real sleep below would be ample if real time counted.
  WaitingSelect waiting(&irx, nullptr, clock.now() + 1ms, clock);
  ASSERT_TRUE(clock.await_waiters(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.returned()) << "real time passing is not the clock's time";

  waiting.thread.request_stop();
  auto got = testing::receive_within(waiting.outcome);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), QueueError::Stopped);
  EXPECT_EQ(clock.waiters(), 0u);
}

// A passed deadline and a ready queue are both ready outcomes: either can be
// picked, so a flood of values cannot hold back a timer, nor an overdue timer
// the values.
TEST(SelectUntil, PassedDeadlineAndReadyValueAreAFairPick) {
  testing::ManualClock clock;
  std::minstd_rand rng(12345);
  auto [itx, irx] = make_queue<int>(1);
  auto [stx, srx] = make_queue<std::string>(1);

  // A deadline equal to the current time counts as passed, so no other thread is needed to end
  // this call.
  auto nothing_ready = select_until(&irx, &srx, clock.now(), clock, {}, rng);
  ASSERT_TRUE(nothing_ready);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(*nothing_ready)) << "at once, without waiting";

  int timeouts = 0;
  constexpr int kRounds = 2000;
  for (int n = 0; n < kRounds; ++n) {
    (void)irx.try_receive();
    ASSERT_TRUE(itx.send(n));
    // The string queue stays empty and open, so exactly two outcomes are ready: the value just
    // sent and the deadline one second in the past. Each should win about half of the 2000 rounds.
    auto got = select_until(&irx, &srx, clock.now() - 1s, clock, {}, rng);
    ASSERT_TRUE(got);
    if (std::holds_alternative<TimedOut>(*got)) ++timeouts;
  }
  EXPECT_GT(timeouts, kRounds * 4 / 10);
  EXPECT_LT(timeouts, kRounds * 6 / 10);
}

TEST(SelectUntil, RunsOnTheSystemClockToo) {
  std::minstd_rand rng(3);
  auto [itx, irx] = make_queue<int>(1);
  const auto start = std::chrono::steady_clock::now();
  // The deadline is built from a steady_clock reading, and that is also the time this clock is
  // measured by.
  auto got = select_until<int, std::string>(&irx, nullptr, start + 30ms, system_clock(), {}, rng);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(*got));
  // Only the lower bound is checked, as a loaded machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace tandrel::runtime
