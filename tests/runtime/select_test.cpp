#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  got = select<int, std::string>(nullptr, &srx, {}, rng);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Second<std::string>>(*got).value, "b");
  late.join();
  got = select<int, std::string>(nullptr, &srx, {}, rng);
  ASSERT_TRUE(got);
  EXPECT_FALSE(std::get<Second<std::string>>(*got).value);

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
  auto got = select(&irx, &srx, {}, rng);
  late.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<First<int>>(*got).value, 5);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = select(&irx, &srx, stop.get_token(), rng);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), QueueError::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Select, BreaksTiesAtRandomSoNeitherQueueStarves) {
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
  itx.close();
  stx.close();

  long int_sum = 0, string_sum = 0;
  int ints = 0, strings = 0;
  Receiver<int>* first = &irx;
  Receiver<std::string>* second = &srx;
  while (first || second) {
    auto got = select(first, second, {}, rng);
    ASSERT_TRUE(got);
    if (auto* f = std::get_if<First<int>>(&*got)) {
      if (!f->value) {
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
  const long expected_sum = 2L * kPerProducer * (kPerProducer - 1) / 2;
  EXPECT_EQ(ints, 2 * kPerProducer);
  EXPECT_EQ(strings, 2 * kPerProducer);
  EXPECT_EQ(int_sum, expected_sum);
  EXPECT_EQ(string_sum, expected_sum);
}

}  // namespace
}  // namespace tandrel::runtime
