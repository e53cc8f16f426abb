// `tandrel sync` as a user runs it, with the removals that must never empty
// a notebook on the ship: the notebook's directory or the whole sync
// directory removed while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <devship/ship.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "commands/config.hpp"
#include "e2e/headless_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Headless;
using testing::read_file;

// Every note of the notebook on the ship, title -> text.
std::map<std::string, std::string> texts(devship::Ship& ship) {
  std::map<std::string, std::string> out;
  for (const auto& n : ship.notes_json("~zod/work")) out[n["title"]] = n["bodyMd"];
  return out;
}

TEST_F(Headless, RemovingANotebookDirectoryRestoresItAndDeletesNothingOnTheShip) {
  auto program = start();
  const auto before = texts(*ship_);
  ASSERT_FALSE(before.empty());
  const std::string welcome = read_file(work("Welcome.md"));

  stdfs::remove_all(notes() / "Work");
  ASSERT_TRUE(program->wait_for("Restored Work from the ship", 20s)) << program->seen();
  EXPECT_TRUE(eventually([&] {
    return stdfs::exists(work("Welcome.md")) && read_file(work("Welcome.md")) == welcome;
  }));
  EXPECT_TRUE(stdfs::is_directory(notes() / "Work" / "Projects"));
  EXPECT_EQ(texts(*ship_), before);

  // Syncing goes on in the restored directory.
  testing::write_file(work("Welcome.md"), "after the restore\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "after the restore\n"); }));
  stop(*program);
  EXPECT_EQ(texts(*ship_).size(), before.size());
}

TEST_F(Headless, RemovingTheSyncDirectoryPausesAndDeletesNothingOnTheShip) {
  auto program = start();
  const auto before = texts(*ship_);
  ASSERT_FALSE(before.empty());

  stdfs::remove_all(notes());
  ASSERT_TRUE(program->wait_for("Paused: " + notes().string(), 20s)) << program->seen();
  // A change on the ship meanwhile is not written into a directory made anew.
  ASSERT_TRUE(update("Welcome", "changed on the ship\n"));
  EXPECT_FALSE(eventually([&] { return stdfs::exists(notes()); }, 2s));
  stop(*program);
  EXPECT_FALSE(stdfs::exists(notes())) << "nothing written where the directory was";
  auto after = texts(*ship_);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.at("Welcome"), "changed on the ship\n");
}

TEST_F(Headless, ADeselectedNotebookIsInert) {
  stop(*start());  // Work synced once: its records stay
  commands::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/journal"}, false},
                        config());
  const auto before = texts(*ship_);
  auto program = start();
  testing::write_file(work("Welcome.md"), "edited while deselected\n");
  testing::write_file(work("New.md"), "new while deselected\n");
  stdfs::remove_all(notes() / "Work" / "Projects");
  // A note made in the selected notebook after those reaches the ship: the
  // loop has seen them by then.
  const auto journal = notes() / "Journal \u2013 Tagebuch";
  ASSERT_TRUE(stdfs::is_directory(journal));
  testing::write_file(journal / "Later.md", "later\n");
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : ship_->notes_json("~zod/journal")) {
      if (n["title"] == "Later") return true;
    }
    return false;
  }));
  stop(*program);
  EXPECT_EQ(texts(*ship_), before);

  // Selected again, the edit made meanwhile is sent and the deleted folder's
  // notes come back from the ship.
  commands::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false},
                        config());
  program = start();
  EXPECT_TRUE(eventually([&] {
    return ship_has("Welcome", "edited while deselected\n") &&
           ship_has("New", "new while deselected\n");
  }));
  EXPECT_TRUE(stdfs::is_directory(notes() / "Work" / "Projects"));
  stop(*program);
  EXPECT_EQ(texts(*ship_).size(), before.size() + 1);
}

}  // namespace
}  // namespace tandrel
