// `tandrel sync` as a user runs it, with what must never lose a text: the
// notebook's directory or the whole sync directory removed while it runs, a
// deselected notebook, an unreadable folder, a ship that went back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <devship/ship.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "settings/config.hpp"
#include "support/bounded_wait.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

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

// The sync directory moved away (an unmounted disk) and put back: syncing
// resumes, and what is saved there afterwards reaches the ship.
TEST_F(Headless, ASyncDirectoryPutBackIsSyncedAgain) {
  auto program = start();
  const auto away = tmp_.path() / "Notes.away";
  stdfs::rename(notes(), away);
  ASSERT_TRUE(program->wait_for("Paused: " + notes().string(), 20s)) << program->seen();
  stdfs::rename(away, notes());
  ASSERT_TRUE(program->wait_for("Resumed: " + notes().string() + " is back", 20s))
      << program->seen();
  testing::write_file(work("Welcome.md"), "saved after it came back\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Welcome", "saved after it came back\n"); }))
      << program->seen();
  stop(*program);
}

TEST_F(Headless, ADeselectedNotebookIsInert) {
  stop(*start());  // Work synced once: its records stay
  settings::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/journal"}, false},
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
  settings::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false},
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

// The program's command line for a test of permissions: root reads whatever
// chmod locks, so as root the program runs as nobody, who owns the test's
// files then. Nothing when nobody cannot run the built program here.
std::optional<std::vector<std::string>> as_unprivileged(const stdfs::path& dir,
                                                        std::vector<std::string> args) {
  if (::geteuid() != 0) {
    args.insert(args.begin(), testing::kTandrel);
    return args;
  }
  const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", testing::kTandrel};
  std::vector<std::string> probe = nobody;
  probe.push_back("--help");
  testing::Program check(probe[0], {probe.begin() + 1, probe.end()});
  const auto status = check.wait_exit(10s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return std::nullopt;
  }
  if (::lchown(dir.c_str(), 65534, 65534) != 0) return std::nullopt;
  args.insert(args.begin(), nobody.begin(), nobody.end());
  return args;
}

// A folder the program cannot read when it starts is unknown, not deleted:
// the ship keeps its notes, and once readable it syncs as before, with no
// note made twice.
TEST_F(Headless, AFolderUnreadableAtStartDeletesNothing) {
  stop(*start());
  const auto before = texts(*ship_);
  const auto line = as_unprivileged(tmp_.path(), {"sync", "--config", config().string()});
  if (!line) GTEST_SKIP() << "no unprivileged user can run " << testing::kTandrel;
  const auto run = [&] {
    auto program = std::make_unique<testing::Program>(
        line->front(), std::vector<std::string>{line->begin() + 1, line->end()},
        std::map<std::string, std::string>{{"TANDREL_LOG", "tandrel=info"}});
    EXPECT_TRUE(program->wait_for("Sync started", 20s)) << program->seen();
    return program;
  };

  const auto projects = notes() / "Work" / "Projects";
  stdfs::permissions(projects, stdfs::perms::none);
  auto program = run();
  // A note made after the start reaches the ship: the loop had its turns.
  testing::write_file(work("Later.md"), "later\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Later", "later\n"); })) << program->seen();
  auto with_later = before;
  with_later["Later"] = "later\n";
  EXPECT_EQ(texts(*ship_), with_later) << program->seen();

  stdfs::permissions(projects, stdfs::perms::owner_all);
  testing::write_file(projects / "Roadmap.md", "readable again\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Roadmap", "readable again\n"); }))
      << program->seen();
  stop(*program);
  with_later["Roadmap"] = "readable again\n";
  EXPECT_EQ(texts(*ship_), with_later);
}

// Files the user may take for notes are told about once each; a sync
// directory given as "~/..." is the one in the home directory.
TEST_F(Headless, FilesThatAreNoNotesAreToldOnceAndTildeMeansHome) {
  settings::save_config({ship_->url(), ship_->code(), "~/Notes", {"~zod/work"}, false}, config());
  testing::Program program(testing::kTandrel, {"sync", "--config", config().string()},
                           {{"TANDREL_LOG", "tandrel=info"}, {"HOME", tmp_.path().string()}});
  ASSERT_TRUE(program.wait_for("Sync started", 20s)) << program.seen();
  ASSERT_TRUE(stdfs::exists(work("Welcome.md")));
  const auto before = texts(*ship_);

  const std::pair<std::string, std::string> cases[] = {
      {"Work/Upper.MD", "Not synced: Work/Upper.MD — only .md files are notes"},
      {"Loose.md", "Not synced: Loose.md"},
  };
  for (const auto& [rel, said] : cases) {
    testing::write_file(notes() / rel, "text\n");
    EXPECT_TRUE(program.wait_for(said, 20s)) << rel << "\n" << program.seen();
  }
  testing::write_file(notes() / "Work/Upper.MD", "changed\n");
  testing::write_file(work("Later.md"), "later\n");
  EXPECT_TRUE(eventually([&] { return ship_has("Later", "later\n"); }));
  stop(program);
  const std::string seen = program.seen();
  std::size_t told = 0;
  const std::string line = "tandrel::activity: Not synced: Work/Upper.MD";
  for (auto at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << seen;
  auto with_later = before;
  with_later["Later"] = "later\n";
  EXPECT_EQ(texts(*ship_), with_later);
}

// What `tandrel deletions` prints, and its exit code.
std::pair<std::string, int> deletions(const std::filesystem::path& config,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"deletions", "--config", config.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  testing::Program cli(testing::kTandrel, args);
  std::string out = cli.rest(60s);
  const auto status = cli.wait_exit(10s);
  return {out, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

// What `tandrel deletions` says of a hold of notes removed here: the count,
// the notes by path, and which way each answer goes.
std::string held_here_text(std::size_t count, const std::vector<std::string>& paths) {
  std::string out = fmt::format(
      "Holding {} deletions in ~zod/work\n  Removed here, not deleted on the ship yet ({}):\n",
      count, count);
  for (const auto& path : paths) out += "    " + path + "\n";
  return out +
         "  --confirm deletes those removed here on the ship, for every member; --restore brings "
         "them back here from the ship\n";
}

// Removing more of a notebook than the limit deletes nothing on the ship
// until the user says so: the notes come back, or go for good. The hold
// names them.
TEST_F(Headless, RemovingMuchOfANotebookIsHeldUntilTheUserDecides) {
  settings::AppConfig config{ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false};
  settings::save_config(config, this->config());  // the default limit
  EXPECT_EQ(deletions(this->config()).second, 3) << "not running: nothing is held";
  auto program = start();
  const auto before = texts(*ship_);

  std::vector<std::string> projects;  // "Work/Projects/Roadmap.md", …
  for (const auto& e : stdfs::recursive_directory_iterator(notes() / "Work" / "Projects")) {
    if (e.is_regular_file()) projects.push_back(e.path().lexically_relative(notes()).string());
  }
  std::ranges::sort(projects);
  ASSERT_EQ(projects.size(), 4u);
  stdfs::remove_all(notes() / "Work" / "Projects");  // four of the seven: more than half
  ASSERT_TRUE(program->wait_for("Holding 4 deletions in ~zod/work", 20s)) << program->seen();
  EXPECT_EQ(deletions(this->config()), std::make_pair(held_here_text(4, projects), 0));
  EXPECT_EQ(deletions(this->config(), {"~zod/journal"}).first,
            "No deletions are held in ~zod/journal\n");
  EXPECT_EQ(texts(*ship_), before);

  EXPECT_EQ(deletions(this->config(), {"--restore"}).second, 0);
  EXPECT_TRUE(stdfs::exists(notes() / "Work" / "Projects" / "Roadmap.md"));
  EXPECT_EQ(deletions(this->config()).first, "No deletions are held\n");
  EXPECT_EQ(texts(*ship_), before);

  stdfs::remove_all(notes() / "Work" / "Projects");
  ASSERT_TRUE(eventually([&] {
    return deletions(this->config()).first == held_here_text(4, projects);
  })) << program->seen();
  EXPECT_EQ(deletions(this->config(), {"--confirm", "~zod/work"}),
            std::make_pair(std::string("Deleted on the ship: 4 notes of ~zod/work\n"), 0));
  EXPECT_TRUE(eventually([&] { return texts(*ship_).size() == before.size() - 4; }));
  stop(*program);
  EXPECT_FALSE(stdfs::exists(notes() / "Work" / "Projects"));
}

// Killed while it holds a deletion, the program says at its next start what
// became of the held notes: they are back, and nothing was deleted on the
// ship. Files put back while a deletion is held are not deleted by a
// confirm, and its words say so.
TEST_F(Headless, AHeldDeletionSurvivesAKillAndAConfirmSaysWhatItDid) {
  settings::AppConfig config{ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false};
  config.mass_delete_limit = {.count = 2, .share = 0.5};  // the sample's Work has 7 notes
  settings::save_config(config, this->config());
  auto program = start();
  const auto before = texts(*ship_);

  stdfs::remove_all(notes() / "Work" / "Projects");  // four of the seven
  ASSERT_TRUE(program->wait_for("Holding 4 deletions in ~zod/work", 20s)) << program->seen();
  program->signal(SIGKILL);
  ASSERT_TRUE(program->wait_exit(5s));
  EXPECT_TRUE(stdfs::exists(notes() / ".tandrel" / "held.json")) << program->seen();
  program = start();
  ASSERT_TRUE(
      program->wait_for("Deletions of ~zod/work were held for your word when tandrel "
                        "stopped, so none was carried out: 4 of the 4 notes are here "
                        "again. To delete them, delete them again",
                        20s))
      << program->seen();
  EXPECT_TRUE(stdfs::exists(notes() / "Work" / "Projects" / "Roadmap.md"));
  EXPECT_EQ(texts(*ship_), before);

  // Held again, then every file put back (as a checkout would) before the confirm.
  const auto kept = notes().parent_path() / "kept";
  stdfs::rename(notes() / "Work" / "Projects", kept);
  ASSERT_TRUE(eventually([&] {
    return deletions(this->config()).first.starts_with("Holding 4 deletions in ~zod/work\n");
  })) << program->seen();
  stdfs::rename(kept, notes() / "Work" / "Projects");
  EXPECT_EQ(deletions(this->config(), {"--confirm"}),
            std::make_pair(std::string("Deleted nothing on the ship in ~zod/work: the 4 held "
                                       "notes were back in place, so nothing was deleted for "
                                       "them\n"),
                           0));
  EXPECT_EQ(texts(*ship_), before);
  stop(*program);
}

// Deleting most of a 47-note notebook one note at a time, as a script or a
// file manager does, here or by the other member on the ship: the run of
// deletions is held once it passes the limit, with what went before named,
// and restoring brings every note back on both sides. Prints what went
// before the hold at each pace.
TEST_F(Headless, DeletingMostOfANotebookOneByOneIsHeldAndRestoredWhole) {
  struct Pace {
    const char* what;
    bool here;
    std::chrono::milliseconds apart;
  };
  for (const Pace pace :
       {Pace{"here, 20 ms apart", true, 20ms}, Pace{"here, 300 ms apart", true, 300ms},
        Pace{"on the ship, 100 ms apart", false, 100ms}}) {
    SCOPED_TRACE(pace.what);
    const std::uint64_t notebook = ship_note("Welcome")["notebookId"];
    const std::uint64_t folder = ship_->folders_json("~zod/work").at(0)["id"];
    std::vector<std::string> titles;
    for (int i = 0; titles.size() < 40; ++i) {
      titles.push_back(fmt::format("{} {}", pace.here ? "Here" : "There", i));
      ASSERT_TRUE(act("create-note", {{"notebookId", notebook},
                                      {"folderId", folder},
                                      {"title", titles.back()},
                                      {"bodyMd", titles.back() + "\n"}}));
    }
    const auto before = texts(*ship_);
    ASSERT_EQ(before.size(), 47u);
    auto program = start();
    for (int i = 0; i < 30; ++i) {
      if (pace.here) {
        stdfs::remove(work(titles[i] + ".md"));
      } else {
        ASSERT_TRUE(
            act("delete-note", {{"noteId", ship_note(titles[i])["id"]}, {"notebookId", notebook}}));
      }
      std::this_thread::sleep_for(pace.apart);
    }
    ASSERT_TRUE(program->wait_for("Holding ", 20s)) << program->seen();
    // The run's later deletions join the hold; then nothing more moves.
    std::this_thread::sleep_for(1500ms);
    const std::size_t on_ship = texts(*ship_).size();
    std::size_t files = 0;
    for (const auto& t : titles) files += stdfs::exists(work(t + ".md")) ? 1 : 0;
    const std::size_t went = pace.here ? 47 - on_ship : 40 - files;
    std::printf("[ figures ] %s: %zu of 30 went before the hold, %zu held\n", pace.what, went,
                30 - went);
    EXPECT_LE(went, 23u) << "more than half of the 47 notes must never go unasked";
    // The hold names the first ten of each side; --list names every note of
    // the run, held or gone before the hold.
    const std::string listed = deletions(this->config()).first;
    EXPECT_NE(listed.find(pace.here ? "  Removed here, not deleted on the ship yet ("
                                    : "  Deleted on the ship, their files still here ("),
              std::string::npos)
        << listed;
    if (30 - went > 10) {
      EXPECT_NE(listed.find(fmt::format("    \u2026 and {} more (tandrel deletions --list names "
                                        "them all)\n",
                                        30 - went - 10)),
                std::string::npos)
          << listed;
    }
    const std::string all = deletions(this->config(), {"--list"}).first;
    for (int i = 0; i < 30; ++i) {
      EXPECT_NE(all.find(fmt::format("    Work/{}.md\n", titles[i])), std::string::npos)
          << titles[i] << "\n"
          << all;
    }
    EXPECT_EQ(all.find("more (tandrel deletions --list"), std::string::npos) << all;
    EXPECT_EQ(deletions(this->config(), {"--restore"}).second, 0);
    ASSERT_TRUE(eventually([&] { return texts(*ship_).size() == 47; })) << program->seen();
    std::set<std::string> ship_texts;
    for (const auto& [title, text] : texts(*ship_)) ship_texts.insert(text);
    for (const auto& [title, text] : before) {
      EXPECT_TRUE(ship_texts.contains(text)) << title;
    }
    for (const auto& t : titles) EXPECT_EQ(read_file(work(t + ".md")), t + "\n");
    stop(*program);
    // The next pace starts from the seven notes of the sample.
    for (const auto& t : titles) {
      if (const auto n = ship_note(t); !n.is_null()) {
        ASSERT_TRUE(act("delete-note", {{"noteId", n["id"]}, {"notebookId", notebook}}));
      }
      stdfs::remove(work(t + ".md"));
    }
  }
}

// A ship restored from an older backup while the program was stopped: the
// texts written here since go back to it, and none is lost here.
TEST_F(Headless, AShipRestoredFromAnOlderBackupLosesNothingHere) {
  const auto ship_state = tmp_.path() / "ship.json";
  const auto backup = tmp_.path() / "backup.json";
  devship::Options options;
  options.seed_file = testing::sample_seed();
  options.state_file = ship_state.string();
  ship_.reset();
  ship_ = std::make_unique<devship::Ship>(options);
  settings::save_config({ship_->url(), ship_->code(), notes().string(), {"~zod/work"}, false},
                        config());
  stop(*start());
  stdfs::copy_file(ship_state, backup);

  auto program = start();
  testing::write_file(work("Welcome.md"), "newer here\n");
  testing::write_file(work("After.md"), "after the backup\n");
  ASSERT_TRUE(eventually([&] {
    return ship_has("Welcome", "newer here\n") && ship_has("After", "after the backup\n");
  }));
  stop(*program);

  const std::string url = ship_->url();
  options.port = std::stoi(url.substr(url.rfind(':') + 1));
  ship_.reset();
  stdfs::copy_file(backup, ship_state, stdfs::copy_options::overwrite_existing);
  ship_ = std::make_unique<devship::Ship>(options);
  ASSERT_FALSE(ship_has("After", "after the backup\n")) << "the ship went back";

  program = start();  // the catch-up before "Sync started" finds it
  EXPECT_NE(program->seen().find("The ship's notebook went back in time: ~zod/work"),
            std::string::npos)
      << program->seen();
  EXPECT_TRUE(eventually([&] {
    return ship_has("Welcome", "newer here\n") && ship_has("After", "after the backup\n");
  })) << program->seen();
  stop(*program);
  EXPECT_EQ(read_file(work("Welcome.md")), "newer here\n");
  EXPECT_EQ(read_file(work("After.md")), "after the backup\n");
}

}  // namespace
}  // namespace tandrel
