// The real Secret Service in a private session bus (see run.sh, which starts
// gnome-keyring there unlocked, then locked): the store itself, and
// `tandrel login` and `tandrel sync` as a user runs them against the
// simulated ship. Skips when no Secret Service answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <devship/ship.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "integration/tandrel_program.hpp"
#include "settings/config.hpp"
#include "settings/secret_store.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using settings::AppConfig;
using settings::SecretStore;
using testing::run_tandrel;
using testing::TempDir;

std::unique_ptr<SecretStore> session_keyring() { return settings::desktop_keyring(); }

// The environment of the session run.sh made, with no display.
std::map<std::string, std::optional<std::string>> session_env(const fs::path& home) {
  return {{"HOME", home.string()},       {"XDG_CONFIG_HOME", std::nullopt},
          {"TANDREL_LOG", std::nullopt}, {"TANDREL_KEYRING", std::nullopt},
          {"DISPLAY", std::nullopt},     {"WAYLAND_DISPLAY", std::nullopt}};
}

std::string file_code(const fs::path& path) {
  auto config = settings::load_config_checked(path);
  return config ? config->access_code : "<unreadable>";
}

// What another program sees in the keyring under our schema and attribute.
std::string secret_tool_lookup(const std::string& ship) {
  TempDir out;
  const std::string command = "secret-tool lookup xdg:schema app.tandrel.Tandrel ship '" + ship +
                              "' > " + (out / "code").string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return testing::read_file(out / "code");
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = session_keyring();
    if (!keyring_) GTEST_SKIP() << "No Secret Service on the session bus: run through run.sh";
  }

  std::unique_ptr<SecretStore> keyring_;
  TempDir home_;
};

TEST_F(Keyring, StoresLooksUpAndClearsTheCodeOfEachShip) {
  const std::string zod = "http://127.0.0.1:8080", nec = "https://nec.example/";
  ASSERT_TRUE(keyring_->store(zod, "code-of-zod").has_value());
  ASSERT_TRUE(keyring_->store(nec, "code-of-nec").has_value());
  ASSERT_TRUE(keyring_->store(zod, "newer-code-of-zod").has_value());  // replaces, not adds
  EXPECT_EQ(keyring_->lookup(zod).value(), "newer-code-of-zod");
  EXPECT_EQ(keyring_->lookup(nec).value(), "code-of-nec");
  EXPECT_EQ(keyring_->lookup("http://127.0.0.1:8081").value(), std::nullopt);
  if (std::system("command -v secret-tool >/dev/null") == 0) {
    EXPECT_EQ(secret_tool_lookup(zod), "newer-code-of-zod");
  }

  ASSERT_TRUE(keyring_->clear(zod).has_value());
  EXPECT_EQ(keyring_->lookup(zod).value(), std::nullopt);
  EXPECT_EQ(keyring_->lookup(nec).value(), "code-of-nec");
  EXPECT_TRUE(keyring_->clear(zod).has_value());  // nothing left to clear is fine
  ASSERT_TRUE(keyring_->clear(nec).has_value());
}

TEST_F(Keyring, LoginKeepsTheCodeThereAndSyncConnectsWithIt) {
  devship::Options options;
  options.seed_file = testing::sample_seed();
  devship::Ship ship(options);
  const fs::path config = home_ / "config.json";
  const fs::path notes = home_ / "Notes";
  settings::save_config({ship.url(), "", notes.string(), {"~zod/work"}, true}, config);

  // A wrong code first: refused, nothing kept anywhere.
  const auto refused =
      run_tandrel({"login", "--config", config}, session_env(home_.path()), "wrong-code\n");
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_EQ(keyring_->lookup(ship.url()).value(), std::nullopt);

  const auto login =
      run_tandrel({"login", "--config", config}, session_env(home_.path()), ship.code() + "\n");
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Logged in to ~zod"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("Saved the access code in the desktop keyring."), std::string::npos)
      << login.out;
  EXPECT_EQ((login.out + login.err).find(ship.code()), std::string::npos);
  EXPECT_EQ(file_code(config), "");
  EXPECT_EQ(keyring_->lookup(ship.url()).value(), ship.code());

  testing::Program sync(testing::built("tandrel"), {"sync", "--config", config.string()},
                        {{"HOME", home_.path().string()}, {"TANDREL_LOG", "tandrel=info"}});
  EXPECT_TRUE(sync.wait_for("Sync started", std::chrono::seconds(30))) << sync.seen();
  EXPECT_TRUE(fs::exists(notes / "Work")) << sync.seen();
  EXPECT_EQ(sync.seen().find(ship.code()), std::string::npos);
  // The keyring's bus thread must leave Ctrl-C to the program: it stops cleanly.
  sync.signal(SIGINT);
  const auto status = sync.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

TEST_F(Keyring, AFileFromAnOlderBuildGivesItsCodeToTheKeyringAtTheNextSave) {
  devship::Options options;
  options.seed_file = testing::sample_seed();
  devship::Ship ship(options);
  const fs::path config = home_ / "config.json";
  settings::save_config({ship.url(), ship.code(), (home_ / "Notes").string(), {}, true}, config);

  // Reading does not move it; `select` saves the configuration, which does.
  const auto listed = run_tandrel({"notebooks", "--config", config}, session_env(home_.path()));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(file_code(config), ship.code());
  const auto selected =
      run_tandrel({"select", "~zod/work", "--config", config}, session_env(home_.path()));
  ASSERT_EQ(selected.exit_code, 0) << selected.err;
  EXPECT_EQ(file_code(config), "");
  EXPECT_EQ(keyring_->lookup(ship.url()).value(), ship.code());
  const auto again = run_tandrel({"notebooks", "--config", config}, session_env(home_.path()));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  ASSERT_TRUE(keyring_->clear(ship.url()).has_value());
}

// gnome-keyring without its login collection unlocked: it answers on the bus
// but takes nothing, as a locked keyring without anyone to unlock it does.
class LockedKeyring : public Keyring {};

TEST_F(LockedKeyring, LoginKeepsTheCodeInTheFileWithOneWarning) {
  ASSERT_FALSE(keyring_->store("http://127.0.0.1:1", "x").has_value());
  devship::Options options;
  options.seed_file = testing::sample_seed();
  devship::Ship ship(options);
  const fs::path config = home_ / "config.json";
  settings::save_config({ship.url(), "", (home_ / "Notes").string(), {}, true}, config);

  const auto login =
      run_tandrel({"login", "--config", config}, session_env(home_.path()), ship.code() + "\n");
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Saved the access code in " + config.string()), std::string::npos)
      << login.out;
  EXPECT_EQ(file_code(config), ship.code());
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One warning line, naming the file, without the code.
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = login.err.find("warning", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << login.err;
  EXPECT_NE(login.err.find("could not be kept in the desktop keyring"), std::string::npos)
      << login.err;
  EXPECT_EQ((login.out + login.err).find(ship.code()), std::string::npos);

  const auto listed = run_tandrel({"notebooks", "--config", config}, session_env(home_.path()));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
}

// A keyring that held the code and was locked since (a timeout, a screen
// lock), with nobody to unlock it: told as locked, not as no code saved.
class LockedItem : public Keyring {};

TEST_F(LockedItem, IsToldAsLockedNotAsNoCode) {
  const std::string url = "http://127.0.0.1:1";  // never asked: there is no code to send
  ASSERT_TRUE(keyring_->store(url, "code-of-zod").has_value());
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  const auto looked = keyring_->lookup(url);
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().kind, settings::SecretError::Kind::Locked);

  const fs::path config = home_ / "config.json";
  settings::save_config({url, "", (home_ / "Notes").string(), {"~zod/work"}, true}, config);
  const auto listed = run_tandrel({"notebooks", "--config", config}, session_env(home_.path()));
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.err,
            "The desktop keyring is locked: unlock it to use the access code kept there\n");
}

}  // namespace
}  // namespace tandrel
