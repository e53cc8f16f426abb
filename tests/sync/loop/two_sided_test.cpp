// Both sides at once, in one process: the simulated ship's agent with its
// own rules (revisions, refusals), the sync directory and the loop, on a
// manual clock. Runs the shared edit scenarios; the built program runs the
// same table end to end.
#include "support/two_sided.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/faulty_disk.hpp"
#include "support/scenarios.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;

// The scenarios' actions on the rig. The watcher's word of a change comes
// at once, or (`late`) only after the ship's next news was handed over, as
// when inotify's queue is read after the stream's.
class RigSides final : public testing::Sides {
 public:
  RigSides(testing::TwoSided& sides, bool late) : sides_(sides), late_(late) {}

  void their_update(const std::string& title, const std::string& body) override {
    sides_.their_update(title, body);
  }
  std::filesystem::path work(const std::string& rel) const override { return sides_.work(rel); }
  void touched(const std::string& rel) override { tell(fs::Modified{sides_.work(rel)}); }
  void pause(std::chrono::milliseconds d) override {
    sides_.run_for(d / 2);
    sides_.deliver();
    report();
    sides_.run_for(d - d / 2);
  }
  void their_rename(const std::string& title, const std::string& to) override {
    sides_.their_rename(title, to);
  }
  void their_folder_rename(const std::string& name, const std::string& to) override {
    sides_.their_folder_rename(name, to);
  }
  std::filesystem::path top(const std::string& rel) const override { return sides_.S / rel; }
  void rename(const std::string& from, const std::string& to) override {
    std::filesystem::rename(top(from), top(to));
    if (std::filesystem::is_directory(top(to))) {
      tell(fs::DirRenamed{top(from), top(to)});
    } else {
      tell(fs::Renamed{top(from), top(to)});
    }
  }
  void arrived(const std::string&) override { sides_.deliver(); }
  void lose_next_answer() override { sides_.lose_next_answer(); }
  void settle() {
    sides_.deliver();
    report();
    sides_.settle();
  }

 private:
  void tell(fs::FsChange change) {
    if (late_) {
      unreported_.push_back(std::move(change));
    } else {
      sides_.changed(change);
    }
  }
  void report() {
    for (const auto& change : unreported_) sides_.changed(change);
    unreported_.clear();
  }

  testing::TwoSided& sides_;
  bool late_;
  std::vector<fs::FsChange> unreported_;
};

TEST(TwoSided, TheSharedScenariosKeepEveryTextAndAgree) {
  const std::string seed = testing::read_file(testing::sample_seed());
  for (const auto& scenario : testing::scenarios()) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(std::string(scenario.name) + (late ? ", changes reported late" : ""));
      testing::TwoSided sides(seed);
      RigSides rig(sides, late);
      scenario.act(rig);
      rig.settle();
      EXPECT_EQ(testing::scenario_problem(scenario, sides.local_texts(), sides.ship_texts()),
                std::nullopt);
      EXPECT_EQ(sides.difference(), std::nullopt);
    }
  }
}

// Nothing either side replaces or deletes is gone for good: the store keeps
// the text here before the ship's replaces it, and the ship's own text
// before a save or a delete here replaces it there.
TEST(TwoSided, EveryTextReplacedOrDeletedOnEitherSideIsKept) {
  testing::TwoSided sides(testing::read_file(testing::sample_seed()));
  const std::string welcome = testing::read_file(sides.work("Welcome.md"));
  const std::string lower = sides.ship_note("roadmap")->bodyMd;
  const std::string roadmap = sides.ship_note("Roadmap")->bodyMd;
  sides.settle();  // the loop's first save keeps the bases

  sides.their_update("Welcome", "theirs\n");
  sides.settle();
  testing::write_file(sides.work("Welcome.md"), "mine\n");
  sides.changed("Welcome.md");
  sides.settle();
  EXPECT_EQ(sides.kept("Welcome.md"),
            (std::vector<std::string>{"theirs\n [the ship's text, replaced by a save here]",
                                      welcome + " [replaced by the ship's text]"}));
  const auto lines = sides.activity();
  EXPECT_NE(std::ranges::find(lines,
                              "Replaced the ship's text of Welcome.md; the previous text "
                              "is kept in its history"),
            lines.end())
      << ::testing::PrintToString(lines);

  sides.their_delete("Roadmap");
  sides.settle();
  EXPECT_EQ(sides.kept("Projects/Roadmap.md"),
            std::vector<std::string>{roadmap + " [deleted on the ship]"});

  std::filesystem::remove(sides.work("Projects/roadmap.md"));
  sides.changed("Projects/roadmap.md");
  sides.settle();
  EXPECT_FALSE(sides.ship_note("roadmap"));
  EXPECT_EQ(sides.kept("Projects/roadmap.md"), std::vector<std::string>{lower + " [deleted here]"});
}

// A save whose answer is lost may have replaced the ship's text there all
// the same: that text is kept as when the answer comes.
TEST(TwoSided, TheShipsTextASaveWithALostAnswerReplacedIsKept) {
  testing::TwoSided sides(testing::read_file(testing::sample_seed()));
  sides.settle();
  sides.their_update("Welcome", "theirs\n");
  sides.settle();
  testing::write_file(sides.work("Welcome.md"), "mine\n");
  sides.lose_next_answer();
  sides.changed("Welcome.md");
  sides.settle();
  EXPECT_EQ(sides.ship_note("Welcome")->bodyMd, "mine\n");
  const auto kept = sides.kept("Welcome.md");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), "theirs\n [the ship's text, replaced by a save here]");
}

TEST(TwoSided, EditsThatCannotBeMergedAreSaidToBeKeptBoth) {
  testing::TwoSided sides(testing::read_file(testing::sample_seed()));
  sides.their_update("Welcome", "theirs\n");
  testing::write_file(sides.work("Welcome.md"), "mine\n");
  sides.changed("Welcome.md");
  sides.settle();
  const auto lines = sides.activity();
  EXPECT_NE(std::ranges::find(lines, "Kept both versions of Welcome.md (conflict copy)"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(TwoSided, AMergedEditIsSaidAndItsOwnFormKept) {
  testing::TwoSided sides(testing::read_file(testing::sample_seed()));
  sides.their_update("Welcome", "# Welcome, team\n\nThis notebook lives on the simulated ship.\n");
  const std::string mine = "# Welcome\n\nThis notebook lives on our ship.\n";
  testing::write_file(sides.work("Welcome.md"), mine);
  sides.changed("Welcome.md");
  sides.settle();
  const auto lines = sides.activity();
  EXPECT_NE(std::ranges::find(lines, "Merged your edit of Welcome.md with ~nec's"), lines.end())
      << ::testing::PrintToString(lines);
  const auto kept = sides.kept("Welcome.md");
  EXPECT_NE(std::ranges::find(kept, mine + " [an edit here, merged with the ship's text]"),
            kept.end())
      << ::testing::PrintToString(kept);
  EXPECT_FALSE(std::filesystem::exists(sides.work("Welcome.conflict.md")));
}

// The notebook's directory removed here just as the ship's answer to our own
// new folder arrives: that answer must not make the directory anew, which
// would leave the removal looking like the deletion of every note in it.
TEST(TwoSided, ANotebookDirectoryRemovedAsOurFolderComesBackIsRestored) {
  testing::TwoSided sides(testing::read_file(testing::sample_seed()));
  sides.settle();
  const auto texts = sides.ship_texts();
  std::filesystem::create_directory(sides.work("Ideas"));
  sides.told(fs::DirCreated{sides.work("Ideas")});
  sides.wait(1s);
  sides.tick();  // "Ideas" is created on the ship; its answer is on the way
  ASSERT_TRUE(sides.ship_folder("Ideas"));
  const auto root = sides.work("Ideas").parent_path();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::filesystem::remove_all(root);
  for (const auto& file : files) sides.told(fs::Deleted{file});  // as rm -r goes
  sides.told(fs::DirDeleted{root});
  sides.wait(20ms);
  sides.deliver();
  sides.settle();
  EXPECT_EQ(sides.ship_texts(), texts);
  EXPECT_EQ(sides.local_texts(), texts) << ::testing::PrintToString(sides.activity());
  EXPECT_EQ(sides.difference(), std::nullopt);
}

// Gone with no word of the watcher's: their change brings the whole notebook
// back, not a directory around one note.
TEST(TwoSided, TheirChangeToANotebookWhoseDirectoryWentUnseenRestoresIt) {
  testing::TwoSided sides(testing::read_file(testing::sample_seed()));
  sides.settle();
  std::filesystem::remove_all(sides.work("Welcome.md").parent_path());
  sides.their_update("Bottom", "theirs\n");
  sides.settle();
  EXPECT_EQ(sides.local_texts(), sides.ship_texts());
  EXPECT_EQ(sides.ship_texts().count("theirs\n"), 1u);
  EXPECT_EQ(sides.difference(), std::nullopt);
}

// Their text cannot replace a file holding an edit here (immutable, say):
// each try finds the edit kept already, and makes no second copy of it.
TEST(TwoSided, RetriesOntoAnUnwritableEditedFileKeepOneConflictCopy) {
  testing::FaultyDisk disk;
  sync::LoopOptions options;
  options.disk = &disk;
  testing::TwoSided sides(testing::read_file(testing::sample_seed()), options);
  sides.settle();
  for (int refused = 0; refused < 4; ++refused)  // each rule refuses the next try
    disk.fail(testing::FaultyDisk::Op::Exchange, sides.work("Welcome.md"), EPERM);
  testing::write_file(sides.work("Welcome.md"), "mine\n");
  sides.their_update("Welcome", "theirs\n");
  sides.settle();
  EXPECT_EQ(testing::read_file(sides.work("Welcome.md")), "theirs\n");
  EXPECT_EQ(sides.local_texts().count("mine\n"), 1u);
  EXPECT_EQ(sides.ship_texts().count("mine\n"), 1u);
  EXPECT_EQ(sides.difference(), std::nullopt);
}

}  // namespace
}  // namespace tandrel::sync
