/*
 * Checks that settings survive being saved as JSON and loaded again, that a bad file is told apart
 * from a good one, and that the file stays private to its owner. The functions come in pairs:
 * save_config and load_config give the caller no error, and loading falls back to the defaults,
 * while the checked ones return an error whose display() names the file. Most tests save or write
 * a file in a fresh temporary directory, load it and compare whole AppConfig values. sample() is
 * the common reference, and serialize_config gives its text where a test writes or spoils the file
 * by hand.
 */
#include "settings/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::settings {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The values are given by position, in the order the keys have in the saved file. sync_on_launch
// is false where the default is true, so a load that fell back to the defaults cannot pass for a
// good one. The limit and the size caps keep their defaults and are therefore not written.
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
  // The text is compared to the byte: two spaces of indent, no newline at the end, and é written
  // as UTF-8 rather than as an escape.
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
  // An empty list stays on one line as [] and is not opened over several lines.
  EXPECT_NE(read_file(path).find("\"selected_notebooks\": [],\n"), std::string::npos);
  EXPECT_EQ(load_config(path), empty);
}

TEST(Config, FileIsOwnerOnlyAfterEverySave) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The file exists with mode 0644 before the save, so the save has to narrow an old file and not
  // just create new ones privately.
  write_file(path, "{}");
  ::chmod(path.c_str(), 0644);
  save_config(sample(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, AnyFaultInTheFileGivesTheWholeDefault) {
  const std::string good = serialize_config(sample());
  // Nearly every case would load if its one fault were mended. The duplicate key is refused
  // although both values are strings, and mass_delete_limit may be absent but, once present, needs
  // notes and a share no greater than one.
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
      {"deletion limit share above one",
       R"({"ship_url":"u","access_code":"c","sync_dir":"d","selected_notebooks":[],"sync_on_launch":true,"mass_delete_limit":{"notes":10,"share":2}})"},
      {"deletion limit without notes",
       R"({"ship_url":"u","access_code":"c","sync_dir":"d","selected_notebooks":[],"sync_on_launch":true,"mass_delete_limit":{"share":0.5}})"},
  };
  TempDir dir;
  const auto path = dir / "config.json";
  for (const auto& [name, text] : cases) {
    write_file(path, text);
    // The readable fields are not kept: a file with ship_url "u" and one wrong value still gives
    // the default address.
    EXPECT_EQ(load_config(path), AppConfig::defaults()) << name;
  }
  // JSON allows blanks after the value, so these four characters are no fault, unlike the "x"
  // above.
  write_file(path, good + " \n\t\r");
  EXPECT_EQ(load_config(path), sample());
}

TEST(Config, UnknownKeysAreSkippedAndDroppedOnSave) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The unknown key comes first and holds an object with an array inside, so the loader has to
  // skip a whole nested value before it reaches the keys it knows.
  write_file(path, R"({"theme":{"x":[1,2]},"ship_url":"u","access_code":"c","sync_dir":"d",)"
                   R"("selected_notebooks":["~zod/a"],"sync_on_launch":true})");
  const auto config = load_config(path);
  EXPECT_EQ(config, (AppConfig{"u", "c", "d", {"~zod/a"}, true}));
  save_config(config, path);
  // Saving writes only what AppConfig holds and does not merge with the old file, so the unknown
  // key is lost.
  EXPECT_EQ(read_file(path).find("theme"), std::string::npos);
}

// The deletion limit is optional: read when there, written only when set.
TEST(Config, TheMassDeletionLimitIsKeptWhenSet) {
  TempDir dir;
  const auto path = dir / "config.json";
  AppConfig config = sample();
  // The field count is stored under the key notes, as the expected text below shows.
  config.mass_delete_limit = {.count = 100, .share = 0.25};
  save_config(config, path);
  EXPECT_NE(read_file(path).find(
                "\"sync_on_launch\": false,\n  \"mass_delete_limit\": {\"notes\": 100, \"share\": "
                "0.25}\n}"),
            std::string::npos)
      << read_file(path);
  EXPECT_EQ(load_config(path), config);
  // sample() has no limit set, and saving it over the same file has to remove the key written
  // before. Loading then gives a default DeleteLimit.
  save_config(sample(), path);
  EXPECT_EQ(read_file(path).find("mass_delete_limit"), std::string::npos);
  EXPECT_EQ(load_config(path).mass_delete_limit, sync::DeleteLimit{});
}

// The size caps are optional: the defaults when absent, written only when
// they differ, and a value out of range is a worded error naming the file.
TEST(Config, TheSizeCapsAreReadWhenSetAndCheckedForRange) {
  TempDir dir;
  const auto path = dir / "config.json";
  save_config(sample(), path);
  EXPECT_EQ(read_file(path).find("_size_mib"), std::string::npos);
  AppConfig loaded = load_config_checked(path).value();
  // The file has neither cap, so 16 and 64 are filled in by the loader.
  EXPECT_EQ(loaded.max_note_size_mib, 16u);
  EXPECT_EQ(loaded.max_answer_size_mib, 64u);

  AppConfig config = sample();
  // Both differ from the defaults, so both are written. Each has its own range: 4 lies within 1 to
  // 64, and 2048 within 1 to 1048576.
  config.max_note_size_mib = 4;
  config.max_answer_size_mib = 2048;
  save_config(config, path);
  EXPECT_NE(read_file(path).find("\"sync_on_launch\": false,\n  \"max_note_size_mib\": 4,\n  "
                                 "\"max_answer_size_mib\": 2048\n}"),
            std::string::npos)
      << read_file(path);
  EXPECT_EQ(load_config_checked(path), config);

  // Ends after a comma with the object still open: each case adds one key and its value, and the
  // loop adds the closing brace.
  const std::string head =
      R"({"ship_url":"u","access_code":"c","sync_dir":"d","selected_notebooks":[],"sync_on_launch":true,)";
  // 0 and 65 lie just outside 1 to 64. 1.5 lies inside but is not whole, and "512" would fit as a
  // number but is a string. The message shows the value as the file has it, quotes included.
  const struct {
    std::string key_value;
    std::string detail;
  } bad[] = {
      {R"("max_note_size_mib":0)", "invalid value: 0, expected a size from 1 to 64 MiB"},
      {R"("max_note_size_mib":65)", "invalid value: 65, expected a size from 1 to 64 MiB"},
      {R"("max_note_size_mib":1.5)", "invalid value: 1.5, expected a size from 1 to 64 MiB"},
      {R"("max_answer_size_mib":"512")",
       "invalid value: \"512\", expected a size from 1 to 1048576 MiB"},
      {R"("max_answer_size_mib":-1)", "invalid value: -1, expected a size from 1 to 1048576 MiB"},
  };
  for (const auto& c : bad) {
    write_file(path, head + c.key_value + "}");
    const auto result = load_config_checked(path);
    ASSERT_FALSE(result) << c.key_value;
    // Invalid marks a file that could be read but whose content is wrong.
    EXPECT_EQ(result.error().kind, ConfigError::Kind::Invalid) << c.key_value;
    EXPECT_EQ(result.error().display(),
              fmt::format("Configuration file {} is not valid: {}", path.string(), c.detail));
  }
}

TEST(Config, DefaultsAndLocation) {
  TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // HOME is set before this call because the default sync_dir is built from it, as its Notes
  // directory.
  const auto defaults = AppConfig::defaults();
  EXPECT_EQ(defaults, (AppConfig{"", "", (dir.path() / "Notes").string(), {}, true}));
#ifndef __APPLE__
  // Without XDG_CONFIG_HOME the path falls back to .config below HOME; once the variable is set,
  // it wins.
  EXPECT_EQ(config_path(), dir.path() / ".config/tandrel/config.json");
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  EXPECT_EQ(config_path(), dir.path() / "xdg/tandrel/config.json");
#endif
  // Loading a missing file creates nothing.
  EXPECT_EQ(load_config(), defaults);
  // Not even the parent directories of the configuration file are made by loading.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Config, SaveIntoAnUnwritablePlaceReturnsQuietly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // Mode 0500 lets the owner list and enter the directory but create nothing in it, so the save
  // already fails at making sub.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  save_config(sample(), dir / "sub/config.json");
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(Config, SaveOntoADirectoryReturnsQuietly) {
  TempDir dir;
  fs::create_directories(dir / "config.json");
  // save_config returns no result, so all that can be checked is that the call comes back and the
  // directory is still there.
  save_config(sample(), dir / "config.json");
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
}

TEST(Config, CheckedLoadNamesTheFileAndWhatIsWrong) {
  TempDir dir;
  const auto path = dir / "config.json";
  const std::string p = path.string();
  // Clears the path, lets the caller put something there and gives the resulting message.
  // remove_all is needed because one case leaves a directory behind. An unexpected success gives
  // "loaded", so the comparison fails with a readable value.
  auto error_for = [&](auto&& prepare) {
    fs::remove_all(path);
    prepare();
    auto result = load_config_checked(path);
    return result ? std::string("loaded") : result.error().display();
  };
  // The suggested command repeats the path, so that setup writes the very file that was looked
  // for.
  EXPECT_EQ(error_for([] {}), "Configuration file " + p +
                                  " does not exist. Make one with tandrel setup --config " + p);
  EXPECT_EQ(error_for([&] { fs::create_directories(path); }),
            "Configuration file " + p + " cannot be read: not a regular file");
  write_file(dir / "plain", "x");
  // The parent is a regular file, so the system says "Not a directory" and not that the file is
  // missing. The message then leaves out the advice to run setup, which could not help here.
  const auto below_file = dir / "plain/config.json";
  auto result = load_config_checked(below_file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Configuration file " + below_file.string() + " cannot be read: Not a directory");
  // Only sync_on_launch is missing, so the field named in the message is certain.
  EXPECT_EQ(error_for([&] {
              write_file(path, R"({"ship_url":"u","access_code":"c","sync_dir":"d",)"
                               R"("selected_notebooks":[]})");
            }),
            "Configuration file " + p + " is not valid: missing field `sync_on_launch`");
  // The detail comes from the JSON parser and its wording is not fixed here: the test asks only
  // for the usual start and some text after it.
  const auto syntax = error_for([&] { write_file(path, "{\"ship_url\": "); });
  EXPECT_TRUE(syntax.starts_with("Configuration file " + p + " is not valid: ")) << syntax;
  EXPECT_GT(syntax.size(), ("Configuration file " + p + " is not valid: ").size()) << syntax;

  write_file(path, serialize_config(sample()));
  EXPECT_EQ(load_config_checked(path), sample());
}

TEST(Config, CheckedLoadReportsAFileItCannotOpen) {
  // Root can open a file whatever its mode, so the refusal could not be brought about.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const auto path = dir / "config.json";
  save_config(sample(), path);
  ::chmod(path.c_str(), 0);
  auto result = load_config_checked(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Configuration file " + path.string() + " cannot be read: Permission denied");
  // The same failure through the unchecked loader is not reported to the caller and gives the
  // defaults.
  EXPECT_EQ(load_config(path), AppConfig::defaults());
}

TEST(Config, LoadingTightensAFileOthersCanRead) {
  TempDir dir;
  const auto path = dir / "config.json";
  save_config(sample(), path);
  // The three modes open the file to the group and others, to the group alone, and to others
  // alone, so a check of just one set of bits would miss a case. Each round sets the mode anew
  // because the load before it made the file 0600.
  for (const mode_t mode : {0644, 0660, 0604}) {
    ::chmod(path.c_str(), mode);
    // A new capture in each round, so that its lines hold this load's warning and none from
    // earlier rounds.
    testing::LogCapture logs("tandrel::settings::config");
    EXPECT_EQ(load_config(path), sample());  // the unchecked loader too
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << mode;
    // Comparing with a list of one element also proves that the warning is given just once. {:04o}
    // prints the old mode as four octal digits, such as 0644.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{fmt::format(
                                "warning Configuration file {} was open to other users (mode "
                                "{:04o}); made it owner-only (0600)",
                                path.string(), mode)});
  }
  testing::LogCapture logs("tandrel::settings::config");
  EXPECT_TRUE(load_config_checked(path));
  EXPECT_TRUE(logs.lines().empty());  // nothing to say about an owner-only file
}

TEST(Config, CheckedSaveReportsAFailedWrite) {
  TempDir dir;
  write_file(dir / "file", "x");
  const auto path = dir / "file/config.json";  // below a regular file
  auto saved = save_config_checked(sample(), path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "Configuration file " + path.string() + " cannot be written: Not a directory");
  // The checked save makes a missing parent directory, as the unchecked one does.
  EXPECT_TRUE(save_config_checked(sample(), dir / "new/config.json"));
  EXPECT_EQ(load_config_checked(dir / "new/config.json"), sample());

  // A directory name in another encoding is refused, the old file kept and
  // no temporary file left behind.
  AppConfig latin1 = sample();
  // The single byte \xe9 is é in Latin-1 but an incomplete sequence in UTF-8. JSON text has to be
  // UTF-8, so the value cannot be stored as it is.
  latin1.sync_dir = "/home/me/Caf\xe9";
  saved = save_config_checked(latin1, dir / "new/config.json");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Configuration file " + (dir / "new/config.json").string() +
                                         " cannot be written: a setting is not valid UTF-8 text");
  EXPECT_EQ(load_config_checked(dir / "new/config.json"), sample());
  // One entry means config.json alone: a temporary file left behind would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "new"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Config, AnInterruptedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const auto path = dir / "config.json";
  ASSERT_TRUE(save_config_checked(sample(), path));
  AppConfig changed = sample();
  // 200 names of 25 bytes come to 5,000 bytes, far over the limit of 64 below, so the write is
  // sure to be cut. The callback turns a reported failure into 3 and a success into 0.
  changed.selected_notebooks.assign(200, "~zod/a-long-notebook-name");
  // A size limit cuts the write short, as a full disk would.
  EXPECT_EQ(
      testing::with_file_size_limit(64, [&] { return save_config_checked(changed, path) ? 0 : 3; }),
      3)
      << "the cut-short save is reported";
  // The old content can be whole only if the new text was never written over it in place.
  EXPECT_EQ(load_config_checked(path), sample());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(Config, SavingThroughASymlinkReplacesItsTarget) {
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  ASSERT_TRUE(save_config_checked(sample(), dir / "dotfiles/config.json"));
  fs::create_symlink(dir / "dotfiles/config.json", dir / "config.json");
  AppConfig changed = sample();
  changed.ship_url = "http://localhost:8081";
  ASSERT_TRUE(save_config_checked(changed, dir / "config.json"));
  // A save that simply renamed a new file over the given path would replace the link by a regular
  // file and leave the one in dotfiles with the old settings.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(load_config_checked(dir / "dotfiles/config.json"), changed);
  // The owner-only rule holds for the file the link leads to.
  EXPECT_EQ(fs::status(dir / "dotfiles/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Config, NotebookFlags) {
  // Hyphens are allowed inside both halves, and the name may hold digits after its first letter.
  for (const char* good : {"~zod/work", "~sampel-palnet/my-notes-2", "~nec/a"}) {
    EXPECT_TRUE(looks_like_flag(good)) << good;
  }
  // Beyond missing or surplus parts, these show the limits of each half. The ship allows no digit,
  // no capital and no hyphen at its end; the name allows no capital, space or non-ASCII letter and
  // may not begin with a digit.
  for (const char* bad :
       {"", "zod/work", "~zod", "~zod/", "~/work", "~zod/work/extra", "~Zod/work", "~zod/Work",
        "~zod/2work", "~zod/wo rk", "~zod-/work", "~z0d/work", "~zod/café"}) {
    EXPECT_FALSE(looks_like_flag(bad)) << bad;
  }
}

}  // namespace
}  // namespace tandrel::settings
