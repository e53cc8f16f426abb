// `tandrel setup` and the ship check of `tandrel select`, run as a user would
// against the simulated ship: answers piped in, or every step as an option.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <devship/ship.hpp>
#include <string>
#include <vector>

#include "integration/tandrel_program.hpp"
#include "settings/config.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using settings::AppConfig;
using testing::home_env;
using testing::read_file;
using testing::run_tandrel;
using testing::TempDir;

// The ship is a plain member here, so its options have to be ready before the constructor body
// runs; sample() supplies them in the member initialiser. As config_ is built from home_, it must
// stay below it.
class SetupCommand : public ::testing::Test {
 protected:
  // Static because it runs while the fixture is still being constructed, when it must not touch
  // other members.
  static devship::Options sample() {
    devship::Options options;
    options.seed_file = testing::sample_seed();
    return options;
  }
  // The order is the ship's own, and the numbers setup accepts count from one in that order, so
  // answer 1 means element 0 here.
  std::vector<std::string> flags() const {
    std::vector<std::string> out;
    for (const auto& entry : ship_.notebooks_json()) {
      out.push_back(entry["host"].get<std::string>() + "/" + entry["flagName"].get<std::string>());
    }
    return out;
  }
  // A missing file and one that does not parse both give nullopt; tests that must tell them apart
  // ask fs::exists themselves.
  std::optional<AppConfig> written() const {
    if (!fs::exists(config_)) return std::nullopt;
    auto parsed = settings::parse_config(read_file(config_));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  devship::Ship ship_{sample()};
  TempDir home_;
  fs::path config_ = home_ / "tandrel.json";
};

TEST_F(SetupCommand, PipedAnswersLogInChooseAndWriteAConfigurationThatWorks) {
  const auto all = flags();
  // The first case picks the element at index 2, so at least three notebooks are needed.
  ASSERT_GE(all.size(), 3u);
  struct Case {
    std::string name;
    std::string input;
    AppConfig expected;
  };
  // Answers are read a line at a time: URL, code, notebooks, directory. In the second case the
  // first of the three newlines ends the code and the other two are the empty answers. The ~ in
  // the first case becomes home_ because home_env points HOME there.
  const std::vector<Case> cases = {
      {"a number and a flag, a directory below home given with ~",
       ship_.url() + "\n" + ship_.code() + "\n1, " + all[2] + "\n~/Synced\n",
       {ship_.url(), ship_.code(), (home_ / "Synced").string(), {all[0], all[2]}, true}},
      {"Enter takes every notebook and the default directory",
       ship_.url() + "\n" + ship_.code() + "\n\n\n",
       {ship_.url(), ship_.code(), (home_ / "Notes").string(), all, true}},
  };
  for (const auto& c : cases) {
    // Removes what the previous case wrote, so that each run starts without a configuration. On
    // the first pass there is nothing to remove, which is not an error.
    fs::remove(config_);
    const auto run = run_tandrel({"setup", "--config", config_}, home_env(home_.path()), c.input);
    ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(written(), c.expected) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    // The list to choose from, and the code nowhere in what was shown.
    for (const auto& flag : all) EXPECT_NE(run.out.find(flag), std::string::npos) << c.name;
    EXPECT_EQ((run.out + run.err).find(ship_.code()), std::string::npos) << c.name;
    EXPECT_NE(run.out.find("Start syncing with: tandrel sync --config " + config_.string()),
              std::string::npos)
        << c.name;
  }
  // What setup wrote is enough for the commands that need the ship.
  const auto listed = run_tandrel({"notebooks", "--config", config_}, home_env(home_.path()));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
}

TEST_F(SetupCommand, EveryStepAsAnOptionAsksNothing) {
  // The space in the name shows that the directory is taken as one argument and saved whole.
  const auto dir = home_ / "Work notes";
  // No input is passed, so a step that still asked would find its input at an end. The slash added
  // to the URL is expected back in the file: the address is saved as given.
  const auto run = run_tandrel({"setup", "--config", config_, "--url", ship_.url() + "/", "--code",
                                ship_.code(), "--notebook", "~zod/work", "--dir", dir},
                               home_env(home_.path()));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(written(),
            (AppConfig{ship_.url() + "/", ship_.code(), dir.string(), {"~zod/work"}, true}));
  // A prompt could be printed and then passed over without failing the run, so the output is
  // searched as well.
  for (const char* prompt : {"Ship URL", "Access code", "Notebooks to sync", "Sync directory"}) {
    EXPECT_EQ(run.out.find(prompt), std::string::npos) << run.out;
  }
}

TEST_F(SetupCommand, AFailedStepWritesNothingAndSaysWhy) {
  // A plain file that one case below names as the sync directory.
  testing::write_file(home_ / "a-file", "x");
  // Enough to get past the URL and code steps, so that a case using it fails at the notebooks or
  // the directory instead.
  const std::vector<std::string> to_ship = {"--url", ship_.url(), "--code", ship_.code()};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"setup", "--config", config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Takes the first list by value and extends the copy, so to_ship stays as it is for the next
  // case.
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Each case gets through the earlier steps and fails at one: --no-notebooks, for example, passes
  // the notebook step so that the directory is reached. The answer 7 relies on the sample ship
  // having fewer than seven notebooks. The last case ends its input after the URL, leaving the
  // code without an answer.
  const std::vector<Case> cases = {
      {with({}), ship_.url() + "\nnot-the-code\n",
       "Authentication failed: 400 Bad Request. The ship refused the access code: get the "
       "current one with +code in the ship's Dojo and set it as access_code"},
      {with(plus(to_ship, {"--notebook", "~zod/nosuch"})), "",
       "Notebook ~zod/nosuch not found on ship. Choose notebooks the ship has for "
       "selected_notebooks (tandrel notebooks lists them)"},
      {with(to_ship), "7\n", "7 is not a number from the list"},
      {with(plus(to_ship, {"--no-notebooks", "--dir", (home_ / "a-file").string()})), "",
       "IO error: Not a directory (os error 20): " + (home_ / "a-file").string() +
           ". sync_dir must name a directory this user can write (a missing one is made)"},
      {with({"--url", "localhost:8080"}), "",
       "Ship URL localhost:8080 is not usable: give the ship's web address, starting with "
       "http:// or https:// (such as http://localhost:8080)"},
      {with({}), ship_.url() + "\n",
       "Setup stopped: no answer for the access code. Nothing was written"},
  };
  for (const auto& c : cases) {
    const auto run = run_tandrel(c.args, home_env(home_.path()), c.input);
    EXPECT_EQ(run.exit_code, 1) << c.err;
    EXPECT_EQ(run.err, c.err + "\n");
    // This also keeps the cases independent: as no run may leave a file, the loop has nothing to
    // clean up.
    EXPECT_FALSE(fs::exists(config_)) << c.err;
  }
  // A directory nobody may write in, not even root (the cause is the
  // system's: denied or not permitted).
  const auto unwritable =
      run_tandrel(with(plus(to_ship, {"--no-notebooks", "--dir", "/sys/tandrel-notes"})),
                  home_env(home_.path()));
  EXPECT_EQ(unwritable.exit_code, 1);
  // The target does not exist, so the message names its parent, /sys, as the place that cannot be
  // written.
  EXPECT_TRUE(
      unwritable.err.starts_with("Cannot write in /sys, where /sys/tandrel-notes would be made ("))
      << unwritable.err;
  EXPECT_TRUE(unwritable.err.ends_with("). Choose a directory of your own, such as ~/Notes\n"))
      << unwritable.err;
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(SetupCommand, SelectRefusesANotebookTheShipLacks) {
  const AppConfig before{
      ship_.url(), ship_.code(), (home_ / "Notes").string(), {"~zod/work"}, true};
  settings::save_config(before, config_);
  // One known and one unknown notebook together: the refusal must cover the whole command, so
  // ~zod/journal may not be taken on its own.
  const auto refused = run_tandrel({"select", "~zod/journal", "~zod/nosuch", "--config", config_},
                                   home_env(home_.path()));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Notebook ~zod/nosuch not found on ship. Choose notebooks the ship has for "
            "selected_notebooks (tandrel notebooks lists them)\n");
  EXPECT_EQ(written(), before);

  const auto taken =
      run_tandrel({"select", "~zod/journal", "--config", config_}, home_env(home_.path()));
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  ASSERT_TRUE(written());
  // The selection is replaced, not extended: ~zod/work, saved before, is gone.
  EXPECT_EQ(written()->selected_notebooks, std::vector<std::string>{"~zod/journal"});
}

}  // namespace
}  // namespace tandrel
