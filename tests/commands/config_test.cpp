/*
 * Checks how the settings are saved to and loaded from a JSON file, each test working in a
 * temporary directory of its own. Saving reports no failure and loading answers any fault with the
 * defaults, so the tests judge by what is on disk afterwards: the exact bytes, the file mode, or a
 * file that must not exist. Most start from one shared sample.
 */
#include "commands/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::commands {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Differs from the defaults, so a load that silently fell back to them can't pass for a good one.
// The é must reach the file as it is, not as an escape.
AppConfig sample() {
  return AppConfig{"https://zod.example/",
                   "lidlut-tabwed",
                   "/home/me/Notes",
                   {"~zod/work", "~nec/café-notes"},
                   false};
}

TEST(Config, SaveWritesThePrettyFormAndLoadReadsItBack) {
  TempDir dir;
  const auto path = dir / "tandrel/config.json";  // parent does not exist yet
  save_config(sample(), path);
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"ship_url\": \"https://zod.example/\",\n"
            "  \"access_code\": \"lidlut-tabwed\",\n"
            "  \"sync_dir\": \"/home/me/Notes\",\n"
            "  \"selected_notebooks\": [\n"
            "    \"~zod/work\",\n"
            "    \"~nec/café-notes\"\n"
            "  ],\n"
            "  \"sync_on_launch\": false\n"
            "}");
  EXPECT_EQ(load_config(path), sample());

  AppConfig empty = sample();
  empty.selected_notebooks.clear();
  save_config(empty, path);
  // An empty list stays on one line instead of being opened and closed on two.
  EXPECT_NE(read_file(path).find("\"selected_notebooks\": [],\n"), std::string::npos);
  EXPECT_EQ(load_config(path), empty);
}

TEST(Config, FileIsOwnerOnlyAfterEverySave) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The file exists with wider rights beforehand, so setting the mode only on creation wouldn't be
  // enough.
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  save_config(sample(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, AnyFaultInTheFileGivesTheWholeDefault) {
  const std::string good = serialize_config(sample());
  // Several rows have just one bad field; even then the good ones, such as the "u" of ship_url,
  // must not survive into the result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing key",
       R"({"ship_url":"u","access_code":"c","sync_dir":"d","selected_notebooks":[]})"},
      {"duplicate key",
       R"({"ship_url":"u","ship_url":"v","access_code":"c","sync_dir":"d","selected_notebooks":[],"sync_on_launch":true})"},
      {"null string",
       R"({"ship_url":null,"access_code":"c","sync_dir":"d","selected_notebooks":[],"sync_on_launch":true})"},
      {"bool as string",
       R"({"ship_url":"u","access_code":"c","sync_dir":"d","selected_notebooks":[],"sync_on_launch":"true"})"},
      {"number in array",
       R"({"ship_url":"u","access_code":"c","sync_dir":"d","selected_notebooks":[1],"sync_on_launch":true})"},
      {"second object", good + " {}"},
      {"trailing text", good + "x"},
      {"empty", ""},
      {"not utf-8", "{\"ship_url\":\"\xff\"}"},
  };
  TempDir dir;
  const auto path = dir / "config.json";
  for (const auto& [name, text] : cases) {
    write_file(path, text);
    EXPECT_EQ(load_config(path), AppConfig::defaults()) << name;
  }
  // White space after the object is the one thing allowed there: the same text followed by "x" is
  // refused above.
  write_file(path, good + " \n\t\r");
  EXPECT_EQ(load_config(path), sample());
}

TEST(Config, UnknownKeysAreSkippedAndDroppedOnSave) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, R"({"theme":{"x":[1,2]},"ship_url":"u","access_code":"c","sync_dir":"d",)"
                   R"("selected_notebooks":["~zod/a"],"sync_on_launch":true})");
  const auto config = load_config(path);
  EXPECT_EQ(config, (AppConfig{"u", "c", "d", {"~zod/a"}, true}));
  save_config(config, path);
  EXPECT_EQ(read_file(path).find("theme"), std::string::npos);
}

TEST(Config, DefaultsAndLocation) {
  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const auto defaults = AppConfig::defaults();
  EXPECT_EQ(defaults, (AppConfig{"", "", (dir.path() / "Notes").string(), {}, true}));
#ifndef __APPLE__
  EXPECT_EQ(config_path(), dir.path() / ".config/tandrel/config.json");
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  // XDG_CONFIG_HOME stands in for the whole ~/.config part, not for the home directory.
  EXPECT_EQ(config_path(), dir.path() / "xdg/tandrel/config.json");
#endif
  // Loading a missing file creates nothing.
  EXPECT_EQ(load_config(), defaults);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Config, SaveIntoAnUnwritablePlaceReturnsQuietly) {
  // Root isn't bound by the permission bits, so the save would succeed and the check below would
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  save_config(sample(), dir / "sub/config.json");
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(Config, SaveOntoADirectoryReturnsQuietly) {
  TempDir dir;
  fs::create_directories(dir / "config.json");
  // Must neither throw nor replace the directory that occupies the file's place.
  save_config(sample(), dir / "config.json");
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
}

}  // namespace
}  // namespace tandrel::commands
