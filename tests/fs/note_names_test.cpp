#include "fs/note_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "fs/classify.hpp"
#include "sync/outbound/resolver.hpp"

namespace tandrel::fs {
namespace {

// One table for the watcher and the engine: each name as a note file's last
// name, and as a directory a note lies in.
TEST(NoteNames, TheWatcherAndTheEngineJudgeEveryNameAlike) {
  struct Case {
    std::string_view name;
    bool ignored;    // the name itself, at any depth
    bool temporary;  // as a file's last name
    bool note;       // as a file's last name, were it not ignored
  };
  const Case cases[] = {
      {"Plan.md", false, false, true},
      {"a.b.md", false, false, true},
      {"x.md", false, false, true},
      {".md", true, false, false},
      {".Plan.md", true, false, true},
      {".tandrel", true, false, false},
      {".tandrel-tmp-1", true, false, false},
      {"#Plan.md#", true, false, false},
      {"~$Plan.md", true, false, true},
      {"Plan.md~", true, false, false},  // Emacs' backup
      {"Projects~", true, false, false},
      {"note.md.swp", false, true, false},
      {"list.tmp", false, true, false},
      {"Archive.tmp", false, true, false},  // a folder of that name is synced
      {"Plan.MD", false, false, false},
      {"Plan.txt", false, false, false},
      {"4913", false, false, false},  // vim's probe: not a note, not ignored
      {"", true, false, false},
  };
  const std::filesystem::path root = "/home/u/Notes";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_ignored_name(c.name), c.ignored);
    EXPECT_EQ(is_temporary_file_name(c.name), c.temporary);
    EXPECT_EQ(is_note_name(c.name), c.note);
    EXPECT_EQ(sync::ignored_name(c.name), c.ignored);
    EXPECT_EQ(sync::is_markdown_name(c.name), c.note);
    if (c.name.empty()) continue;
    EXPECT_EQ(is_ignored(root / "Work" / c.name, root), c.ignored || c.temporary);
    EXPECT_EQ(is_ignored(root / "Work" / c.name / "Plan.md", root), c.ignored);
  }
}

}  // namespace
}  // namespace tandrel::fs
