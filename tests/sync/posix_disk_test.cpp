// Placing a new file whole: the real disk's way (a nameless file linked into
// place) and the default (a hidden file renamed into place) must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/faulty_disk.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/disk.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PlaceNew, AppearsWholeOnceAndNeverReplaces) {
  testing::FaultyDisk by_default;  // overrides nothing of it: the default way
  for (Disk* disk : {&posix_disk(), static_cast<Disk*>(&by_default)}) {
    TempDir dir;
    const stdfs::path note = dir.path() / "Plan.md";
    const stdfs::path temp = dir.path() / ".tandrel-tmp-1";
    const std::string text(100000, 'x');

    ASSERT_TRUE(disk->place_new_unflushed(note, text, temp));
    EXPECT_EQ(read_file(note), text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Plan.md"});

    // Something already there stays as it was, and nothing is left beside it.
    write_file(note, "mine");
    auto again = disk->place_new_unflushed(note, "theirs", temp);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_exists()) << again.error().display();
    EXPECT_EQ(read_file(note), "mine");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Plan.md"});

    // A directory that is not there: an error, nothing made.
    const stdfs::path gone = dir.path() / "Gone" / "Plan.md";
    auto nowhere = disk->place_new_unflushed(gone, "text", dir.path() / "Gone" / ".t");
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().is_not_found()) << nowhere.error().display();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Plan.md"});
  }
}

}  // namespace
}  // namespace tandrel::sync
