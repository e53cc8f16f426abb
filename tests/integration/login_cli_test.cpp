// `tandrel login` without a keyring, its code piped in, against the
// simulated ship: what it keeps, what it refuses, and that the commands
// needing the ship then work. (With a real keyring: tests/keyring.)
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
using testing::run_tandrel;
using testing::TempDir;

// gtest makes a new fixture for each test, so each one starts with its own running ship and a home
// directory that holds no configuration. The ship is held by pointer because its options are
// filled in the constructor body, after the members have been initialised.
class LoginCommand : public ::testing::Test {
 protected:
  LoginCommand() {
    devship::Options options;
    options.seed_file = testing::sample_seed();
    ship_ = std::make_unique<devship::Ship>(options);
  }
  // Tests compare the whole configuration with one built here, so they also notice a login that
  // changes the directory, the notebooks or the last flag. An empty url gives a configuration that
  // names no ship.
  AppConfig without_code(const std::string& url) const {
    return {url, "", (home_ / "Notes").string(), {"~zod/work"}, false};
  }
  // A file that cannot be loaded becomes nullopt and the error is dropped. Compared with an
  // expected AppConfig, nullopt is unequal, so the check fails without a separate test for it.
  std::optional<AppConfig> written() const {
    auto config = settings::load_config_checked(config_);
    if (!config) return std::nullopt;
    return *config;
  }
  // The input is all the program can read: callers add the newline that ends an answer, and an
  // empty string means the input ends before any answer.
  testing::ProgramRun login(const std::string& input) const {
    return run_tandrel({"login", "--config", config_}, home_env(home_.path()), input);
  }

  std::unique_ptr<devship::Ship> ship_;
  TempDir home_;
  // Initialised from home_, so it must stay declared after it.
  fs::path config_ = home_ / "tandrel.json";
};

TEST_F(LoginCommand, APipedCodeIsCheckedKeptOwnerOnlyAndNeverShown) {
  settings::save_config(without_code(ship_->url()), config_);
  // Before: nothing to log in with, and the way out named.
  const auto before = run_tandrel({"notebooks", "--config", config_}, home_env(home_.path()));
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_EQ(before.err, "No access code is saved for the ship at " + ship_->url() +
                            ". Save one with tandrel login --config " + config_.string() + "\n");

  const auto run = login(ship_->code() + "\n");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The prompt and the result share one line because piped input is not echoed, so the newline
  // typed after the code never reaches stdout.
  EXPECT_EQ(run.out, "Access code for " + ship_->url() +
                         " (+code in the ship's Dojo; not shown): Logged in to ~zod at " +
                         ship_->url() + ".\nSaved the access code in " + config_.string() +
                         " (readable by you only).\n");
  EXPECT_EQ(run.err, "");
  AppConfig expected = without_code(ship_->url());
  expected.access_code = ship_->code();
  EXPECT_EQ(written(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns, leaving the permissions: 0600 is
  // read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto listed = run_tandrel({"notebooks", "--config", config_}, home_env(home_.path()));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("~zod/work"), std::string::npos);
}

TEST_F(LoginCommand, ARefusedOrMissingCodeKeepsNothing) {
  struct Case {
    std::string name;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a wrong code", "not-the-code\n",
       "Authentication failed: 400 Bad Request. The ship refused the access code: get the "
       "current one with +code in the ship's Dojo and set it as access_code. Nothing was saved"},
      {"no answer", "", "Login stopped: no access code given. Nothing was saved"},
      {"an empty answer", "\n", "Login stopped: no access code given. Nothing was saved"},
  };
  // An old code is in place so that an untouched file can be told from one whose code was emptied
  // or overwritten; with no code before, an emptied one would look the same.
  AppConfig before = without_code(ship_->url());
  before.access_code = "the-old-code";
  for (const auto& c : cases) {
    // Saved again for each case, so a case that changes the file cannot affect the next.
    settings::save_config(before, config_);
    const auto run = login(c.input);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.err, c.err + "\n") << c.name;
    EXPECT_EQ(written(), before) << c.name;
    EXPECT_EQ(run.out.find("Saved"), std::string::npos) << c.name;
  }
}

TEST_F(LoginCommand, AShipAwayGetsTheCodeUncheckedWithANote) {
  std::string down_url;
  {
    // The ship lives only in this block, which leaves an address that was real a moment ago and
    // has no ship behind it. The string is declared outside so that it outlives the ship.
    devship::Ship gone(devship::Options{});
    down_url = gone.url();
  }
  settings::save_config(without_code(down_url), config_);
  const auto run = login("some-code\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(
      run.err.starts_with("Could not check the access code on the ship, saving it "
                          "unchecked: HTTP error: cannot reach the ship at " +
                          down_url))
      << run.err;
  EXPECT_NE(run.out.find("Saved the access code in " + config_.string()), std::string::npos);
  // Stops the test here if nothing loads, since the next line dereferences the optional.
  ASSERT_TRUE(written());
  EXPECT_EQ(written()->access_code, "some-code");
  EXPECT_EQ((run.out + run.err).find("some-code"), std::string::npos);
}

TEST_F(LoginCommand, NeedsAConfigurationWithAShip) {
  // Nothing has been saved yet, so this run must come before the save below to meet a missing file
  // rather than a missing URL.
  const auto missing = login(ship_->code() + "\n");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Configuration file " + config_.string() +
                             " does not exist. Make one with tandrel setup --config " +
                             config_.string() + "\n");

  settings::save_config(without_code(""), config_);
  const auto no_ship = login(ship_->code() + "\n");
  EXPECT_EQ(no_ship.exit_code, 1);
  EXPECT_TRUE(no_ship.err.starts_with("No ship URL is configured in " + config_.string()))
      << no_ship.err;
  // The code was piped in, but without a ship to belong to it must not reach the file.
  EXPECT_EQ(written()->access_code, "");
}

}  // namespace
}  // namespace tandrel
