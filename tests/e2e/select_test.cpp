// `tandrel select` while `tandrel sync` runs: the built programs against the
// simulated ship. A deselected notebook goes inert at once, a newly selected
// one is pulled and syncs, and the others keep syncing throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "sync/core/path_mapper.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Program;
using testing::read_file;
using testing::write_file;

class Select : public testing::Headless {
 protected:
  Select() {
    settings::save_config(
        {ship_->url(), ship_->code(), notes().string(), {"~zod/work", "~zod/journal"}, false},
        config());
  }

  struct Run {
    std::string out;
    std::string err;
    int code = -1;
  };
  Run select(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"select"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--config", config().string()});
    Program cli(testing::kTandrel, args);
    Run run;
    run.out = cli.rest(30s);
    const auto exit = cli.wait_exit(10s);
    run.code = exit && WIFEXITED(*exit) ? WEXITSTATUS(*exit) : -1;
    return run;
  }

  stdfs::path journal(const std::string& title) const {
    return notes() / sync::sanitize_filename("Journal \u2013 Tagebuch") /
           (sync::sanitize_filename(title) + ".md");
  }
  stdfs::path shared(const std::string& title) const {
    return notes() / sync::sanitize_filename("Shared by ~nec") /
           (sync::sanitize_filename(title) + ".md");
  }

  nlohmann::json note_in(const std::string& flag, const std::string& title) {
    for (const auto& n : ship_->notes_json(flag)) {
      if (n["title"] == title) return n;
    }
    return nullptr;
  }
  std::expected<void, std::string> update_in(const std::string& flag, const std::string& title,
                                             const std::string& body, const std::string& who) {
    const auto n = note_in(flag, title);
    if (n.is_null()) return std::unexpected("no note " + title);
    return ship_->act({{"_flag", flag},
                       {"update-note",
                        {{"noteId", n["id"]},
                         {"notebookId", n["notebookId"]},
                         {"bodyMd", body},
                         {"expectedRevision", n["revision"]}}}},
                      who);
  }

  std::vector<std::string> configured() const {
    return settings::load_config(config()).selected_notebooks;
  }
};

TEST_F(Select, ARunningSyncFollowsTheSelectionAtOnce) {
  auto program = start();
  const std::string cafe = "Café über Straße";
  const std::string japanese = "日本語のノート";
  ASSERT_TRUE(stdfs::exists(journal(cafe))) << program->seen();
  const std::string japanese_text = read_file(journal(japanese));

  // Deselecting: the running sync takes it, and has saved it, when select answers.
  const auto dropped = select({"~zod/work"});
  ASSERT_EQ(dropped.code, 0) << dropped.out;
  EXPECT_NE(
      dropped.out.find("Selected notebooks (saved in " + config().string() + "):\n  ~zod/work\n"),
      std::string::npos)
      << dropped.out;
  EXPECT_NE(dropped.out.find("The running tandrel syncs " + notes().string() +
                             " with this selection now."),
            std::string::npos)
      << dropped.out;
  EXPECT_EQ(configured(), std::vector<std::string>{"~zod/work"});

  // The journal is inert: a file removed there stays on the ship, a ship
  // change there stays off the disk. Each is followed by the same in the
  // work notebook, which must still go through; by then the journal's
  // would have too.
  stdfs::remove(journal(cafe));
  write_file(work("Welcome.md"), "edited here after the select\n");
  ASSERT_TRUE(update_in("~zod/journal", japanese, "edited on the ship after the select\n", "~zod"));
  ASSERT_TRUE(update("Plans: Q3/Q4?", "work edited on the ship\n"));
  EXPECT_TRUE(
      eventually([&] { return ship_has("Welcome", "edited here after the select\n"); }, 20s))
      << program->seen();
  const auto plans = work(sync::sanitize_filename("Plans: Q3/Q4?") + ".md");
  EXPECT_TRUE(eventually([&] { return read_file(plans) == "work edited on the ship\n"; }, 20s))
      << program->seen();
  EXPECT_FALSE(note_in("~zod/journal", cafe).is_null()) << program->seen();
  EXPECT_EQ(read_file(journal(japanese)), japanese_text);
  EXPECT_FALSE(stdfs::exists(journal(cafe)));

  // A newly selected notebook is pulled, then syncs both ways.
  const auto added = select({"~zod/work", "~nec/shared"});
  ASSERT_EQ(added.code, 0) << added.out;
  EXPECT_EQ(configured(), (std::vector<std::string>{"~zod/work", "~nec/shared"}));
  ASSERT_TRUE(eventually([&] { return stdfs::exists(shared("From nec")); }, 20s))
      << program->seen();
  ASSERT_TRUE(update_in("~nec/shared", "From nec", "their edit\n", "~nec"));
  EXPECT_TRUE(eventually([&] { return read_file(shared("From nec")) == "their edit\n"; }, 20s))
      << program->seen();
  write_file(shared("From nec"), "our edit\n");
  EXPECT_TRUE(eventually(
      [&] {
        const auto n = note_in("~nec/shared", "From nec");
        return !n.is_null() && n["bodyMd"] == "our edit\n";
      },
      20s))
      << program->seen();

  // Selected again, the journal is caught up from its records, not pulled
  // afresh: what the ship changed meanwhile comes down, and what was removed
  // here meanwhile comes back from the ship.
  const auto again = select({"~zod/work", "~nec/shared", "~zod/journal"});
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_TRUE(eventually([&] { return stdfs::exists(journal(cafe)); }, 20s)) << program->seen();
  EXPECT_TRUE(eventually(
      [&] { return read_file(journal(japanese)) == "edited on the ship after the select\n"; }, 20s))
      << program->seen();
  EXPECT_TRUE(program->wait_for("Reconciling diffs for notebook ~zod/journal", 10s))
      << program->seen();
  EXPECT_FALSE(stdfs::exists(journal(japanese).parent_path() /
                             (sync::sanitize_filename(japanese) + ".conflict.md")));
  stop(*program);
}

// With nothing selected there is no stream to read: the sync waits for a
// selection instead of taking the ship for lost, and follows the next one.
TEST_F(Select, NothingSelectedWaitsForTheNextSelection) {
  auto program = start();
  ASSERT_TRUE(testing::attached(*program)) << program->seen();
  const auto none = select({"--none"});
  ASSERT_EQ(none.code, 0) << none.out;
  EXPECT_NE(none.out.find("No notebooks selected (saved in " + config().string() + ")"),
            std::string::npos)
      << none.out;
  ASSERT_TRUE(program->wait_for("Syncing the selected notebooks: none", 10s)) << program->seen();
  const std::string theirs = "changed while nothing was selected\n";
  ASSERT_TRUE(update("Welcome", theirs));
  EXPECT_FALSE(program->wait_for("Connection lost", 2s)) << program->seen();
  EXPECT_NE(read_file(work("Welcome.md")), theirs);

  ASSERT_EQ(select({"~zod/work"}).code, 0);
  EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == theirs; }, 20s))
      << program->seen();
  write_file(work("Welcome.md"), "and back to syncing\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "and back to syncing\n"); }, 20s))
      << program->seen();
  stop(*program);
}

// Nothing runs for the sync directory: only the file changes, and it says so.
TEST_F(Select, WithNothingRunningOnlyTheFileChanges) {
  const auto run = select({"~zod/work"});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("Nothing syncs " + notes().string() +
                         " now; the selection takes effect when the sync starts."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(configured(), std::vector<std::string>{"~zod/work"});
  EXPECT_FALSE(stdfs::exists(notes()));
}

}  // namespace
}  // namespace tandrel
