// The tandrel command line as a new user meets it: configuration faults,
// usage errors, `select`, `conflicts`, and where logs go.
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
using testing::write_file;

// Keeps the permission bits alone, so a regular file's 0100600 comes out as 0600. A path that
// cannot be examined gives 0, which matches no mode expected below, so a missing file fails the
// comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Each case runs the program with its home in the temporary directory, and must end with exit code
// 1, nothing on stdout and a single message on stderr.
TEST(Cli, ConfigurationFaultsNameTheFileAndTheFault) {
  TempDir dir;
  const auto missing = dir / "missing.json";
  const auto folder = dir / "folder.json";
  // A directory under a configuration file's name: the path exists, so it must be told apart from
  // the missing one.
  fs::create_directories(folder);
  const auto faulty = dir / "faulty.json";
  // Well-formed JSON that lacks selected_notebooks. The file is made owner-only next because one
  // open to other users draws a warning, and stderr is compared whole below.
  write_file(faulty, R"({"ship_url":"http://x","access_code":"c","sync_dir":"d"})");
  ::chmod(faulty.c_str(), 0600);
  const auto no_ship = dir / "no-ship.json";
  // The values stand in the order ship URL, access code, sync directory, selected notebooks and a
  // flag. Here the URL is left empty, and in the next file the sync directory, so each refusal has
  // a single cause.
  settings::save_config({"", "code", (dir / "Notes").string(), {}, true}, no_ship);
  const auto no_dir = dir / "no-dir.json";
  settings::save_config({"http://x", "code", "", {}, true}, no_dir);
  const auto default_path = dir / ".config/tandrel/config.json";
  // Taken before any command runs, to compare with what they leave behind.
  const std::string faulty_text = read_file(faulty);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The advice repeats --config with the path the user gave, since plain tandrel setup would write
  // elsewhere. The default file's message in the last case therefore ends without it.
  const std::string make_missing = " does not exist. Make one with tandrel setup --config ";
  const std::vector<Case> cases = {
      {{"notebooks", "--config", missing},
       "Configuration file " + missing.string() + make_missing + missing.string()},
      {{"conflicts", "--config", missing},
       "Configuration file " + missing.string() + make_missing + missing.string()},
      {{"select", "~zod/work", "--config", missing},
       "Configuration file " + missing.string() + make_missing + missing.string()},
      {{"notebooks", "--config", folder},
       "Configuration file " + folder.string() + " cannot be read: not a regular file"},
      {{"notebooks", "--config", faulty},
       "Configuration file " + faulty.string() +
           " is not valid: missing field `selected_notebooks`"},
      {{"conflicts", "--config", faulty},
       "Configuration file " + faulty.string() +
           " is not valid: missing field `selected_notebooks`"},
      {{"select", "--none", "--config", faulty},
       "Configuration file " + faulty.string() +
           " is not valid: missing field `selected_notebooks`"},
      {{"notebooks", "--config", no_ship},
       "No ship URL is configured in " + no_ship.string() +
           ". Connect a ship with tandrel setup --config " + no_ship.string() +
           ", or set ship_url there"},
      {{"conflicts", "--config", no_dir},
       "No sync directory is configured in " + no_dir.string() +
           ". Choose one with tandrel setup --config " + no_dir.string() +
           ", or set sync_dir there"},
      // The default file: a command that needs a ship cannot do without it.
      {{"notebooks"},
       "Configuration file " + default_path.string() +
           " does not exist. Make one with tandrel setup"},
  };
  for (const auto& c : cases) {
    const auto run = run_tandrel(c.args, home_env(dir.path()));
    const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : "");
    EXPECT_EQ(run.exit_code, 1) << what;
    EXPECT_EQ(run.out, "") << what;
    // The whole of stderr is compared, so a stray log line or a second message fails the case as
    // well.
    EXPECT_EQ(run.err, c.err + "\n") << what;
  }
  EXPECT_EQ(read_file(faulty), faulty_text);  // a faulty file is never overwritten
  // A refused command must not create what it missed. This matters for select, which does make the
  // default file when there is none, but has to refuse a missing file named with --config.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(default_path));
}

// Mistakes in the arguments exit with 2, apart from the 1 of a configuration fault. One bad
// notebook name after a good one refuses the whole command, and so does --none beside a name.
TEST(Cli, UsageErrorsExitTwo) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"notebooks", "--bogus"},
      {"notebooks", "extra"},
      {"conflicts", "--config"},
      {"select"},
      {"select", "zod/work"},
      {"select", "~zod/work", "~zod/Bad"},
      {"select", "~zod/work", "--none"},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    const auto run = run_tandrel(args, home_env(dir.path()));
    EXPECT_EQ(run.exit_code, 2) << what;
    EXPECT_EQ(run.out, "") << what;
    // Just the closing hint is looked for here; the next test holds the exact words.
    EXPECT_NE(run.err.find("Run with --help for more information."), std::string::npos)
        << what << run.err;
  }
  // The home directory is this one, so a selection saved to the default path would show up here,
  // for instance if ~zod/work had been stored before ~zod/Bad was refused.
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing was saved
}

// Each mistake in the arguments told in the command line's words, with the
// nearest real command or option when one is near; all exit 2.
TEST(Cli, MistakesAreToldInTheCommandLinesWords) {
  TempDir dir;
  struct Mistake {
    std::vector<std::string> args;
    std::string said;
  };
  // The sycn case carries an option too, and the unknown command is what gets told. With no near
  // match, a command gets the list of commands while an option gets no suggestion. That list
  // leaves out ship-url, which a later test runs. --version-id and --version count as one option,
  // so giving both is a repetition.
  const std::vector<Mistake> cases = {
      {{"stauts"}, "Unknown command stauts; did you mean status?"},
      {{"sycn", "--config", "x"}, "Unknown command sycn; did you mean sync?"},
      {{"notebok"}, "Unknown command notebok; did you mean notebooks?"},
      {{"frobnicate"},
       "Unknown command frobnicate. The commands are notebooks, conflicts, status, deletions, "
       "history, restore, deleted, select, setup, login, sync"},
      {{"select", "--nnoe"}, "Unknown option --nnoe for select; did you mean --none?"},
      {{"deleted", "--confg", "c.json"},
       "Unknown option --confg for deleted; did you mean --config?"},
      {{"deleted", "--bogus"}, "Unknown option --bogus for deleted"},
      {{"restore", "--deleted", "abc"}, "--deleted takes a whole number, not abc"},
      {{"restore", "x.md", "--version-id=v2"}, "--version-id takes a whole number, not v2"},
      {{"restore", "x.md", "--version", "v2"}, "tandrel restore takes a whole number, not v2"},
      {{"restore", "x.md", "--deleted", "3"},
       "tandrel restore takes the note file or --deleted, not both"},
      {{"restore", "--version-id", "3"},
       "tandrel restore with --version-id needs the note file as well"},
      {{"restore", "x.md", "--version-id", "3", "--version", "4"}, "Give --version-id once"},
      {{"history"}, "tandrel history needs the note file"},
      {{"notebooks", "--config"}, "--config needs a value: --config FILE"},
      {{"sync", "extra"}, "tandrel sync does not take extra"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    const auto run = run_tandrel(c.args, home_env(dir.path()));
    EXPECT_EQ(run.exit_code, 2) << what;
    EXPECT_EQ(run.err, c.said + "\nRun with --help for more information.\n") << what;
  }
}

// --version-id, and --version as restore had it first, choose the version;
// history and restore of a name that is not there say so.
TEST(Cli, RestoreTakesTheVersionByEitherNameAndAMissingFileIsSaidToBeMissing) {
  TempDir dir;
  const auto config = dir / "config.json";
  // No ship is configured, yet the message must be about the note: the missing file is told
  // without asking for a ship.
  settings::save_config({"", "", (dir / "Notes").string(), {}, true}, config);
  fs::create_directories(dir / "Notes");
  const std::string missing = "There is no Work/Nope.md in the sync directory " +
                              (dir / "Notes").string() + ", and no earlier texts of it are kept\n";
  // The last two differ in the option's name alone and must give the same answer.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"history", "Work/Nope.md"},
                                               {"restore", "Work/Nope.md", "--version-id", "3"},
                                               {"restore", "Work/Nope.md", "--version", "3"}}) {
    auto with_config = args;
    with_config.insert(with_config.end(), {"--config", config.string()});
    const auto run = run_tandrel(with_config, home_env(dir.path()));
    // The arguments are well formed, so this is 1 and not the 2 of a usage error.
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.err, missing) << args[0];
  }
  // Without a command before it, --version asks for the program's own version and not for a
  // note's.
  const auto top = run_tandrel({"--version"}, home_env(dir.path()));
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_EQ(top.out, "tandrel 0.1.0\n");
}

TEST(Cli, HelpNamesTheConfigurationPathAndTheLogVariable) {
  TempDir dir;
  const auto path = (dir / "xdg/tandrel/config.json").string();
  auto env = home_env(dir.path());
  // Moves the configuration from .config in the home directory to xdg/tandrel/config.json, so help
  // that printed a fixed path would fail.
  env["XDG_CONFIG_HOME"] = (dir / "xdg").string();
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"select", "--help"}, {"conflicts", "--help"}};
  for (const auto& args : helps) {
    const auto run = run_tandrel(args, env);
    EXPECT_EQ(run.exit_code, 0) << args[0];
    EXPECT_NE(run.out.find("Configuration file: " + path), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TANDREL_LOG"), std::string::npos) << run.out;
  }
  const auto run = run_tandrel({"select", "--help"}, env);
  EXPECT_NE(run.out.find("--none"), std::string::npos) << run.out;
}

// The ship is away here, so the flags cannot be checked and are kept as given.
TEST(Cli, SelectReplacesTheListAndKeepsTheRest) {
  TempDir dir;
  const auto path = dir / "config.json";
  std::string away;
  {
    // Started just to obtain a URL. The ship is gone at the end of the block, so the address is
    // well formed but nothing should answer there.
    devship::Ship gone(devship::Options{});
    away = gone.url();
  }
  // Each field holds something a new file would not have, down to the final false where a new file
  // gets true, so a select that rebuilt the file from defaults would be caught.
  const AppConfig before{away, "code", "/home/me/Notes", {"~old/one"}, false};
  settings::save_config(before, path);
  ::chmod(path.c_str(), 0644);

  // ~zod/work is given twice on purpose: it must be kept once, at its first place, and ~old/one
  // must be gone.
  auto run = run_tandrel({"select", "~zod/work", "~nec/journal-2", "~zod/work", "--config", path},
                         home_env(dir.path()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // After the warning that the file was made owner-only.
  EXPECT_NE(run.err.find("\nCould not check the notebooks on the ship, saving them unchecked: "
                         "HTTP error: cannot reach the ship at " +
                         away),
            std::string::npos)
      << run.err;
  // Nothing runs for that directory: the file is all that changes, and it says so.
  const std::string later =
      "Nothing syncs /home/me/Notes now; the selection takes effect when the sync starts.\n";
  EXPECT_EQ(run.out, "Selected notebooks (saved in " + path.string() +
                         "):\n  ~zod/work\n  ~nec/journal-2\n" + later);
  AppConfig after = before;
  after.selected_notebooks = {"~zod/work", "~nec/journal-2"};
  // Comparing with the serialized form of the whole configuration catches a lost or altered field
  // as well as a wrong list.
  EXPECT_EQ(read_file(path), settings::serialize_config(after));
  // The file was 0644 before the command; using it tightened it to 0600.
  EXPECT_EQ(mode_of(path), 0600u);

  // Clearing is a request of its own: select with neither names nor --none is a usage error, as
  // tested above.
  run = run_tandrel({"select", "--none", "--config", path}, home_env(dir.path()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "No notebooks selected (saved in " + path.string() + ")\n" + later);
  after.selected_notebooks.clear();
  EXPECT_EQ(read_file(path), settings::serialize_config(after));
}

// A missing default file is made by select, whereas notebooks refuses to go on without one.
TEST(Cli, SelectCreatesTheDefaultFileWhenThereIsNone) {
  TempDir dir;
  const auto run = run_tandrel({"select", "~zod/work"}, home_env(dir.path()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto path = dir / ".config/tandrel/config.json";
  // A new file has no ship URL or access code, and its sync directory is Notes in the home
  // directory.
  AppConfig expected{"", "", (dir / "Notes").string(), {"~zod/work"}, true};
  EXPECT_EQ(read_file(path), settings::serialize_config(expected));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(Cli, ConflictsListsRelativePathsSortedAndLogsOnStderr) {
  TempDir dir;
  const auto notes = dir / "My Notes";
  // Three of these six are listed. Work/Plan.md is an ordinary note, the upper-case CONFLICT does
  // not match, and what lies in .tandrel is left out. A leading dot on the file's own name does
  // not hide it.
  for (const char* f :
       {"Work/Plan.conflict.md", "Work/Plan.md", "Home/A/B/Deep.conflict.md", "Home/.x.conflict.md",
        ".tandrel/Stale.conflict.md", "Work/Plan.CONFLICT.md"}) {
    write_file(notes / f, "x");
  }
  const auto path = dir / "config.json";
  settings::save_config({"", "", notes.string(), {}, true}, path);
  ::chmod(path.c_str(), 0640);

  auto run = run_tandrel({"conflicts", "--config", path}, home_env(dir.path()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The order is by bytes: Home/.x comes before Home/A because the dot (0x2E) sorts before A
  // (0x41).
  EXPECT_EQ(run.out, "Home/.x.conflict.md\nHome/A/B/Deep.conflict.md\nWork/Plan.conflict.md\n");
  // The tightening warning is a log line: it goes to stderr, away from the data.
  EXPECT_NE(run.err.find("warning tandrel::settings::config: Configuration file " + path.string() +
                         " was open to other users (mode 0640); made it owner-only (0600)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(mode_of(path), 0600u);

  // No conflicts, or no sync directory yet: nothing to list, and that is fine.
  fs::remove_all(notes);
  // The first run already made the file owner-only, so there is no second warning and stderr must
  // be empty.
  run = run_tandrel({"conflicts", "--config", path}, home_env(dir.path()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(Cli, AnInvalidLogFilterWarnsOnceAndTheCommandRuns) {
  TempDir dir;
  // Notes in the home directory is the default sync directory, so the command finds this file with
  // no configuration at all.
  write_file(dir / "Notes/A.conflict.md", "x");
  auto env = home_env(dir.path());
  env["TANDREL_LOG"] = "tandrel=loud";
  const auto run = run_tandrel({"conflicts"}, env);  // the default file is missing: defaults
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "A.conflict.md\n");
  // Equality with the whole of stderr proves the warning comes once and that nothing else is
  // logged.
  EXPECT_EQ(run.err,
            "TANDREL_LOG=\"tandrel=loud\" is not a valid log filter; using tandrel=info\n");
}

TEST(Cli, NotebooksKeepsStdoutForTheListing) {
  devship::Options options;
  options.seed_file = tandrel::testing::sample_seed();
  devship::Ship ship(options);
  TempDir dir;
  const auto path = dir / "config.json";
  // The file is opened to others next and the log set to debug, so that there is something to log.
  // Any of it written to stdout would spoil the listing.
  settings::save_config({ship.url(), ship.code(), (dir / "Notes").string(), {}, false}, path);
  ::chmod(path.c_str(), 0644);
  auto env = home_env(dir.path());
  env["TANDREL_LOG"] = "tandrel=debug";
  const auto run = run_tandrel({"notebooks", "--config", path}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Built from what the ship itself holds, in its order: host/flagName, a tab, then the title.
  std::string expected;
  for (const auto& entry : ship.notebooks_json()) {
    expected += entry["host"].get<std::string>() + "/" + entry["flagName"].get<std::string>() +
                "\t" + entry["notebook"]["title"].get<std::string>() + "\n";
  }
  EXPECT_EQ(run.out, expected);
  // Shows that the warning was really logged during this run, so the clean stdout above means
  // something.
  EXPECT_NE(run.err.find("made it owner-only"), std::string::npos) << run.err;
}

TEST(Cli, ShipUrlAnswersScripts) {
  TempDir dir;
  const auto with_ship = dir / "ship.json";
  settings::save_config({"http://localhost:8080", "c", "d", {}, true}, with_ship);
  const auto without = dir / "none.json";
  settings::save_config({"", "c", "d", {}, true}, without);
  const auto faulty = dir / "faulty.json";
  write_file(faulty, "{");

  // A script can tell three answers apart: 0 with the URL, 1 in silence when no ship is
  // configured, and 3 with a message when the file named is missing or faulty. A missing file is 1
  // at the default path but 3 when named with --config.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"ship-url", "--config", with_ship}, 0, "http://localhost:8080\n"},
      {{"ship-url", "--config", without}, 1, ""},
      {{"ship-url"}, 1, ""},  // no file at the default path
      {{"ship-url", "--config", faulty}, 3, ""},
      {{"ship-url", "--config", dir / "missing.json"}, 3, ""},
  };
  for (const auto& c : cases) {
    const auto run = run_tandrel(c.args, home_env(dir.path()));
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(run.out, c.out) << c.args.back();
    // Stderr must be empty for 0 and 1 and must hold something for 3; the comparison of two truths
    // checks both directions.
    EXPECT_EQ(run.err.empty(), c.exit_code != 3) << c.args.back() << run.err;
  }
}

}  // namespace
}  // namespace tandrel
