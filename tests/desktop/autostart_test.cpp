// "Start at login": the autostart entry's Exec line for awkward paths, where
// the entry goes, and writing and removing it.
#include "desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "settings/config.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Autostart, ExecArgumentsAreQuotedAsDesktopEntriesWant) {
  struct Case {
    std::string argument;
    std::optional<std::string> exec;
  };
  // An argument is quoted only when a character in it calls for that. Inside the quotes a double
  // quote, backtick, dollar sign and backslash each get a backslash; a space, apostrophe or
  // parenthesis only forces the quotes. A percent sign is doubled with or without them. An empty
  // argument must become a pair of quotes, or it would vanish from the command line. The control
  // character is joined to "b" from a separate string because "\x01b" would be read as one longer
  // hex escape.
  const std::vector<Case> cases = {
      {"/usr/bin/tandrel-desktop", "/usr/bin/tandrel-desktop"},
      {"/opt/My Apps/tandrel", R"("/opt/My Apps/tandrel")"},
      {"/home/u/bin$x/a`b`/c\"d\\e", R"("/home/u/bin\$x/a\`b\`/c\"d\\e")"},
      {"/home/u/it's (mine)", R"x("/home/u/it's (mine)")x"},
      {"/home/u/100%/t", "/home/u/100%%/t"},  // field codes are not expanded
      {"/home/u/100% sure/t", R"("/home/u/100%% sure/t")"},
      {"", R"("")"},
      {"/home/u/caf\xc3\xa9/t", "/home/u/caf\xc3\xa9/t"},
      {std::string("/home/u/a\x01") + "b", std::nullopt},  // no way to write it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(exec_argument(c.argument), c.exec);
  }
}

TEST(Autostart, TheEntryEscapesItsValueOnTopOfTheQuoting) {
  // A backslash in a quoted argument is escaped once for the command line
  // and once more for the entry's string value: four in the file.
  auto entry = autostart_entry({"/opt/a\\b c/tandrel", "--config", "/home/u/tab\there.json"});
  ASSERT_TRUE(entry) << entry.error().display();
  // The C++ literal doubles each backslash again, so eight here are the four in the file. The tab
  // forces quotes and is then written as backslash and t. The newlines at both ends pin the whole
  // line, including "--config" left unquoted.
  EXPECT_NE(
      entry->find("\nExec=\"/opt/a\\\\\\\\b c/tandrel\" --config \"/home/u/tab\\there.json\"\n"),
      std::string::npos)
      << *entry;
  EXPECT_TRUE(entry->starts_with("[Desktop Entry]\nType=Application\nName=Tandrel\n"));

  // The delete character is refused like the lower control characters, and the error names the
  // program path.
  auto bad = autostart_entry({"/opt/a\x7f"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Cannot start at login from /opt/a\x7f: a desktop entry cannot hold its characters");
}

TEST(Autostart, LivesUnderTheConfigurationDirectory) {
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has run.
  // Afterwards the pointer only tells whether the variable was set.
  const std::string kept = before ? before : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(autostart_path(), stdfs::path("/x/conf/autostart/app.tandrel.Tandrel.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(autostart_path(),
            settings::home_dir() / ".config/autostart/app.tandrel.Tandrel.desktop");
  // Unset and set to empty are different states, so each is put back as it was. The checks above
  // do not stop the test on failure, so this always runs and later tests see the old environment.
  if (before) {
    ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Autostart, WrittenWholeAndRemoved) {
  TempDir tmp;
  // Neither of the two directories exists yet, so switching on has to create them.
  const stdfs::path file = tmp / "config" / "autostart" / "app.tandrel.Tandrel.desktop";
  const std::vector<std::string> command{"/usr/bin/tandrel-desktop"};
  EXPECT_FALSE(starts_at_login(file));
  EXPECT_TRUE(set_start_at_login(file, false, command));  // nothing to remove

  ASSERT_TRUE(set_start_at_login(file, true, command));
  EXPECT_TRUE(starts_at_login(file));
  EXPECT_EQ(read_file(file), autostart_entry(command).value());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared; the file type bits in the mode are masked off.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Written again over itself, and no temporary file left beside it.
  ASSERT_TRUE(set_start_at_login(file, true, {"/opt/other"}));
  EXPECT_NE(read_file(file).find("\nExec=/opt/other\n"), std::string::npos);
  // The empty braces are the end iterator, so this counts what the directory holds: the entry
  // alone.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(file.parent_path()), {}), 1);

  ASSERT_TRUE(set_start_at_login(file, false, command));
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_FALSE(starts_at_login(file));
}

TEST(Autostart, AnEntrySwitchedOffElsewhereCountsAsOff) {
  TempDir tmp;
  const stdfs::path file = tmp / "app.tandrel.Tandrel.desktop";
  // Either key alone switches the entry off, even though the file exists and has a command.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    write_file(file, std::string("[Desktop Entry]\nExec=/usr/bin/tandrel\n") + off + "\n");
    EXPECT_FALSE(starts_at_login(file));
  }
  // The key's value counts, not its presence, and a missing GNOME key means on.
  write_file(file, "[Desktop Entry]\nExec=/usr/bin/tandrel\nHidden=false\n");
  EXPECT_TRUE(starts_at_login(file));
}

}  // namespace
}  // namespace tandrel::desktop
