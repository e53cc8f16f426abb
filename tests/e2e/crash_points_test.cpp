// The built `tandrel sync` killed (kill -9) at the worst moment of pushing a
// local change: right after the ship took the action, before the program
// heard the answer or saved its records. The next start must neither lose the
// change nor send it twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <devship/ship.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::eventually;
using testing::Program;
using testing::read_file;
using testing::write_file;

// Runs one scenario over a table of local changes, with a fresh ship and notes directory per case.
// A case starts the program, makes its change on disk, waits until the ship's poke counter moves,
// kills the process, starts it again and polls until ship and disk both match the expected lists.
// The fixture turns both sides into lines of text so that they can be compared as whole vectors.
// The killed process must be gone before its successor starts.
constexpr const char* kFlag = "~zod/work";

class PushCrash : public testing::Headless {
 protected:
  // The expected lists in the cases build on this seed: Plan at the top of the notebook and Draft
  // in Projects.
  PushCrash()
      : Headless(Json::parse(R"({"notebooks": [
      {"flagName": "work", "title": "Work",
       "notes": [{"title": "Plan", "bodyMd": "plan\n"}],
       "folders": [{"name": "Projects", "notes": [{"title": "Draft", "bodyMd": "draft\n"}]}]}]})")) {
  }

  // The ship's notes as "folder name/title: body" lines, sorted.
  std::vector<std::string> ship_notes() const {
    std::map<std::uint64_t, std::string> folder_names;
    // Notes carry a folder id, not a name, so the names are looked up first. The top folder is
    // itself named "/", which makes a note in it read "//Plan: plan" with two slashes.
    for (const auto& f : ship_->folders_json(kFlag)) folder_names[f["id"]] = f["name"];
    std::vector<std::string> out;
    for (const auto& n : ship_->notes_json(kFlag))
      out.push_back(fmt::format("{}/{}: {}", folder_names[n["folderId"]],
                                n["title"].get<std::string>(), n["bodyMd"].get<std::string>()));
    // A note created twice stays as two equal lines, so it makes the comparison fail instead of
    // vanishing as it would in a set.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> ship_folders() const {
    std::vector<std::string> out;
    for (const auto& f : ship_->folders_json(kFlag)) out.push_back(f["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The notebook's files as "path: text" lines and its directories, sorted.
  std::vector<std::string> local() const {
    std::vector<std::string> out;
    for (const auto& rel : testing::tree(work())) {
      const auto p = work(rel);
      // A directory ends in a slash and has no text, so an empty one such as "Later/" still shows.
      out.push_back(stdfs::is_directory(p) ? rel + "/" : rel + ": " + read_file(p));
    }
    return out;
  }
};

TEST_F(PushCrash, KilledRightAfterTheShipTookEachKindOfChange) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& work)> change;
    // Whole expected state after the restart, untouched items included. The lists are compared
    // with ==, so they must stand in sorted order: "//Plan" comes before "Done/Draft" because a
    // slash sorts before letters.
    std::vector<std::string> ship_notes, ship_folders, local;
  };
  const std::vector<Case> cases = {
      {"edit",
       [](const stdfs::path& w) { write_file(w / "Plan.md", "edited\n"); },
       {"//Plan: edited\n", "Projects/Draft: draft\n"},
       {"/", "Projects"},
       {"Plan.md: edited\n", "Projects/", "Projects/Draft.md: draft\n"}},
      {"new file",
       [](const stdfs::path& w) { write_file(w / "Projects/Idea.md", "idea\n"); },
       {"//Plan: plan\n", "Projects/Draft: draft\n", "Projects/Idea: idea\n"},
       {"/", "Projects"},
       {"Plan.md: plan\n", "Projects/", "Projects/Draft.md: draft\n", "Projects/Idea.md: idea\n"}},
      {"rename",
       [](const stdfs::path& w) { stdfs::rename(w / "Plan.md", w / "Goal.md"); },
       {"//Goal: plan\n", "Projects/Draft: draft\n"},
       {"/", "Projects"},
       {"Goal.md: plan\n", "Projects/", "Projects/Draft.md: draft\n"}},
      {"delete",
       [](const stdfs::path& w) { stdfs::remove(w / "Plan.md"); },
       {"Projects/Draft: draft\n"},
       {"/", "Projects"},
       {"Projects/", "Projects/Draft.md: draft\n"}},
      {"new directory",
       [](const stdfs::path& w) { stdfs::create_directory(w / "Later"); },
       {"//Plan: plan\n", "Projects/Draft: draft\n"},
       {"/", "Later", "Projects"},
       {"Later/", "Plan.md: plan\n", "Projects/", "Projects/Draft.md: draft\n"}},
      {"directory renamed",
       [](const stdfs::path& w) { stdfs::rename(w / "Projects", w / "Done"); },
       {"//Plan: plan\n", "Done/Draft: draft\n"},
       {"/", "Done"},
       {"Done/", "Done/Draft.md: draft\n", "Plan.md: plan\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(notes());
    // Back to the seed: a fresh ship each time.
    restart_ship();

    auto program = start();
    // Read before the change: taken later, it could already include the push, and the loop below
    // would then run out its 10 seconds.
    const auto pokes = ship_->pokes_handled();
    c.change(work());
    // Watched closely, so the kill lands before the answer is heard.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ship_->pokes_handled() == pokes && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100us);
    program->signal(SIGKILL);
    // Tells a real push from a loop that ended at its deadline.
    ASSERT_GT(ship_->pokes_handled(), pokes);
    ASSERT_TRUE(program->wait_exit(10s));

    // Must be collected before program is reassigned, since the first process's output is reached
    // through it.
    const std::string before_kill = program->seen() + program->rest(200ms);
    program = start();
    std::vector<std::string> on_disk;
    EXPECT_TRUE(eventually([&] {
      // Filled ahead of the checks and kept outside the lambda, so a failure prints the disk as
      // last polled even when the ship's side did not match.
      on_disk = local();
      return ship_notes() == c.ship_notes && ship_folders() == c.ship_folders && on_disk == c.local;
    })) << ::testing::PrintToString(ship_notes())
        << ::testing::PrintToString(ship_folders()) << ::testing::PrintToString(on_disk)
        << "\n--- before the kill ---\n"
        << before_kill << "--- after ---\n"
        << program->seen() << program->rest(200ms);
    program->signal(SIGINT);
    EXPECT_TRUE(program->wait_exit(20s));
  }
}

}  // namespace
}  // namespace tandrel
