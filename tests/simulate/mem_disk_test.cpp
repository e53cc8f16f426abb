// The in-memory disk answers as POSIX does and tells the changes inotify
// would, since the engine's decisions rest on both.
#include "world/mem_disk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tandrel::sim {
namespace {

namespace stdfs = std::filesystem;
const stdfs::path kRoot = "/sim/dev0";

struct Disk {
  MemDisk disk{kRoot};
  std::vector<std::string> told;
  // The callback captures `this`, so a `Disk` must stay where it was built. It is set before the
  // first files are made, and `told` is then cleared, so a test sees only its own changes.
  Disk() {
    disk.on_change = [this](const fs::RawEvent& e) {
      std::string line = fs::describe_kind(e);
      for (const auto& p : e.paths) line += " " + p.lexically_relative(kRoot).string();
      told.push_back(line);
    };
    (void)disk.create_directories(kRoot / "Work/A");
    (void)disk.write_new(kRoot / "Work/A/n.md", "text", true);
    told.clear();
  }
};

// Success becomes 0 and a failure its errno value, so both can be compared in one line.
int code(const std::expected<void, sync::IoError>& r) { return r ? 0 : r.error().code; }

TEST(MemDisk, AnswersAsPosixDoes) {
  Disk d;
  auto& m = d.disk;
  EXPECT_EQ(code(m.write_new(kRoot / "Work/A/n.md", "x", true)), EEXIST);
  EXPECT_EQ(code(m.write_new(kRoot / "Work/B/n.md", "x", true)), ENOENT);
  // The parent here is a file, hence ENOTDIR; in the line before, the parent is missing, hence
  // ENOENT.
  EXPECT_EQ(code(m.write_new(kRoot / "Work/A/n.md/x", "x", true)), ENOTDIR);
  EXPECT_EQ(code(m.write_new(kRoot / "Work/A", "x", false)), EISDIR);
  EXPECT_EQ(code(m.remove_directory(kRoot / "Work/A")), ENOTEMPTY);
  EXPECT_EQ(code(m.remove_file(kRoot / "Work/A")), EISDIR);
  // The target's existence is checked first. Plain `rename` would answer ENOTEMPTY here, because
  // `Work` holds `A`.
  EXPECT_EQ(code(m.rename_no_replace(kRoot / "Work/A", kRoot / "Work")), EEXIST);
  EXPECT_EQ(code(m.rename(kRoot / "Work", kRoot / "Work/A/B")), EINVAL);
  // This makes `Work/C` a target that is not empty, and `Work/C/D` an empty one that a later
  // rename may replace.
  ASSERT_EQ(code(m.create_directories(kRoot / "Work/C/D")), 0);
  EXPECT_EQ(code(m.rename(kRoot / "Work/A", kRoot / "Work/C")), ENOTEMPTY);
  EXPECT_EQ(code(m.rename(kRoot / "Work/A/n.md", kRoot / "Work/C")), EISDIR);
  EXPECT_EQ(m.read(kRoot / "Work/A").error().code, EISDIR);

  // A directory renamed takes what is below it; a file renamed over another
  // replaces it.
  ASSERT_EQ(code(m.rename(kRoot / "Work/A", kRoot / "Work/C/D")), 0);
  EXPECT_EQ(m.text(kRoot / "Work/C/D/n.md"), "text");
  EXPECT_FALSE(m.is_dir(kRoot / "Work/A"));
  ASSERT_EQ(code(m.write_new(kRoot / "Work/m.md", "other", true)), 0);
  ASSERT_EQ(code(m.rename(kRoot / "Work/m.md", kRoot / "Work/C/D/n.md")), 0);
  EXPECT_EQ(m.text(kRoot / "Work/C/D/n.md"), "other");
  const auto listed = m.list(kRoot / "Work/C").value();
  // Only direct children are listed: `n.md` lies below `D` and does not count.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "D");

  // Nothing outside the root is written, and each such path is told.
  EXPECT_EQ(code(m.write_new("/sim/elsewhere.md", "x", false)), EACCES);
  EXPECT_EQ(m.outside(), std::vector<std::string>{"/sim/elsewhere.md"});
}

TEST(MemDisk, TellsWhatInotifyWouldAndNothingBelowHiddenDirectories) {
  Disk d;
  auto& m = d.disk;
  (void)m.write_new(kRoot / "Work/A/.tmp", "t", false);
  (void)m.rename(kRoot / "Work/A/.tmp", kRoot / "Work/A/n.md");
  (void)m.write_new(kRoot / "Work/A/n.md", "again", false);
  (void)m.create_directories(kRoot / ".tandrel/deep");
  (void)m.write_new(kRoot / ".tandrel/state.json", "{}", false);
  m.remove_all(kRoot / "Work/A");
  // A new file tells Create and then Modify, while writing over an existing one tells only Modify.
  // Of the hidden directory only its own creation is told, not `deep` or `state.json` below it.
  // `remove_all` tells the file before the directory that held it.
  EXPECT_EQ(d.told, (std::vector<std::string>{"Create Work/A/.tmp", "Modify(Data) Work/A/.tmp",
                                              "Modify(RenameBoth) Work/A/.tmp Work/A/n.md",
                                              "Modify(Data) Work/A/n.md", "Create(Dir) .tandrel",
                                              "Remove Work/A/n.md", "Remove(Dir) Work/A"}));
}

}  // namespace
}  // namespace tandrel::sim
