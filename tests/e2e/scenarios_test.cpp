// The shared edit scenarios against `tandrel sync` and the HTTP ship: the
// same table the in-process rig runs, here with the real watcher, stream
// and timing.
#include "support/scenarios.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

namespace tandrel {
namespace {

// Supplies the hooks a shared scenario calls through Sides: their_ hooks change the ship by pokes,
// the local ones change real files under the notes directory. The parameter is an index into the
// scenario table, so each entry runs as its own test with a fresh fixture.
class Scenarios : public testing::Headless,
                  public testing::Sides,
                  public ::testing::WithParamInterface<std::size_t> {
 protected:
  void their_update(const std::string& title, const std::string& body) override {
    // A failed ASSERT leaves only this override: the failure is recorded, but the scenario goes on
    // with its next step.
    const auto done = update(title, body);
    ASSERT_TRUE(done) << done.error();
  }
  std::filesystem::path work(const std::string& rel) const override { return Headless::work(rel); }
  void touched(const std::string&) override {}  // the program's watcher sees it
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void their_rename(const std::string& title, const std::string& to) override {
    const auto n = ship_note(title);
    const auto done =
        act("rename-note", {{"noteId", n["id"]}, {"notebookId", n["notebookId"]}, {"title", to}});
    ASSERT_TRUE(done) << done.error();
  }
  void their_folder_rename(const std::string& name, const std::string& to) override {
    // The ship renames by id, so the folder is looked up by name first. The first match is renamed
    // and ends the search; no match fails the test instead of passing silently.
    for (const auto& f : ship_->folders_json("~zod/work")) {
      if (f["name"] != name) continue;
      const auto done = act("rename-folder",
                            {{"folderId", f["id"]}, {"notebookId", f["notebookId"]}, {"name", to}});
      ASSERT_TRUE(done) << done.error();
      return;
    }
    ADD_FAILURE() << "no folder " << name;
  }
  std::filesystem::path top(const std::string& rel) const override { return notes() / rel; }
  void rename(const std::string& from, const std::string& to) override {
    std::filesystem::rename(top(from), top(to));
  }
  void arrived(const std::string& rel) override {
    // Waits for the file by polling, and the scenario continues even if it never appears.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(work(rel)); })) << rel;
  }
  void lose_next_answer() override { ship_->lose_next_poke_answer(); }

  // The note texts on disk, without their titles. A multiset keeps duplicates: one text in two
  // files counts twice, so a note made twice can't pass for one.
  std::multiset<std::string> here() const {
    std::multiset<std::string> out;
    // Only Work is walked, matching the one notebook there() reads; the iterator throws if that
    // folder is missing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(notes() / "Work")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md") {
        out.insert(testing::read_file(entry.path()));
      }
    }
    return out;
  }
  std::multiset<std::string> there() const {
    std::multiset<std::string> out;
    for (const auto& n : ship_->notes_json("~zod/work")) out.insert(n["bodyMd"]);
    return out;
  }
};

TEST_P(Scenarios, KeepEveryTextAndAgree) {
  const auto& scenario = testing::scenarios().at(GetParam());
  // A second notebook beside Work, for what moves between the two.
  settings::save_config(
      {ship_->url(), ship_->code(), notes().string(), {"~zod/work", "~zod/journal"}, false},
      config());
  // A lost answer is given up on soon.
  auto program = start({"--answer-ms", "2000"});
  ASSERT_TRUE(testing::attached(*program)) << program->seen();
  // Runs the steps, which call back into the overrides above.
  scenario.act(*this);
  // The sides may agree in the moment before the program acts: once it has
  // had time to, they must still (or again) agree.
  for (const auto later : {std::chrono::milliseconds(0), std::chrono::milliseconds(1500)}) {
    // The second round starts 1500 ms after the first has finished, not after the edits.
    std::this_thread::sleep_for(later);
    std::optional<std::string> problem;
    EXPECT_TRUE(testing::eventually([&] {
      // Both sides are read afresh on each poll, and the last mismatch stays in problem for the
      // failure message.
      problem = testing::scenario_problem(scenario, here(), there());
      return !problem;
    })) << *problem
        << "\n"
        << program->seen() << program->rest(std::chrono::milliseconds(500));
  }
  stop(*program);
}

// gtest accepts no spaces or punctuation in test names, so these are dropped and the next letter
// is capitalised: "edit, then move" would give "EditThenMove".
std::string test_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string out;
  bool upper = true;
  for (const char c : std::string(testing::scenarios().at(info.param).name)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Range excludes its end, so the indexes run from 0 to size - 1 and at() stays in bounds.
INSTANTIATE_TEST_SUITE_P(Shared, Scenarios,
                         ::testing::Range<std::size_t>(0, testing::scenarios().size()), test_name);

}  // namespace
}  // namespace tandrel
