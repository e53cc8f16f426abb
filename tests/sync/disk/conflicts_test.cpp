/*
 * Checks which note a conflict copy belongs to, and which copies are found below a directory. Most
 * tests build a small tree in a temporary directory and pass it to found(), which runs
 * collect_conflicts and requires conflict_count to agree with it. Where permissions matter, the
 * same two calls run in a child without root's rights, which sends its results back through a
 * pipe. The link tests pin down the limits of the walk: no directory is entered twice, and none
 * outside the resolved root.
 */
#include "sync/disk/conflicts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Conflict files below `root` as sorted relative paths; the count must agree.
std::vector<std::string> found(const fs::path& root) {
  // The walk reports files in the order the directories list them, so the result is sorted before
  // it is compared. The relative paths are worked out from the text alone, so a file reached
  // through a link keeps the link's name.
  std::vector<fs::path> list;
  collect_conflicts(root, list);
  std::vector<std::string> rel;
  for (const auto& p : list) rel.push_back(p.lexically_relative(root).string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(conflict_count(root), rel.size());
  return rel;
}

struct Case {
  const char* what;
  std::vector<std::string> files;  // a trailing "/" makes a directory
  std::vector<std::string> expected;
};

TEST(Conflicts, ACopyNamesTheNoteItWasTakenFrom) {
  // Only a number in parentheses is taken off: "Plan (12)" leads back to Plan.md, while "(draft)"
  // and the empty "()" stay part of the note's name.
  for (const auto& [copy, note] : std::vector<std::pair<std::string, std::string>>{
           {"Plan.conflict.md", "Plan.md"},
           {"Plan (2).conflict.md", "Plan.md"},
           {"Plan (12).conflict.md", "Plan.md"},
           {"Plan (draft).conflict.md", "Plan (draft).md"},
           {"Plan ().conflict.md", "Plan ().md"},
           {"a.b.conflict.md", "a.b.md"}}) {
    EXPECT_EQ(note_of_conflict(copy), note) << copy;
  }
}

TEST(Conflicts, WhichFilesCount) {
  // Expected paths must be listed in byte order, because found() sorts them: "\xff/A" comes before
  // "\xff\xfe" as the slash is the smaller byte.
  const std::vector<Case> cases = {
      {"empty directory", {}, {}},
      {"nested notebooks",
       {"Work/Plan.md", "Work/Plan.conflict.md", "Work/A/B/Notes.conflict.md"},
       {"Work/A/B/Notes.conflict.md", "Work/Plan.conflict.md"}},
      {"hidden directories are not entered",
       {".tandrel/Plan.conflict.md", "Work/.git/x/Plan.conflict.md"},
       {}},
      {"hidden files count, and the bare suffix is a name",
       {"Work/.Plan.conflict.md", "Work/.conflict.md"},
       {"Work/.Plan.conflict.md", "Work/.conflict.md"}},
      {"case and suffix are exact",
       {"Plan.CONFLICT.md", "Plan.conflict.md.bak", "Plan.Conflict.md", "conflict.md",
        "Planconflict.md"},
       {}},
      {"a directory with the suffix is walked, not counted",
       {"x.conflict.md/", "y.conflict.md/In.conflict.md"},
       {"y.conflict.md/In.conflict.md"}},
      {"names that are not UTF-8",
       {"\xff\xfe.conflict.md", "\xff/A.conflict.md"},
       {"\xff/A.conflict.md", "\xff\xfe.conflict.md"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so files of one can't be counted in the next.
    TempDir dir;
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(dir / f);
      } else {
        write_file(dir / f, "text");
      }
    }
    EXPECT_EQ(found(dir.path()), c.expected) << c.what;
  }
}

TEST(Conflicts, MissingOrNonDirectoryRootGivesNothing) {
  TempDir dir;
  EXPECT_EQ(found(dir / "absent"), std::vector<std::string>{});
  write_file(dir / "file.conflict.md", "x");
  // The root is itself a file with the conflict suffix; it is still not counted, since only what
  // lies below a directory is.
  EXPECT_EQ(found(dir / "file.conflict.md"), std::vector<std::string>{});
  EXPECT_EQ(found(""), std::vector<std::string>{});
}

// The conflicts below `root` as seen by a user whom permissions bind: this
// process, or a child that has dropped root's rights.
std::vector<std::string> found_unprivileged(const fs::path& root) {
  // Root passes over permission bits and would see into the locked directories, so only another
  // user can call found() directly.
  if (::geteuid() != 0) return found(root);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe failed"};
  testing::Child child([&] {
    ::close(pipe_fds[0]);
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    // A failed expectation in the child would not reach the parent's test result. The child
    // therefore sends plain text, the count on the first line and then one path per line, and the
    // parent does the comparing.
    std::vector<fs::path> list;
    collect_conflicts(root, list);
    std::string text = std::to_string(conflict_count(root)) + "\n";
    for (const auto& p : list) text += p.lexically_relative(root).string() + "\n";
    const bool ok = ::write(pipe_fds[1], text.data(), text.size()) == ssize_t(text.size());
    return ok ? 0 : 3;
  });
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // read() reports the end only when no write end is open, which is why the parent closes its own
  // copy first. Reading comes before the wait for the exit code, so the child can't be stuck on a
  // full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  // This check must come before lines.front(): only a child that exited with 0 is known to have
  // sent the count line.
  if (child.exit_code() != 0) return {"child failed"};
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  const std::string count = lines.front();
  lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(count, std::to_string(lines.size()));
  return lines;
}

TEST(Conflicts, UnreadableSubdirectoryIsSkippedAndTheWalkGoesOn) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // reachable by the unprivileged child
  write_file(dir / "Locked/Hidden.conflict.md", "x");
  write_file(dir / "Open/Seen.conflict.md", "x");
  write_file(dir / "Listable/Unreachable.conflict.md", "x");
  write_file(dir / "Listable/Sub/Deeper.conflict.md", "x");
  fs::permissions(dir / "Locked", fs::perms::none);
  // Readable but not searchable: names are listed, nothing inside can be opened.
  fs::permissions(dir / "Listable",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // In Listable the file's name alone is enough for it to count, but Sub can't be entered, so
  // Deeper is missing. Locked can't even be listed, and the walk still reaches Open.
  EXPECT_EQ(
      found_unprivileged(dir.path()),
      (std::vector<std::string>{"Listable/Unreachable.conflict.md", "Open/Seen.conflict.md"}));
  // The owner's rights are given back before the TempDir goes out of scope, as an ordinary user
  // can't empty a directory it may not enter.
  fs::permissions(dir / "Locked", fs::perms::owner_all);
  fs::permissions(dir / "Listable", fs::perms::owner_all);
}

TEST(Conflicts, LinksInsideTheRootAreFollowedOnceAndLoopsEnd) {
  TempDir dir;
  const auto root = dir / "Notes";
  write_file(root / "Work/A/Plan.conflict.md", "x");
  fs::create_directory_symlink("..", root / "Work/A/up");             // loop to an ancestor
  fs::create_directory_symlink(root / "Work", root / "Alias");        // the same directory again
  fs::create_directory_symlink("../../Work", root / "Work/A/again");  // once more, relative
  fs::create_symlink("missing.md", root / "Broken.conflict.md");  // a link that is not a directory
  write_file(root / "Target.md", "x");
  fs::create_symlink("Target.md", root / "Linked.conflict.md");

  const auto result = found(root);
  // Each directory is entered once, through whichever name the listing meets first.
  ASSERT_EQ(result.size(), 3u) << ::testing::PrintToString(result);
  // Links with the suffix count by their own name, whether the target is missing or is a file
  // without the suffix. With the one real copy they make up the three.
  EXPECT_TRUE(std::count(result.begin(), result.end(), "Broken.conflict.md"));
  EXPECT_TRUE(std::count(result.begin(), result.end(), "Linked.conflict.md"));
  // Work and Alias are the same directory, and the listing order decides which is entered first.
  // Either name is accepted, but not both.
  EXPECT_EQ(std::count(result.begin(), result.end(), "Work/A/Plan.conflict.md") +
                std::count(result.begin(), result.end(), "Alias/A/Plan.conflict.md"),
            1)
      << ::testing::PrintToString(result);
}

TEST(Conflicts, LinksLeadingOutsideTheRootAreNotFollowed) {
  TempDir dir;
  const auto root = dir / "Notes";
  write_file(dir / "Elsewhere/Secret.conflict.md", "x");
  write_file(root / "Work/Plan.conflict.md", "x");
  fs::create_directory_symlink(dir / "Elsewhere", root / "Work/Out");
  fs::create_directory_symlink("../..", root / "Work/Parent");  // the root's parent
  fs::create_directory_symlink("/", root / "System");
  // The copy in Elsewhere could be reached through Out, through Parent or by way of System, so
  // following any of them would add to this list.
  EXPECT_EQ(found(root), std::vector<std::string>{"Work/Plan.conflict.md"});
}

TEST(Conflicts, ARootReachedThroughALinkIsWalked) {
  TempDir dir;
  write_file(dir / "Real/Work/Plan.conflict.md", "x");
  fs::create_directory_symlink(dir / "Real", dir / "Notes");
  // This target is spelled through Real while the walk starts at Notes. It counts as inside only
  // when both are resolved, and it must not make the copy appear twice.
  fs::create_directory_symlink(dir / "Real/Work", dir / "Real/Alias");  // inside, resolved
  const auto result = found(dir / "Notes");
  // Only the number is checked, since the copy may be found under Work or under Alias.
  ASSERT_EQ(result.size(), 1u);
}

}  // namespace
}  // namespace tandrel::sync
