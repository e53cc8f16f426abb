/*
 * Checks how note titles and folder records turn into file paths. Titles and folder names are
 * cleaned into single path components, folder components are joined from the outermost parent
 * down, and a note's path puts a base directory in front and .md behind. Picking a free name when
 * one is taken is checked on its own, through a predicate. The tests share no state, and table
 * rows use EXPECT, so one failing row does not hide the rest.
 */
#include "sync/core/path_mapper.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/note_tables.hpp"
#include "text/utf8.hpp"

namespace tandrel::sync {
namespace {

using testing::note_map;
using testing::note_path;

using namespace std::string_literals;

TEST(SanitizeFilename, Table) {
  const std::string letters300(300, 'a');
  const std::string bytes200(200, 'b');
  struct Row {
    std::string title;
    std::string expected;
  };
  // White space is trimmed before the outer dots and not again afterwards: "  . x .  " becomes ".
  // x ." and then " x ". In "../../etc/passwd" only the leading dots go; the inner ".." may stay
  // because, with the slashes turned into _, it is no longer a component of its own. The literal
  // after \xff is split since the b would otherwise be read as another hex digit.
  const Row rows[] = {
      {"a/b:c?", "a_b_c_"},
      {"\"*<>|\\", "______"},
      {"...hidden", "hidden"},
      {"con", "con"},
      {"  Notes  ", "Notes"},
      {"    ", "Untitled"},
      {"....", "Untitled"},
      {"", "Untitled"},
      {"  . x .  ", " x "},  // white space uncovered by the dots stays
      {letters300, letters300.substr(0, 200)},
      {bytes200, bytes200},
      {"\tTab\tinside\t", "Tab_inside"},  // trimmed at the ends, shown as _ inside
      {"two\nlines\r", "two_lines"},
      {"bell\a\x7f\u0085end", "bell___end"},
      {"Invoice\u202Egpj.md", "Invoice_gpj.md"},  // no right-to-left override
      {"\u2066isolated\u2069 \u202Aembedded\u202C", "_isolated_ _embedded_"},
      {"\u200Fmark\u200E", "\u200Fmark\u200E"},  // marks override nothing
      {"\u3000wide space\u00a0", "wide space"},
      {"-flag #1", "-flag #1"},
      {"a\0b"s, "a_b"},  // NUL cannot be in a file name
      {"..", "Untitled"},
      {".", "Untitled"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..\\..\\x", "_.._x"},
      {"/", "_"},
      {".tandrel", "tandrel"},                   // never the state directory
      {"\u2215etc\u2215x", "\u2215etc\u2215x"},  // look-alike slashes are plain characters
      {"\u2024\u2025", "\u2024\u2025"},          // look-alike dots too
      {"bad\xff"
       "byte",
       "bad\uFFFDbyte"},
      {"Plan.md", "Plan.md"},
  };
  for (const auto& row : rows) EXPECT_EQ(sanitize_filename(row.title), row.expected) << row.title;
}

TEST(SanitizeFilename, CutNeverSplitsACharacter) {
  // 1 + 150 * 2 bytes: byte 200 falls inside a two-byte character.
  std::string odd = "a";
  for (int i = 0; i < 150; ++i) odd += "\u00e9";
  const std::string cut_odd = sanitize_filename(odd);
  // 199 is 1 + 99 * 2: the cut backs up one byte to drop the half character.
  EXPECT_EQ(cut_odd.size(), 199u);
  EXPECT_TRUE(text::utf8::is_valid(cut_odd));

  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\U0001F600";  // 4 bytes each, 240 in all
  const std::string cut_emoji = sanitize_filename(emoji);
  // Exactly 50 characters fit in 200 bytes, so a cut that always backed up would fail here.
  EXPECT_EQ(cut_emoji.size(), 200u);
  EXPECT_TRUE(text::utf8::is_valid(cut_emoji));

  std::string three = "ab";
  for (int i = 0; i < 80; ++i) three += "\u20ac";  // 3 bytes each: 2 + 240
  const std::string cut_three = sanitize_filename(three);
  // 2 + 66 * 3 is 200, again a cut right on a character boundary.
  EXPECT_EQ(cut_three.size(), 200u);
  EXPECT_TRUE(text::utf8::is_valid(cut_three));
}

TEST(Disambiguate, Table) {
  struct Row {
    std::string name;
    std::vector<std::string> used;
    std::string expected;
  };
  // Numbering starts at 2 and takes the first free number, so a used "Plan (3).md" does not stop
  // "Plan (2).md". The number goes before a lower-case .md; other names, "Notes.MD" included, get
  // it at the end.
  const Row rows[] = {
      {"Plan.md", {}, "Plan.md"},
      {"Plan.md", {"Plan.md"}, "Plan (2).md"},
      {"Plan.md", {"Plan.md", "Plan (2).md"}, "Plan (3).md"},
      {"Plan.md", {"Plan.md", "Plan (3).md"}, "Plan (2).md"},
      {"README", {"README"}, "README (2)"},
      {"plan.md", {"Plan.md"}, "plan.md"},
      {".md", {".md"}, " (2).md"},  // an empty stem
      {"a.md", {"a.md"}, "a (2).md"},
      {"Notes.MD", {"Notes.MD"}, "Notes.MD (2)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(disambiguate(row.name,
                           [&](const std::string& name) {
                             // Exact comparison, which is why "plan.md" counts as free beside
                             // "Plan.md".
                             return std::ranges::find(row.used, name) != row.used.end();
                           }),
              row.expected)
        << row.name;
}

urbit::Folder folder(std::uint64_t id, std::string name, std::optional<std::uint64_t> parent) {
  return urbit::Folder{.id = id, .name = std::move(name), .parentFolderId = parent};
}

TEST(FolderPath, Table) {
  const FolderTable table = folder_map({
      folder(1, "/", std::nullopt),
      folder(2, "A", 1),
      folder(3, "B", 2),
      folder(4, "x:y", 3),
      folder(5, "Orphan", 99),  // parent missing
      folder(6, "Loop1", 7),    // 6 -> 7 -> 6
      folder(7, "Loop2", 6),
      folder(8, "Self", 8),
      folder(9, "/", 2),  // named like the root but nested: an ordinary name
      folder(10, "..", 1),
  });
  struct Row {
    std::uint64_t id;
    std::string expected;
  };
  // Id 6 leads to 7, whose parent 6 was already visited, so the walk ends there with Loop2/Loop1;
  // starting from 7 gives the reverse. A folder named ".." becomes Untitled instead of a step
  // upwards. The unknown id 42 gives the same empty path as the root.
  const Row rows[] = {
      {1, ""},       {2, "A"},           {3, "A/B"},         {4, "A/B/x_y"},
      {5, "Orphan"}, {6, "Loop2/Loop1"}, {7, "Loop1/Loop2"}, {8, "Self"},
      {9, "A/_"},    {10, "Untitled"},   {42, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(folder_path(row.id, table), row.expected) << row.id;
  EXPECT_EQ(folder_path(2, FolderTable{}), "");
}

TEST(NotePath, Table) {
  const FolderTable table =
      folder_map({folder(1, "/", std::nullopt), folder(2, "A", 1), folder(3, "B", 2)});
  struct Row {
    std::string title;
    std::uint64_t folder;
    std::string expected;
  };
  // The .md is added even to a title that already ends in it. An unknown folder such as 77 puts
  // the note directly under the base, without a doubled slash.
  const Row rows[] = {
      {"Plan", 3, "Work/A/B/Plan.md"},   {"", 1, "Work/Untitled.md"},
      {"Plan.md", 1, "Work/Plan.md.md"}, {"../../escape", 2, "Work/A/_.._escape.md"},
      {"Plan", 77, "Work/Plan.md"},
  };
  for (const auto& row : rows) {
    const urbit::Note note{.id = 1, .folderId = row.folder, .title = row.title};
    EXPECT_EQ(note_path("Work", note, table), row.expected) << row.title;
  }
}

TEST(Maps, LaterRecordWithSameIdWins) {
  const auto folders =
      folder_map({folder(1, "first", std::nullopt), folder(1, "second", std::nullopt)});
  // ASSERT ends the test here on a wrong size, before at() could throw on a missing id.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders.at(1).name, "second");
  const auto notes =
      note_map({urbit::Note{.id = 5, .title = "a"}, urbit::Note{.id = 5, .title = "b"}});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.at(5).title, "b");
}

}  // namespace
}  // namespace tandrel::sync
