/*
 * Drives FsWatcher through a scripted notifier instead of inotify: the factory keeps the handler
 * the watcher passes in, and the test calls it with raw events, overflows and errors, then reads
 * the resulting changes from a queue. Because those calls mostly run on the test's own thread,
 * their result can be checked as soon as they return. A copy of a handler can keep its queue open,
 * so tests that expect a closed queue first drop the copies they hold.
 */
#include "fs/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "fs_test_support.hpp"
#include "support/log_capture.hpp"

namespace tandrel::fs {
namespace {

using namespace std::chrono_literals;

// The scripted notifier ignores the root it is given, so it never looks for this directory.
const Path kRoot = "/home/u/Notes";

// A notifier whose notifications the test sends by hand, on the test's thread.
struct Scripted {
  // Belongs to the latest start that worked. The next one overwrites it, so a test that still
  // needs the earlier handler copies it first.
  RawHandler handler;
  // Makes the next factory call fail with this error. That call uses it up, so the start after it
  // can work again.
  std::optional<WatchError> fail_next;
  int made = 0;

  // The lambda holds a pointer to this object, which therefore has to outlive the watcher. The
  // tests declare the Scripted first, since locals are destroyed in reverse order.
  NotifierFactory factory() {
    return [this](const Path&, NotifierOptions,
                  RawHandler h) -> std::expected<std::unique_ptr<Notifier>, WatchError> {
      if (fail_next) {
        auto error = *fail_next;
        fail_next.reset();
        // Returning here destroys h without storing it: the previous handler stays in place, and
        // whatever the new one held is let go.
        return std::unexpected(error);
      }
      handler = std::move(h);
      ++made;
      // This notifier is not given the handler, so notifications come only from the test.
      return std::make_unique<Notifier>();
    };
  }
};

TEST(Watcher, SendsClassifiedChangesAndRescansForLostNotifications) {
  tandrel::testing::LogCapture logs("tandrel::fs::watcher");
  Scripted notifier;
  FsWatcher watcher(notifier.factory());
  auto [tx, rx] = runtime::make_queue<FsChange>(8);
  ASSERT_TRUE(watcher.start(kRoot, std::move(tx)));

  notifier.handler(RawEvent{RawKind::Modify,
                            RawDetail::RenameBoth,
                            {kRoot / ".goutputstream-X", kRoot / "Gone.md"},
                            false});
  EXPECT_EQ(rx.try_receive(), FsChange{Created{kRoot / "Gone.md"}});
  // The raw event is logged once for each of its paths, even though the two names together become
  // a single change.
  EXPECT_TRUE(
      logs.has("debug FS raw: Modify(RenameBoth) " + (kRoot / ".goutputstream-X").string()));
  EXPECT_TRUE(logs.has("debug FS raw: Modify(RenameBoth) " + (kRoot / "Gone.md").string()));

  notifier.handler(RawOverflow{});
  EXPECT_EQ(rx.try_receive(), FsChange{Rescan{}});

  // inotify reports ENOSPC when the user's limit on watches is reached. The rescan carries the
  // error along, and its text has to name max_user_watches, the setting that governs the limit.
  const WatchError limit{WatchError::Kind::WatchLimit, kRoot / "deep", ENOSPC};
  notifier.handler(limit);
  EXPECT_EQ(rx.try_receive(), FsChange{Rescan{limit}});
  EXPECT_TRUE(logs.has("error FS watcher error: " + limit.display()));
  EXPECT_NE(limit.display().find("max_user_watches"), std::string::npos);

  // Nothing for notifications that matter to no note.
  notifier.handler(RawEvent{RawKind::Create, RawDetail::None, {kRoot / "x.png"}, false});
  // Empty, not Closed: the image was ignored and the queue is still open.
  EXPECT_EQ(rx.try_receive().error(), runtime::QueueError::Empty);
}

TEST(Watcher, AClosedQueueIsLoggedAndWatchingGoesOn) {
  tandrel::testing::LogCapture logs("tandrel::fs::watcher");
  Scripted notifier;
  FsWatcher watcher(notifier.factory());
  auto [tx, rx] = runtime::make_queue<FsChange>(8);
  ASSERT_TRUE(watcher.start(kRoot, std::move(tx)));
  rx.close();

  // Sent twice, so that a count of 2 shows the first failed send did not end the handling of later
  // notifications.
  notifier.handler(RawOverflow{});
  notifier.handler(RawOverflow{});
  const std::string line = "error Failed to send FS change: " +
                           std::string(runtime::describe(runtime::QueueError::Closed));
  int count = 0;
  for (const auto& l : logs.lines()) count += l == line || l == line + "\n";
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(watcher.watching());
}

TEST(Watcher, ASecondStartReplacesTheFirstOnlyWhenItWorks) {
  Scripted notifier;
  FsWatcher watcher(notifier.factory());
  auto [tx1, rx1] = runtime::make_queue<FsChange>(8);
  ASSERT_TRUE(watcher.start(kRoot, std::move(tx1)));
  // The third start below overwrites notifier.handler, so this copy is what still reaches the
  // first queue.
  auto first_handler = notifier.handler;

  const WatchError refused{WatchError::Kind::Init, {}, EMFILE};
  notifier.fail_next = refused;
  auto [tx2, rx2] = runtime::make_queue<FsChange>(8);
  EXPECT_EQ(watcher.start(kRoot, std::move(tx2)), std::unexpected(refused));
  // The failed start's queue was let go; the first one still works.
  EXPECT_EQ(rx2.try_receive().error(), runtime::QueueError::Closed);
  first_handler(RawOverflow{});
  EXPECT_EQ(rx1.try_receive(), FsChange{Rescan{}});

  auto [tx3, rx3] = runtime::make_queue<FsChange>(8);
  ASSERT_TRUE(watcher.start(kRoot, std::move(tx3)));
  // By now the watcher has moved on to the third queue, and this copy is the last thing holding
  // the first one open. Without clearing it, rx1 would report Empty instead of Closed.
  first_handler = nullptr;
  EXPECT_EQ(rx1.try_receive().error(), runtime::QueueError::Closed);
  watcher.stop();
  notifier.handler = nullptr;  // a real notifier drops its handler when it stops
  EXPECT_FALSE(watcher.watching());
  EXPECT_EQ(rx3.try_receive().error(), runtime::QueueError::Closed);
}

TEST(Watcher, StoppingEndsASendWaitingOnAFullQueue) {
  Scripted notifier;
  FsWatcher watcher(notifier.factory());
  // With room for one change, the first overflow fills the queue and the second has to wait, as
  // nothing is received in this test.
  auto [tx, rx] = runtime::make_queue<FsChange>(1);
  ASSERT_TRUE(watcher.start(kRoot, std::move(tx)));
  notifier.handler(RawOverflow{});  // fills the queue
  auto handler = notifier.handler;
  auto blocked = std::async(std::launch::async, [&] { handler(RawOverflow{}); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Has to wake the waiting send. The future from std::async waits for its task when destroyed, so
  // a send that never ended would hang the test and not just fail the check below.
  watcher.stop();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tandrel::fs
