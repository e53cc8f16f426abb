// Local changes that wait for another try, and which bad files are news.
#include "sync/outbound/push_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Times count from the clock's epoch and are handed to the queue, so no test here sleeps or reads
// a clock.
runtime::SteadyTime at(std::chrono::milliseconds ms) { return runtime::SteadyTime{} + ms; }

PushQueue::Retry retry(const stdfs::path& path, std::chrono::milliseconds due,
                       std::string why = "the ship did not answer") {
  return {.change = LocalChange::at(path), .failures = 1, .due = at(due), .why = std::move(why)};
}

// Keeps the order of the retries, so comparing the result also checks the order they came out in.
std::vector<std::string> paths(const std::vector<PushQueue::Retry>& retries) {
  std::vector<std::string> out;
  for (const auto& r : retries) out.push_back(r.change.path.string());
  return out;
}

TEST(PushQueue, ChangesComeOutWhenDueAndTheLatestOfAPathWins) {
  PushQueue queue;
  queue.wait(retry("/s/Work/B.md", 2000ms));
  queue.wait(retry("/s/Work/A.md", 1000ms));
  queue.wait(retry("/s/Work/B.md", 500ms, "refused"));  // replaces the older try
  // Two, not three: the second try for B.md took the place of the first, with its due time (500 ms
  // instead of 2000 ms) and its reason.
  EXPECT_EQ(queue.size(), 2u);
  ASSERT_NE(queue.first(), nullptr);
  EXPECT_EQ(queue.first()->why, "refused");

  EXPECT_TRUE(queue.take_due(at(499ms)).empty());
  // A change due at exactly the given time is taken. A.md comes before B.md although B.md was due
  // 500 ms earlier, so the result is not in order of due time.
  EXPECT_EQ(paths(queue.take_due(at(1000ms))),
            (std::vector<std::string>{"/s/Work/A.md", "/s/Work/B.md"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.first(), nullptr);
}

TEST(PushQueue, WhatAChangeConcernsAndWhatHastensIt) {
  PushQueue queue;
  queue.wait(retry("/s/Work/Projects", 5000ms));
  queue.wait(
      {.change = LocalChange::renamed("/s/Work/Old.md", "/s/Work/New.md"), .due = at(5000ms)});
  // "/s" lies above every path asked about below, so the last check would fail if a rescan counted
  // as a directory that waits.
  queue.wait({.change = LocalChange::rescan_of("/s"), .due = at(5000ms)});

  EXPECT_TRUE(queue.concerns("/s/Work/Projects/Plan.md"));  // below a directory that waits
  EXPECT_TRUE(queue.concerns("/s/Work/Old.md"));            // where a move came from
  EXPECT_TRUE(queue.concerns("/s/Work/New.md"));
  EXPECT_FALSE(queue.concerns("/s/Work/ProjectsOld.md"));  // a name that merely starts alike
  EXPECT_FALSE(queue.concerns("/s/Other/Plan.md")) << "a full comparison concerns no one path";

  // Only the matching change moves, from 5000 ms to 100 ms. The rename and the rescan stay behind
  // until all_due brings both forward.
  queue.hasten([](const stdfs::path& p) { return p == "/s/Work/Projects"; }, at(100ms));
  EXPECT_EQ(paths(queue.take_due(at(100ms))), std::vector<std::string>{"/s/Work/Projects"});
  queue.all_due(at(200ms));
  EXPECT_EQ(queue.take_due(at(200ms)).size(), 2u);
}

TEST(PushQueue, ABadFileIsNewsOnceUntilItChangesOrWasSent) {
  PushQueue queue;
  const step::BadFile bad{.rel = "Work/Bin.md", .digest = "d1", .problem = IoError::other("x")};
  EXPECT_TRUE(queue.news(bad));
  EXPECT_FALSE(queue.news(bad));
  EXPECT_TRUE(queue.news({.rel = "Work/Bin.md", .digest = "d2", .problem = IoError::other("x")}));
  // Sending the file forgets what was told about it: digest "d2" was news just before, and is news
  // again after this.
  queue.sent("Work/Bin.md");
  EXPECT_TRUE(queue.news({.rel = "Work/Bin.md", .digest = "d2", .problem = IoError::other("x")}));
  // Without a digest (the file could not be read) every report is news.
  EXPECT_TRUE(queue.news({.rel = "Work/Gone.md", .problem = IoError::other("x")}));
  EXPECT_TRUE(queue.news({.rel = "Work/Gone.md", .problem = IoError::other("x")}));
}

}  // namespace
}  // namespace tandrel::sync
