/*
 * Tests the bounded queue between threads: order, waiting while full or empty, closing from either
 * end, and stopping a wait. Copies of a Sender keep the queue open, and it reports Closed to the
 * receiver once the last one is gone and the queued values are taken. Helper threads sleep briefly
 * before they act, so that the main thread is normally already waiting by then.
 */
#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Queue, DeliversInOrderAndSendWaitsWhileFull) {
  auto [tx, rx] = make_queue<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));

  std::atomic<bool> third_sent = false;
  // The thread gets its own copy of the sender, while third_sent is shared by reference and
  // therefore atomic.
  std::jthread sender([&, tx = tx]() mutable {
    ASSERT_TRUE(tx.send(3));
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent) << "send must wait while the queue is full";

  // Taking 1 frees one of the two places, which lets the waiting send of 3 finish. Without this
  // the join below would hang.
  EXPECT_EQ(testing::receive_within(rx).value(), 1);
  sender.join();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(testing::receive_within(rx).value(), 2);
  EXPECT_EQ(testing::receive_within(rx).value(), 3);
  EXPECT_EQ(rx.try_receive().error(), QueueError::Empty);
}

TEST(Queue, ClosesWhenTheLastSenderGoesAfterDrainingWhatIsQueued) {
  auto [tx, rx] = make_queue<int>(4);
  // The copy counts as a sender of its own, so closing tx below does not close the queue.
  Sender<int> second = tx;
  ASSERT_TRUE(tx.send(7));
  tx.close();
  EXPECT_EQ(testing::receive_within(rx).value(), 7);
  EXPECT_EQ(rx.try_receive().error(), QueueError::Empty) << "one sender is still there";

  ASSERT_TRUE(second.send(8));
  { Sender<int> gone = std::move(second); }
  EXPECT_EQ(testing::receive_within(rx).value(), 8);
  // The last sender was destroyed with 8 still queued. That value came out first, and only now
  // does the receiver see Closed instead of Empty.
  EXPECT_EQ(testing::receive_within(rx).error(), QueueError::Closed);
  EXPECT_EQ(rx.try_receive().error(), QueueError::Closed);
}

TEST(Queue, WaitingReceiveWakesWhenTheQueueCloses) {
  auto [tx, rx] = make_queue<int>(1);
  std::jthread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.close();
  });
  EXPECT_EQ(testing::receive_within(rx).error(), QueueError::Closed);
}

TEST(Queue, SendFailsOnceTheReceiverIsGoneEvenWhileWaitingForRoom) {
  auto [tx, rx] = make_queue<int>(1);
  // This fills the single place, so the next send has to wait until the receiver goes.
  ASSERT_TRUE(tx.send(1));
  std::jthread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    rx.close();
  });
  EXPECT_EQ(tx.send(2).error(), QueueError::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(3).error(), QueueError::Closed);
}

TEST(Queue, WaitsEndWithStoppedWhenStopIsRequested) {
  auto [tx, rx] = make_queue<int>(1);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive(stop.get_token()).error(), QueueError::Stopped);
  // Only calls given the stopped token are affected. This send has no token and still fills the
  // queue.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(tx.send(2, stop.get_token()).error(), QueueError::Stopped)
      << "full queue, stop already requested";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(testing::receive_within(rx).value(), 1) << "a stopped send queues nothing";
  EXPECT_EQ(rx.try_receive().error(), QueueError::Empty);
}

TEST(Queue, DetachedEndsReportClosed) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_EQ(tx.send(1).error(), QueueError::Closed);
  // A default-made receiver has no queue, so it must answer Closed at once instead of waiting out
  // the limit.
  EXPECT_EQ(testing::receive_within(rx).error(), QueueError::Closed);
}

// Many senders against a tiny queue: nothing lost, nothing duplicated, each
// sender's values arrive in the order sent.
TEST(Queue, ManySendersOneReceiverUnderContention) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  auto [tx, rx] = make_queue<std::pair<int, int>>(3);
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send({s, i}));
    });
  }
  // The threads hold their own copies. If this one stayed open, the queue would never close and
  // the loop below would end only by its time limit.
  tx.close();

  std::vector<int> next(kSenders, 0);
  int total = 0;
  testing::StopAfter bound(std::chrono::seconds(60));
  for (;;) {
    auto got = rx.receive(bound.token());
    if (!got) {
      // Running out of the 60 seconds would show up here as Stopped and fail the test.
      EXPECT_EQ(got.error(), QueueError::Closed);
      break;
    }
    auto [s, i] = *got;
    EXPECT_EQ(i, next[s]) << "sender " << s;
    // Counting on from the value received, not from the one expected, makes one gap report one
    // failure instead of failing for every later value.
    next[s] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kSenders * kPerSender);
}

}  // namespace
}  // namespace tandrel::runtime
