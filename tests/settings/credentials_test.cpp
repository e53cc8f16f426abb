// Where the access code ends up, against a keyring that works, refuses,
// forgets or is locked: the code must always be found again, and the log
// must never show it.
#include "settings/credentials.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "page/page_commands.hpp"
#include "support/fake_keyring.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::settings {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr const char* kShip = "http://zod.test:8080";
constexpr const char* kCode = "lidlut-tabwed-pillex-ridrup";
constexpr const char* kOldCode = "sampel-palnet-sampel-palnet";

using testing::FakeKeyring;
using Mode = FakeKeyring::Mode;

// The settings file read as a program reads it: as it stands, then its code found.
std::expected<AppConfig, ConfigError> load_with_code(const std::filesystem::path& path,
                                                     SecretStore* keyring) {
  // A file that fails to load returns its error here, before the keyring is asked at all. The
  // `keyring` pointer may be null, which stands for a desktop without one.
  auto config = load_config_checked(path);
  if (!config) return config;
  return with_code(std::move(*config), keyring);
}

// Every configuration built here differs only in its code, so a test can change the code and
// expect the other settings to come back as they were.
AppConfig keyring_test_config(std::string code) {
  return {kShip, std::move(code), "/home/me/Notes", {"~zod/work"}, true};
}

// This reads the file without `with_code`, so it shows what the file itself holds and not what the
// keyring would fill in. An unreadable file gives a marker that equals no expected code, so it
// fails the comparison instead of passing for an empty code.
std::string file_code(const std::filesystem::path& path) {
  auto config = load_config_checked(path);
  return config ? config->access_code : "<unreadable>";
}

// No warning shows the code, and there are `expected` of them.
void expect_warnings(const LogCapture& log, std::size_t expected, const std::string& name) {
  std::size_t warnings = 0;
  // Every captured line is searched for both codes, whatever its level; only the lines that start
  // with "warning " are counted.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(kCode), std::string::npos) << name << ": " << line;
    EXPECT_EQ(line.find(kOldCode), std::string::npos) << name << ": " << line;
    if (line.starts_with("warning ")) ++warnings;
  }
  EXPECT_EQ(warnings, expected) << name;
}

TEST(Credentials, ASaveKeepsTheCodeWhereItCanBeReadBack) {
  struct Case {
    std::string name;
    std::optional<Mode> keyring;  // none: no keyring on this desktop
    std::string in_file;          // the file's code before the save
    std::string in_keyring;       // the keyring's code before the save
    std::string saved;            // the code the save is given
    CodePlace place;
    std::string file_after;
    // No value means the keyring must hold nothing for `kShip`. The row without a keyring leaves
    // it unset too, but there it is not compared.
    std::optional<std::string> keyring_after;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"no keyring: the file holds it", std::nullopt, "", "", kCode, CodePlace::File, kCode,
       std::nullopt, 0},
      {"a keyring: it holds the code, the file none", Mode::Working, "", "", kCode,
       CodePlace::Keyring, "", kCode, 0},
      {"a file from an older build: its code moves into the keyring", Mode::Working, kCode, "",
       kCode, CodePlace::Keyring, "", kCode, 0},
      {"a new code replaces the keyring's", Mode::Working, "", kOldCode, kCode, CodePlace::Keyring,
       "", kCode, 0},
      {"a refusing keyring: the file keeps it", Mode::Refusing, "", "", kCode, CodePlace::File,
       kCode, std::nullopt, 1},
      {"a keyring that loses it: the file keeps it", Mode::Forgetful, kCode, "", kCode,
       CodePlace::File, kCode, std::nullopt, 1},
      {"a locked keyring: the file keeps it", Mode::Locked, "", "", kCode, CodePlace::File, kCode,
       std::nullopt, 1},
      {"no code to save: the keyring's stays", Mode::Working, "", kCode, "", CodePlace::Nowhere, "",
       kCode, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "config.json";
    // The starting file is written by plain `save_config`, which leaves the code in the file, as a
    // build that knows no keyring would.
    save_config(keyring_test_config(c.in_file), path);
    std::optional<FakeKeyring> keyring;
    if (c.keyring) keyring.emplace(*c.keyring);
    // The code is put straight into `held`, without going through the keyring's own calls, so the
    // mode has no say in the setup. An empty string in the row means no entry, not an entry with
    // an empty code.
    if (keyring && !c.in_keyring.empty()) keyring->held[kShip] = c.in_keyring;
    FakeKeyring* store = keyring ? &*keyring : nullptr;

    // The capture starts after the setup and is read after the load below, so a row's warning
    // count covers the save and the next read together.
    LogCapture log("tandrel::keyring");
    const auto place = save_with_code(keyring_test_config(c.saved), path, store);
    ASSERT_TRUE(place.has_value()) << c.name;
    EXPECT_EQ(*place, c.place) << c.name;
    EXPECT_EQ(file_code(path), c.file_after) << c.name;
    if (keyring) {
      const auto held = keyring->held.find(kShip);
      // A missing entry becomes no value, so it stays distinct from an entry that holds an empty
      // code.
      EXPECT_EQ(held == keyring->held.end() ? std::nullopt : std::optional(held->second),
                c.keyring_after)
          << c.name;
    }
    // Nothing is lost: whoever reads the configuration next gets the code.
    const auto read = load_with_code(path, store);
    ASSERT_TRUE(read.has_value()) << c.name;
    // This holds for the last row too: there an empty code was saved and the file has none, so
    // `kCode` can only come from the keyring entry the save left alone.
    EXPECT_EQ(read->access_code, kCode) << c.name;
    EXPECT_EQ(read->selected_notebooks, std::vector<std::string>{"~zod/work"}) << c.name;
    expect_warnings(log, c.warnings, c.name);
  }
}

TEST(Credentials, ReadingPrefersTheFilesCodeAndSurvivesALockedKeyring) {
  TempDir dir;
  const auto path = dir / "config.json";
  FakeKeyring keyring(Mode::Working);
  // The keyring's code differs from the one the file gets, so the result tells which of the two
  // answered.
  keyring.held[kShip] = kOldCode;
  keyring.held["http://other.test"] = "other-code";

  // A file that still holds a code keeps working with it.
  save_config(keyring_test_config(kCode), path);
  EXPECT_EQ(load_with_code(path, &keyring)->access_code, kCode);
  // Without one, the keyring's code for this ship, and only this ship.
  save_config(keyring_test_config(""), path);
  EXPECT_EQ(load_with_code(path, &keyring)->access_code, kOldCode);
  keyring.held.erase(kShip);
  // The other ship's code is still held at this point, so an empty result shows that the lookup
  // goes by ship and does not take whatever entry there is.
  EXPECT_EQ(load_with_code(path, &keyring)->access_code, "");

  LogCapture log("tandrel::keyring");
  FakeKeyring locked(Mode::Locked);
  // The file has no code here, so the locked keyring really is asked. Its failure costs one
  // warning and leaves the code empty, but the configuration still loads.
  EXPECT_EQ(load_with_code(path, &locked)->access_code, "");
  expect_warnings(log, 1, "locked");
}

TEST(Credentials, LoginStoresTheCodeAloneAndTakesItOutOfTheFile) {
  struct Case {
    std::string name;
    std::optional<Mode> keyring;
    CodePlace place;
    std::string file_after;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"no keyring", std::nullopt, CodePlace::File, kCode, 0},
      {"a keyring", Mode::Working, CodePlace::Keyring, "", 0},
      {"a refusing keyring", Mode::Refusing, CodePlace::File, kCode, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "config.json";
    // An old code in the file, as a build without keyring left it.
    AppConfig before = keyring_test_config(kOldCode);
    // The limit is set so that the comparison at the end of the loop also covers a setting that
    // `keyring_test_config` leaves alone.
    before.mass_delete_limit = {.count = 40, .share = 0.25};
    save_config(before, path);
    std::optional<FakeKeyring> keyring;
    if (c.keyring) keyring.emplace(*c.keyring);
    FakeKeyring* store = keyring ? &*keyring : nullptr;

    LogCapture log("tandrel::keyring");
    // Only the path, the ship and the code are passed, so every other setting in the result must
    // have come from the file.
    const auto place = store_code(path, kShip, kCode, store);
    ASSERT_TRUE(place.has_value()) << c.name << ": " << place.error().display();
    EXPECT_EQ(*place, c.place) << c.name;
    // With a working keyring the old code must be gone from the file. If it stayed there it would
    // win on the next read, since the file's code is preferred to the keyring's.
    EXPECT_EQ(file_code(path), c.file_after) << c.name;
    const auto read = load_with_code(path, store);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->access_code, kCode) << c.name;
    // The other settings are the file's own.
    AppConfig others = *read;
    // Putting the old code back makes the code equal on both sides, so comparing the whole structs
    // tests all the other fields at once.
    others.access_code = kOldCode;
    EXPECT_EQ(others, before) << c.name;
    expect_warnings(log, c.warnings, c.name);
  }

  // The file is for one ship: a code for another is refused, not mixed in.
  TempDir dir;
  save_config(keyring_test_config(kOldCode), dir / "config.json");
  // There is no keyring here, so the refusal can only come from the ship: the file is for `kShip`
  // and the call names another.
  const auto other = store_code(dir / "config.json", "http://other.test", kCode, nullptr);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().display().find(kCode), std::string::npos);
  // The refused call must also leave the file's code as it was.
  EXPECT_EQ(file_code(dir / "config.json"), kOldCode);
}

TEST(Credentials, TheCodeToUseIsTypedThenHeldThenTheKeyringsAskedOnce) {
  using Source = FoundCode::Source;
  // The ship is the last part of the message, so the row with an empty ship expects the same text
  // ending after "at ".
  const std::string not_saved = std::string("No access code is saved for the ship at ") + kShip;
  struct Case {
    std::string name;
    std::string typed;
    std::string held;
    std::optional<Mode> keyring;  // none: no keyring on this desktop
    std::string in_keyring;       // the keyring's code for kShip
    std::string ship = kShip;
    std::optional<std::string> code;  // none: the error below
    Source source = Source::Typed;
    std::string error;
    // How often the keyring may be asked. It is 0 when a typed or held code settles the matter or
    // there is no ship, and 1 when the keyring has to answer, even if it fails.
    int lookups = 0;
  };
  // The row with a held code uses a locked item on purpose: asking the keyring would fail there,
  // so success with 0 lookups shows it was passed over. The last two rows keep two failures apart:
  // a locked item asks the user to unlock, while a failing keyring passes on its own message.
  const std::vector<Case> cases = {
      {"typed wins, the keyring is not asked", "typed", kOldCode, Mode::Working, kOldCode, kShip,
       "typed", Source::Typed, "", 0},
      {"the held code before the keyring's", "", kCode, Mode::LockedItem, kOldCode, kShip, kCode,
       Source::Held, "", 0},
      {"the keyring's for this ship", "", "", Mode::Working, kCode, kShip, kCode, Source::Keyring,
       "", 1},
      {"the keyring holds none for this ship", "", "", Mode::Working, "", kShip, std::nullopt,
       Source::Typed, not_saved, 1},
      {"no keyring", "", "", std::nullopt, "", kShip, std::nullopt, Source::Typed, not_saved, 0},
      {"no ship: nothing to ask for", "", "", Mode::Working, kCode, "", std::nullopt, Source::Typed,
       "No access code is saved for the ship at ", 0},
      {"a locked keyring holding it", "", "", Mode::LockedItem, kCode, kShip, std::nullopt,
       Source::Typed, "The desktop keyring is locked: unlock it to use the access code kept there",
       1},
      {"a keyring that fails", "", "", Mode::Locked, kCode, kShip, std::nullopt, Source::Typed,
       "The desktop keyring failed: the collection is locked", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeKeyring> keyring;
    if (c.keyring) keyring.emplace(*c.keyring);
    if (keyring && !c.in_keyring.empty()) keyring->held[kShip] = c.in_keyring;
    // Another ship's code is always present, so the row that expects none for this ship would fail
    // if the lookup ignored the ship.
    if (keyring) keyring->held["http://other.test"] = "other-code";
    FakeKeyring* store = keyring ? &*keyring : nullptr;

    const auto found = code_to_use(c.typed, c.held, c.ship, store);
    if (c.code) {
      // The streamed message is evaluated only when the assertion fails, so `error()` is not
      // called on a result that holds a value.
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(found->code, *c.code);
      EXPECT_EQ(found->source, c.source);
    } else {
      ASSERT_FALSE(found.has_value()) << found->code;
      EXPECT_EQ(found.error().display(), c.error);
      EXPECT_EQ(found.error().display().find(kCode), std::string::npos);
    }
    if (keyring) {
      EXPECT_EQ(keyring->lookups, c.lookups);
    }
  }
}

TEST(Credentials, ThePageIsToldWhereTheCodeIsKeptNeverTheCode) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The keyring is shared with the app, so the test can look into it after the page's calls.
  auto keyring = std::make_shared<FakeKeyring>(Mode::Working);
  app::AppState app(keyring_test_config(""), path, {}, keyring);
  EXPECT_EQ(page::get_config(app).code_kept, CodePlace::Nowhere);
  page::save_config(app, keyring_test_config(kCode));
  EXPECT_EQ(file_code(path), "");
  EXPECT_EQ(keyring->held[kShip], kCode);
  // The page gets an empty code although one is kept; `code_kept` is how it learns that there is
  // one.
  EXPECT_EQ(page::get_config(app).config.access_code, "");
  EXPECT_EQ(page::get_config(app).code_kept, CodePlace::Keyring);

  // The page sends back the empty code it was given: the kept one stays.
  AppConfig from_page = keyring_test_config("");
  // Changing another setting proves that the second save really happened. Without it, an unchanged
  // keyring could just mean that nothing was saved.
  from_page.sync_on_launch = false;
  page::save_config(app, from_page);
  EXPECT_EQ(keyring->held[kShip], kCode);
  // The running engine must keep its code too, not take over the empty one from the page.
  EXPECT_EQ(app.engine.settings.access_code, kCode);
  EXPECT_FALSE(load_config(path).sync_on_launch);
}

}  // namespace
}  // namespace tandrel::settings
