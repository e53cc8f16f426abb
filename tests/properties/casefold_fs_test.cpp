/*
 * Checks the case-folding mount that the property runs rely on, by writing through the mounted
 * view and looking at the backing directory behind it. Names that differ only in case or Unicode
 * normalization must reach one entry, which keeps the spelling it was created with until a rename
 * changes it. The steps build on each other's files, so their order matters. The test skips where
 * mounting is not possible.
 */
#include "support/casefold_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tandrel::testing {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Directory iteration has no fixed order, so the names are sorted by byte value, which puts
// "PLAN.md" before the accented name.
std::vector<std::string> names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CasefoldMount, FoldsCaseAndNormalizationAndKeepsSpelling) {
  TempDir tmp;
  stdfs::create_directories(tmp / "back");
  stdfs::create_directories(tmp / "view");
  auto mounted = CasefoldMount::mount(tmp / "back", tmp / "view");
  if (!mounted) GTEST_SKIP() << mounted.error();
  const stdfs::path view = (*mounted)->path();

  std::ofstream(view / "Plan.md") << "plan";
  EXPECT_EQ(read(view / "plan.md"), "plan");
  struct stat a, b;
  ASSERT_EQ(::stat((view / "Plan.md").c_str(), &a), 0);
  ASSERT_EQ(::stat((view / "PLAN.MD").c_str(), &b), 0);
  // Equal inode numbers show that both spellings lead to one file and not to two with the same
  // content.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Creating under another spelling opens the same file.
  std::ofstream(view / "PLAN.md") << "again";
  EXPECT_EQ(names(view), std::vector<std::string>{"Plan.md"});
  EXPECT_EQ(read(view / "Plan.md"), "again");

  stdfs::create_directories(view / "\xc3\xa9");         // é, NFC
  std::ofstream(view / "e\xcc\x81" / "n.md") << "nfd";  // é, NFD
  // Read from the backing side to show that the write under the NFD name went into the NFC
  // directory made first.
  EXPECT_EQ(read(tmp / "back" / "\xc3\xa9" / "n.md"), "nfd");
  EXPECT_FALSE(stdfs::exists(tmp / "back" / "e\xcc\x81"));

  // Changing only the case renames; onto another entry it replaces it.
  stdfs::rename(view / "plan.md", view / "PLAN.md");
  EXPECT_EQ(names(tmp / "back"), (std::vector<std::string>{"PLAN.md", "\xc3\xa9"}));
  std::ofstream(view / "other.md") << "other";
  stdfs::rename(view / "other.md", view / "plan.MD");
  // The replaced entry is gone, and the spelling given as the rename's target is the one kept.
  EXPECT_EQ(names(tmp / "back"), (std::vector<std::string>{"plan.MD", "\xc3\xa9"}));
  EXPECT_EQ(read(view / "Plan.md"), "other");

  stdfs::remove(view / "PLAN.md");
  EXPECT_FALSE(stdfs::exists(view / "plan.MD"));
  EXPECT_EQ(fold_path("A/\xc3\xa9/Plan.MD"), fold_path("a/e\xcc\x81/plan.md"));
}

}  // namespace
}  // namespace tandrel::testing
