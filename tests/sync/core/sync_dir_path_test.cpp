// The configured sync directory as a path: the home directory's spellings,
// and relative paths refused (they would land wherever the program started).
#include "sync/core/sync_dir_path.hpp"

#include <gtest/gtest.h>

namespace tandrel::sync {
namespace {

TEST(SyncDirPath, HomeIsExpandedAndRelativePathsAreRefused) {
  const std::filesystem::path home = "/home/me";
  const struct {
    const char* configured;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"~", "/home/me"},
      {"~/Notes", "/home/me/Notes"},
      {"~/Notes/", "/home/me/Notes/"},
      {"$HOME/Notes", "/home/me/Notes"},
      {"${HOME}/a/../Notes", "/home/me/Notes"},
      {"/srv/notes//x/..", "/srv/notes/"},
      {"Notes", nullptr},
      {"./Notes", nullptr},
      {"~other/Notes", nullptr},
      {"$HOMEDIR/Notes", nullptr},
  };
  for (const auto& c : cases) {
    const auto path = sync_dir_path(c.configured, home);
    if (c.path == nullptr) {
      ASSERT_FALSE(path) << c.configured;
      EXPECT_EQ(path.error(),
                std::string("sync_dir must be an absolute path or start with ~/ (it is `") +
                    c.configured + "`)");
    } else {
      ASSERT_TRUE(path) << c.configured << ": " << path.error();
      EXPECT_EQ(*path, std::filesystem::path(c.path)) << c.configured;
    }
  }
  EXPECT_FALSE(sync_dir_path("~/Notes", ""));
}

}  // namespace
}  // namespace tandrel::sync
