// The disk built for a sync directory: nothing below the root is reached
// through a symbolic link, nothing outside it at all, whichever way the
// kernel lets paths be resolved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "sync/disk/disk.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

void put(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::size_t entries_in(const stdfs::path& dir) {
  std::size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::end(it); ++it) ++n;
  return n;
}

class RootedDisk : public ::testing::TestWithParam<PosixDisk::Resolution> {
 protected:
  RootedDisk() : disk_(tmp_ / "Notes", GetParam()) {
    put(root() / "Work/Projects/plan.md", "plan");
    put(root() / "Work/Inbox/todo.md", "todo");
    put(outside() / "Projects/secret.md", "secret");
  }
  stdfs::path root() const { return tmp_ / "Notes"; }
  stdfs::path outside() const { return tmp_ / "outside"; }

  TempDir tmp_;
  PosixDisk disk_;
};

// Every operation through a link below the root fails with ELOOP and leaves
// the link's target untouched: a link at each depth, relative or absolute.
TEST_P(RootedDisk, refuses_every_operation_through_a_linked_directory) {
  struct Link {
    std::string at;  // below the root
    bool absolute;
  };
  for (const Link& link : {Link{"Work", false}, Link{"Work/Projects", true},
                           Link{"Work/Projects", false}, Link{"Work/Inbox/deep", true}}) {
    SCOPED_TRACE(link.at + (link.absolute ? " (absolute)" : " (relative)"));
    const stdfs::path at = root() / link.at;
    const stdfs::path saved = tmp_ / "saved";
    if (stdfs::exists(at)) stdfs::rename(at, saved);
    const stdfs::path target = outside() / "Projects";
    stdfs::create_directory_symlink(
        link.absolute ? target : stdfs::relative(target, at.parent_path()), at);
    const std::size_t before = entries_in(outside());

    const stdfs::path through = at / "secret.md";
    const std::function<bool()> ops[] = {
        [&] { return disk_.read(through).has_value(); },
        [&] { return disk_.status(through).has_value(); },
        [&] { return disk_.list(at).has_value(); },
        [&] { return disk_.write_new(at / "new.md", "x", true).has_value(); },
        [&] { return disk_.write_new_unflushed(at / "new.md", "x", false).has_value(); },
        [&] { return disk_.set_mode(through, 0600).has_value(); },
        [&] { return disk_.create_directories(at / "sub/deeper").has_value(); },
        [&] { return disk_.rename(through, root() / "stolen.md").has_value(); },
        [&] {
          return disk_.rename_no_replace(root() / "Work/Inbox/todo.md", at / "todo.md").has_value();
        },
        [&] { return disk_.exchange(through, root() / "Work/Inbox/todo.md").has_value(); },
        [&] { return disk_.remove_file(through).has_value(); },
        [&] { return disk_.remove_directory(at / "sub").has_value(); },
        [&] { return disk_.sync_directory(at).has_value(); },
        [&] { return disk_.sync_filesystem(at).has_value(); },
    };
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      EXPECT_FALSE(ops[i]()) << "operation " << i << " went through the link";
    }
    const auto err = disk_.read(through).error();
    EXPECT_TRUE(err.is_os(ELOOP)) << err.display();
    EXPECT_EQ(entries_in(outside()), before);
    EXPECT_EQ(
        stdfs::status(outside() / "Projects/secret.md").permissions() & stdfs::perms::group_read,
        stdfs::perms::group_read);
    // The link itself is seen as what it is, not as a directory.
    EXPECT_EQ(disk_.status(at)->kind, Entry::Kind::Other);

    stdfs::remove(at);
    if (stdfs::exists(saved)) stdfs::rename(saved, at);
  }
  // What is not below a link works as before.
  EXPECT_EQ(disk_.read(root() / "Work/Projects/plan.md"), "plan");
  EXPECT_TRUE(disk_.create_directories(root() / "Work/Projects/a/b"));
  EXPECT_TRUE(disk_.write_new(root() / "Work/Projects/a/b/n.md", "n", true));
  EXPECT_TRUE(disk_.rename(root() / "Work/Projects/a/b/n.md", root() / "Work/Inbox/n.md"));
  EXPECT_EQ(disk_.list(root() / "Work")->size(), 2u);
  EXPECT_TRUE(disk_.sync_directory(root()));
}

TEST_P(RootedDisk, paths_not_below_the_root_are_refused_and_dot_dots_stay_inside) {
  for (const stdfs::path& path :
       {outside() / "Projects/secret.md", root() / "../outside/Projects/secret.md",
        root() / "Work/../../outside/Projects/secret.md", stdfs::path("Work/Projects/plan.md"),
        tmp_ / "Notes2/x.md"}) {
    SCOPED_TRACE(path.string());
    const auto read = disk_.read(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "Not below the sync directory: " + path.string());
    EXPECT_FALSE(disk_.write_new(path, "x", false));
    EXPECT_FALSE(disk_.create_directories(path / "d"));
  }
  EXPECT_EQ(posix_disk().read(outside() / "Projects/secret.md"), "secret") << "untouched";
  EXPECT_EQ(disk_.read(root() / "Work/Inbox/../Projects/./plan.md"), "plan");
  EXPECT_EQ(disk_.list(root() / "Work/")->size(), 2u);
}

// A path past the system's limit is refused as too long, though a walk
// from the root could make it: nothing else could open it.
TEST_P(RootedDisk, refuses_a_path_past_the_limit_and_makes_nothing_there) {
  stdfs::path deep = root();
  while (deep.native().size() < PATH_MAX - 100) deep /= std::string(200, 'd');
  const stdfs::path file = deep / (std::string(150, 'n') + ".md");
  const auto made = disk_.create_directories(deep / std::string(150, 'f'));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is_os(ENAMETOOLONG)) << made.error().display();
  EXPECT_FALSE(stdfs::exists(root() / std::string(200, 'd'))) << "not even the part that fits";
  for (const auto& failed :
       {disk_.write_new(file, "x", true), disk_.write_new_unflushed(file, "x", true)}) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_os(ENAMETOOLONG)) << failed.error().display();
  }
  EXPECT_TRUE(disk_.read(file).error().is_os(ENAMETOOLONG));
  EXPECT_TRUE(disk_.status(file).error().is_os(ENAMETOOLONG));
}

// The sync directory's own path is followed: a home directory that is a link.
TEST_P(RootedDisk, follows_links_above_and_at_the_root) {
  const stdfs::path home = tmp_ / "home";
  stdfs::create_directory_symlink(tmp_.path(), home);
  PosixDisk via_link(home / "Notes", GetParam());
  EXPECT_EQ(via_link.read(home / "Notes/Work/Projects/plan.md"), "plan");
  EXPECT_EQ(via_link.status(home / "Notes")->kind, Entry::Kind::Directory);
  EXPECT_EQ(via_link.list(home / "Notes")->size(), 1u);
  EXPECT_TRUE(via_link.create_directories(home / "Notes/Personal/Diary"));
  EXPECT_TRUE(stdfs::is_directory(root() / "Personal/Diary"));
  EXPECT_FALSE(via_link.read(root() / "Work/Projects/plan.md"))
      << "another spelling is another path";

  PosixDisk fresh(tmp_ / "later/Notes", GetParam());
  EXPECT_TRUE(fresh.create_directories(tmp_ / "later/Notes/Work"));
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "later/Notes/Work"));
}

INSTANTIATE_TEST_SUITE_P(Resolutions, RootedDisk,
                         ::testing::Values(PosixDisk::Resolution::Best,
                                           PosixDisk::Resolution::Walk),
                         [](const auto& info) {
                           return info.param == PosixDisk::Resolution::Best ? "best" : "walk";
                         });

// A note past the cap is looked at, not read: a file over it fails as too
// large, one at it reads whole, other names are not notes, and a file that
// grows while it is read is read no further than the cap and one byte.
TEST(RootedDisk, ANoteOverTheCapIsNotRead) {
  TempDir dir;
  const auto root = dir.path();
  const std::size_t cap = std::size_t{1} << 20;
  const auto put = [&](const std::string& name, std::size_t size) {
    std::ofstream(root / name, std::ios::binary) << std::string(size, 'x');
  };
  put("Over.md", cap + 1);
  put("At.md", cap);
  put("state.json", cap + 1);
  PosixDisk capped(root, 1);
  const auto over = capped.read(root / "Over.md");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is_too_large());
  EXPECT_EQ(over.error().display(), (root / "Over.md").string() + " is larger than 1 MiB");
  EXPECT_EQ(capped.read(root / "At.md").value().size(), cap);
  EXPECT_EQ(capped.read(root / "state.json").value().size(), cap + 1);
  EXPECT_EQ(PosixDisk(root).read(root / "Over.md").value().size(), cap + 1);

  // A pipe looks empty to fstat and never ends: the read stops by itself.
  const auto pipe = root / "Growing.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    sigset_t quiet;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &quiet, nullptr);  // a closed reader is EPIPE, not a signal
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    const std::string chunk(65536, 'y');
    while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) written += chunk.size();
    if (fd >= 0) ::close(fd);
  });
  const auto growing = capped.read(pipe);
  writer.join();
  ASSERT_FALSE(growing);
  EXPECT_TRUE(growing.error().is_too_large());
}

}  // namespace
}  // namespace tandrel::sync
