// The watcher on a real directory with real inotify. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fs/watcher.hpp"
#include "fs_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::fs {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text = "text\n") {
  std::ofstream(p, std::ios::app) << text;
}

// The path a change is about (the destination for renames).
Path subject(const FsChange& change) {
  return std::visit(
      [](const auto& c) -> Path {
        if constexpr (requires { c.to; }) {
          return c.to;
        } else if constexpr (requires { c.path; }) {
          return c.path;
        } else {
          return {};
        }
      },
      change);
}

class WatcherOnDisk : public ::testing::Test {
 protected:
  tandrel::testing::TempDir dir;
  tandrel::testing::TempDir outside;
  Path root = dir.path() / "Notes";
  FsWatcher watcher;
  runtime::Receiver<FsChange> rx;
  std::vector<FsChange> seen;

  void SetUp() override { stdfs::create_directories(root); }

  void start() {
    auto [tx, receiver] = runtime::make_queue<FsChange>(256);
    rx = std::move(receiver);
    ASSERT_TRUE(watcher.start(root, std::move(tx)));
  }

  // Takes changes until every path in `wanted` was the subject of one, or 10 s pass.
  bool saw_all(std::vector<Path> wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto missing = [&] {
      return std::ranges::count_if(wanted, [&](const Path& p) {
        return std::ranges::none_of(seen, [&](const FsChange& c) { return subject(c) == p; });
      });
    };
    while (missing() > 0 && std::chrono::steady_clock::now() < deadline) {
      if (auto got = rx.try_receive()) {
        seen.push_back(*got);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    return missing() == 0;
  }

  bool saw(const FsChange& change) const { return std::ranges::find(seen, change) != seen.end(); }
};

TEST_F(WatcherOnDisk, WatchesEveryDirectoryBelowTheRootButNotHiddenOnes) {
  stdfs::create_directories(root / "a" / "b");
  stdfs::create_directories(root / ".git" / "objects");
  start();
  write(root / ".git" / "objects" / "x.md");
  write(root / "a" / "b" / "n.md");
  ASSERT_TRUE(saw_all({root / "a" / "b" / "n.md"}));
  EXPECT_TRUE(std::ranges::none_of(seen, [&](const FsChange& c) {
    return subject(c).string().find(".git") != std::string::npos;
  }));
}

TEST_F(WatcherOnDisk, FilesWrittenIntoANewDirectoryBeforeItsWatchAreReported) {
  start();
  std::vector<Path> notes;
  for (int i = 0; i < 20; ++i) {
    const Path deep = root / ("n" + std::to_string(i)) / "a" / "b";
    stdfs::create_directories(deep);
    write(deep / "n.md");
    notes.push_back(deep / "n.md");
  }
  EXPECT_TRUE(saw_all(notes));
  EXPECT_TRUE(saw(DirCreated{root / "n0" / "a" / "b"}));
}

TEST_F(WatcherOnDisk, ADirectoryMovedInIsListedAndOneMovedOutIsForgotten) {
  stdfs::create_directories(root / "notes");
  write(root / "notes" / "Plan.md");
  stdfs::create_directories(outside.path() / "proj" / "sub");
  write(outside.path() / "proj" / "A.md");
  write(outside.path() / "proj" / "sub" / "deep.md");
  start();

  stdfs::rename(outside.path() / "proj", root / "proj");
  ASSERT_TRUE(saw_all({root / "proj" / "A.md", root / "proj" / "sub" / "deep.md"}));
  EXPECT_TRUE(saw(DirCreated{root / "proj"}));

  // Moved out: later writes there are outside the tree and must not be
  // reported under the old path. A write inside the tree marks the end.
  stdfs::rename(root / "notes", outside.path() / "notes");
  ASSERT_TRUE(saw_all({root / "notes"}));
  EXPECT_TRUE(saw(DirDeleted{root / "notes"}));
  write(outside.path() / "notes" / "Plan.md", "more\n");
  write(root / "marker.md");
  ASSERT_TRUE(saw_all({root / "marker.md"}));
  EXPECT_TRUE(std::ranges::none_of(
      seen, [&](const FsChange& c) { return subject(c) == root / "notes" / "Plan.md"; }));
}

// A directory below the root that is a link to one elsewhere is not
// watched through, nor anything below it; the link itself is an entry like
// any other.
TEST_F(WatcherOnDisk, NothingIsWatchedThroughALinkedDirectory) {
  stdfs::create_directories(outside.path() / "sub");
  stdfs::create_directories(root / "real");
  stdfs::create_directory_symlink(outside.path(), root / "linked");
  start();
  write(outside.path() / "x.md");
  write(outside.path() / "sub" / "y.md");
  write(root / "real" / "marker.md");
  ASSERT_TRUE(saw_all({root / "real" / "marker.md"}));
  EXPECT_TRUE(std::ranges::none_of(seen, [&](const FsChange& c) {
    return subject(c).string().starts_with((root / "linked" / "").string());
  }));
}

TEST_F(WatcherOnDisk, ARenamedDirectoryIsWatchedUnderItsNewName) {
  stdfs::create_directories(root / "notes");
  write(root / "notes" / "Plan.md");
  stdfs::create_directories(root / "notes" / ".staging");
  write(root / "notes" / ".staging" / "I.md");
  start();

  stdfs::rename(root / "notes", root / "Notes2");
  write(root / "Notes2" / "Plan.md", "more\n");
  ASSERT_TRUE(saw_all({root / "Notes2" / "Plan.md"}));
  EXPECT_TRUE(saw(DirRenamed{root / "notes", root / "Notes2"}));
  EXPECT_TRUE(saw(Modified{root / "Notes2" / "Plan.md"}));

  // A hidden directory was never watched: revealing it lists what it holds.
  stdfs::rename(root / "Notes2" / ".staging", root / "Notes2" / "Imported");
  ASSERT_TRUE(saw_all({root / "Notes2" / "Imported" / "I.md"}));
  EXPECT_TRUE(saw(DirCreated{root / "Notes2" / "Imported"}));
}

TEST_F(WatcherOnDisk, RenamesArriveAsOneChangeWithBothPaths) {
  write(root / "Plan.md");
  write(root / "draft.txt");
  start();
  stdfs::rename(root / "Plan.md", root / "Plan2.md");
  stdfs::rename(root / "draft.txt", root / "Draft.md");
  ASSERT_TRUE(saw_all({root / "Plan2.md", root / "Draft.md"}));
  EXPECT_TRUE(saw(Renamed{root / "Plan.md", root / "Plan2.md"}));
  EXPECT_TRUE(saw(Created{root / "Draft.md"}));
}

// The sync directory removed and made again (restored from a backup, a disk
// mounted again): what is written there afterwards is reported.
TEST_F(WatcherOnDisk, ARootThatComesBackIsWatchedAgain) {
  start();
  stdfs::rename(root, outside.path() / "gone");
  stdfs::create_directories(root / "Work");
  // A comparison of the whole tree is asked for once it is back.
  const auto compare = [](const FsChange& c) {
    return std::holds_alternative<Rescan>(c) && !std::get<Rescan>(c).error;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::ranges::none_of(seen, compare) && std::chrono::steady_clock::now() < deadline) {
    if (auto got = rx.try_receive()) {
      seen.push_back(*got);
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(std::ranges::any_of(seen, compare));
  write(root / "Work" / "Later.md");
  EXPECT_TRUE(saw_all({root / "Work" / "Later.md"}));
}

TEST_F(WatcherOnDisk, AFailedStartKeepsTheRunningWatcherAndStopIsPrompt) {
  start();
  auto [tx, other_rx] = runtime::make_queue<FsChange>(8);
  EXPECT_FALSE(watcher.start(root / "missing", std::move(tx)));
  write(root / "still.md");
  ASSERT_TRUE(saw_all({root / "still.md"}));

  auto stopped = std::async(std::launch::async, [&] { watcher.stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // The queue closes once the watcher let go of it.
  while (rx.try_receive()) {
  }
  EXPECT_EQ(rx.try_receive().error(), runtime::QueueError::Closed);
}

}  // namespace
}  // namespace tandrel::fs
