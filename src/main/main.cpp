// Process entry: the command line. Each sub-command is one small function;
// usage errors exit 2, failures print their text on stderr and exit 1.
// Commands whose stdout carries data log to stderr so their output can be piped.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/config.hpp"
#include "commands/control.hpp"
#include "commands/credentials.hpp"
#include "commands/history.hpp"
#include "commands/login.hpp"
#include "commands/notebooks.hpp"
#include "commands/secret_store.hpp"
#include "commands/setup.hpp"
#include "commands/status_text.hpp"
#include "json/strict.hpp"
#include "main/desktop_launch.hpp"
#include "main/headless.hpp"
#include "main/terminal_asker.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "sync/disk/conflicts.hpp"
#include "text/shown.hpp"
#ifdef TANDREL_DESKTOP
#include "main/shell/app_shell.hpp"
#endif

namespace {

using namespace tandrel;
using commands::AppConfig;
using commands::ConfigError;

constexpr int kUsageError = 2;

[[maybe_unused]] constexpr std::string_view kNotAsRoot =
    "The desktop app does not run as root. Start it as your own user (not with sudo), "
    "or sync without it: tandrel sync";

// The configuration file a command works with: --config, else the default.
struct ConfigChoice {
  std::string file;  // empty: the default path

  std::filesystem::path path() const {
    return file.empty() ? commands::config_path() : std::filesystem::path(file);
  }

  // A file named with --config must exist; the default one may be missing
  // (then the defaults) unless the command needs a ship.
  std::expected<AppConfig, ConfigError> load(bool must_exist) const {
    auto config = commands::load_config_checked(path());
    if (!config && config.error().kind == ConfigError::Kind::Missing && !must_exist &&
        file.empty()) {
      return AppConfig::defaults();
    }
    return config;
  }
};

int fail(const ConfigError& error) {
  fmt::print(stderr, "{}\n", error.display());
  return 1;
}

int fail(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  return 1;
}

// A configuration to log in with: a ship URL and, from the file or the
// desktop keyring (as the desktop app finds it), its access code; else why not.
std::expected<AppConfig, std::string> ready_to_log_in(const ConfigChoice& choice,
                                                      commands::SecretStore* keyring) {
  auto config = choice.load(true);
  if (!config) return std::unexpected(config.error().display());
  if (config->ship_url.empty()) {
    return std::unexpected(ConfigError{ConfigError::Kind::NoShipUrl, choice.path(), {}}.display());
  }
  auto found = commands::code_to_use("", config->access_code, config->ship_url, keyring);
  if (!found && found.error().kind == commands::CodeError::Kind::NotSaved) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::NoAccessCode, choice.path(), config->ship_url}.display());
  }
  if (!found) return std::unexpected(found.error().display());
  config->access_code = std::move(found->code);
  return std::move(*config);
}

int run_notebooks(const ConfigChoice& choice) {
  const auto keyring = commands::desktop_keyring();
  auto config = ready_to_log_in(choice, keyring.get());
  if (!config) return fail(config.error());
  auto lines = commands::list_notebooks(*config);
  if (!lines) {
    fmt::print(stderr, "{}\n", lines.error().display());
    return 1;
  }
  for (const auto& line : *lines) fmt::print("{}\t{}\n", line.flag, line.title);
  return 0;
}

// The configured sync directory, or the exit code after saying why there is none.
std::expected<std::filesystem::path, int> sync_root(const ConfigChoice& choice) {
  auto config = choice.load(false);
  if (!config) return std::unexpected(fail(config.error()));
  if (config->sync_dir.empty()) {
    return std::unexpected(fail({ConfigError::Kind::NoSyncDir, choice.path(), {}}));
  }
  auto root = sync::sync_dir_path(config->sync_dir);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return std::unexpected(1);
  }
  return std::move(*root);
}

int run_conflicts(const ConfigChoice& choice) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  std::vector<std::filesystem::path> found;
  sync::collect_conflicts(*root, found);
  std::vector<std::string> lines;
  lines.reserve(found.size());
  for (const auto& path : found) lines.push_back(path.lexically_relative(*root).string());
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) fmt::print("{}\n", line);
  return 0;
}

struct DeletionsAsk {
  bool confirm = false;
  bool restore = false;
  std::string flag;  // empty: every notebook held
};

// Exit 3: no program runs for the sync directory, so nothing is held.
constexpr int kNotRunning = 3;

int run_deletions(const ConfigChoice& choice, const DeletionsAsk& ask) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  auto held = commands::ask_held(*root);
  if (!held) {
    fmt::print(stderr, "{}\n", held.error().display(*root));
    if (held.error().kind != commands::ControlError::Kind::NotRunning) return 1;
    fmt::print(stderr,
               "Nothing is held while it is stopped: files removed then come back from the ship "
               "at its next start\n");
    return kNotRunning;
  }
  if (!ask.confirm && !ask.restore) {
    if (held->empty()) fmt::print("No deletions are held\n");
    for (const auto& h : *held) {
      fmt::print("{}\n", sync::describe(sync::HeldDeletions{.flag = h.flag, .notes = h.notes}));
    }
    return 0;
  }
  std::vector<sync::HeldCount> chosen;
  for (const auto& h : *held) {
    if (ask.flag.empty() || h.flag == ask.flag) chosen.push_back(h);
  }
  if (chosen.empty()) {
    fmt::print(stderr, "No deletions are held{}\n", ask.flag.empty() ? "" : " in " + ask.flag);
    return 1;
  }
  const auto how = ask.confirm ? sync::DeletionChoice::Confirm : sync::DeletionChoice::Restore;
  for (const auto& h : chosen) {
    auto done = commands::ask_decide(*root, h.flag, how);
    if (!done) {
      fmt::print(stderr, "{}\n", done.error().display(*root));
      return 1;
    }
    fmt::print("{}\n", *done);  // what it really did: files may have come back meanwhile
  }
  return 0;
}

int run_status(const ConfigChoice& choice, bool as_json) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  auto answer = commands::ask_status(*root);
  if (!answer) {
    fmt::print(stderr, "{}\n", answer.error().display(*root));
    return answer.error().kind == commands::ControlError::Kind::NotRunning ? kNotRunning : 1;
  }
  if (as_json) {
    fmt::print("{}\n", json::dump_text(*answer));
    return 0;
  }
  // The lines carry names the ship and other members chose.
  for (const auto& line : commands::status_lines(*answer, runtime::system_clock().wall_seconds()))
    fmt::print("{}\n", text::shown(line, 4096));
  return 0;
}

void print_selection(const std::vector<std::string>& flags, const std::filesystem::path& saved_in) {
  if (flags.empty()) {
    fmt::print("No notebooks selected (saved in {})\n", saved_in.string());
    return;
  }
  fmt::print("Selected notebooks (saved in {}):\n", saved_in.string());
  for (const auto& flag : flags) fmt::print("  {}\n", flag);
}

int run_select(const ConfigChoice& choice, const std::vector<std::string>& flags) {
  // A faulty file is refused rather than overwritten: it may hold the user's other settings.
  auto config = choice.load(false);
  if (!config) return fail(config.error());
  const auto keyring = commands::desktop_keyring();
  *config = commands::with_code(std::move(*config), keyring.get());
  config->selected_notebooks.clear();
  for (const auto& flag : flags) {
    if (std::find(config->selected_notebooks.begin(), config->selected_notebooks.end(), flag) ==
        config->selected_notebooks.end()) {
      config->selected_notebooks.push_back(flag);
    }
  }
  // A flag the ship does not have is refused when the ship can be asked;
  // without a ship (or while it is away) the choice is kept unchecked.
  if (!config->ship_url.empty() && !config->selected_notebooks.empty()) {
    auto checked = commands::check_notebooks(*config, config->selected_notebooks);
    if (!checked && checked.error().kind == urbit::UrbitError::Kind::NoSuchNotebook) {
      fmt::print(stderr, "{}\n", checked.error().display());
      return 1;
    }
    if (!checked) {
      fmt::print(stderr, "Could not check the notebooks on the ship, saving them unchecked: {}\n",
                 checked.error().display());
    }
  }
  // A running sync follows the new selection at once, and saves it itself.
  const auto root =
      config->sync_dir.empty()
          ? std::expected<std::filesystem::path, std::string>(std::unexpected(std::string()))
          : sync::sync_dir_path(config->sync_dir);
  if (root) {
    auto told = commands::ask_select(*root, config->selected_notebooks);
    if (told) {
      print_selection(config->selected_notebooks, told->empty() ? choice.path() : *told);
      fmt::print("The running tandrel syncs {} with this selection now.\n", root->string());
      return 0;
    }
    if (told.error().kind != commands::ControlError::Kind::NotRunning) {
      fmt::print(stderr, "{}\n", told.error().display(*root));
      return 1;
    }
  }
  if (auto saved = commands::save_with_code(*config, choice.path(), keyring.get()); !saved) {
    return fail(saved.error());
  }
  print_selection(config->selected_notebooks, choice.path());
  fmt::print("Nothing syncs {} now; the selection takes effect when the sync starts.\n",
             root ? root->string() : "the sync directory");
  return 0;
}

int run_setup(const ConfigChoice& choice, const commands::SetupAnswers& given) {
  // A faulty file is refused as select refuses it; a missing one is made.
  auto current = commands::load_config_checked(choice.path());
  if (!current && current.error().kind != ConfigError::Kind::Missing) return fail(current.error());
  const auto keyring = commands::desktop_keyring();
  terminal::TerminalAsker asker;
  auto config = commands::run_setup(
      given, commands::with_code(current.value_or(AppConfig::defaults()), keyring.get()),
      choice.path(), asker, keyring.get());
  if (!config) {
    fmt::print(stderr, "{}\n", config.error().display());
    return 1;
  }
  fmt::print("Saved the configuration in {}.\nStart syncing with: tandrel sync{}\n",
             choice.path().string(), choice.file.empty() ? "" : " --config " + choice.file);
  return 0;
}

int run_login(const ConfigChoice& choice) {
  // The ship to check the code with comes from the file, which must exist.
  auto config = choice.load(true);
  if (!config) return fail(config.error());
  const auto keyring = commands::desktop_keyring();
  terminal::TerminalAsker asker;
  auto done = commands::run_login(*config, choice.path(), asker, keyring.get());
  if (!done) {
    fmt::print(stderr, "{}\n", done.error().display());
    return 1;
  }
  if (done->unchecked) {
    fmt::print(stderr, "Could not check the access code on the ship, saving it unchecked: {}\n",
               done->unchecked->display());
  } else {
    fmt::print("Logged in to {} at {}.\n", done->ship.value_or("the ship"), config->ship_url);
  }
  if (done->place == commands::CodePlace::Keyring) {
    fmt::print("Saved the access code in {}.\n", done->where);
  } else {
    fmt::print("Saved the access code in {} (readable by you only).\n", done->where);
  }
  return 0;
}

int run_sync(const ConfigChoice& choice, const headless::Tuning& tuning) {
  std::shared_ptr<commands::SecretStore> keyring = commands::desktop_keyring();
  auto config = ready_to_log_in(choice, keyring.get());
  if (!config) return fail(config.error());
  if (config->sync_dir.empty()) return fail({ConfigError::Kind::NoSyncDir, choice.path(), {}});
  return headless::run_sync(*config, choice.path(), std::move(keyring), tuning);
}

// For scripts: prints the configured ship URL. Exit 1: no ship configured
// (no file at the default path, or an empty URL); exit 3: the file is faulty.
int run_ship_url(const ConfigChoice& choice) {
  auto config = choice.load(false);
  if (!config) {
    fail(config.error());
    return 3;
  }
  if (config->ship_url.empty()) return 1;
  fmt::print("{}\n", config->ship_url);
  return 0;
}
struct RestoreAsk {
  std::string path;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> deleted;
};

std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Prints the lines, or says why there are none.
int print_lines(const std::expected<std::vector<std::string>, commands::HistoryError>& lines) {
  if (!lines) {
    fmt::print(stderr, "{}\n", lines.error().display());
    return 1;
  }
  for (const auto& line : *lines) fmt::print("{}\n", line);
  return 0;
}

int print_line(const std::expected<std::string, commands::HistoryError>& line) {
  if (!line) {
    fmt::print(stderr, "{}\n", line.error().display());
    return 1;
  }
  fmt::print("{}\n", *line);
  return 0;
}

int run_history(const ConfigChoice& choice, const std::string& given) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  const auto rel = commands::note_in(*root, given);
  if (!rel) return print_line(std::unexpected(rel.error()));
  return print_lines(commands::history_lines(*root, *rel));
}

int run_deleted(const ConfigChoice& choice, const std::string& flag) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  auto lines = commands::deleted_lines(*root, flag, wall_now());
  if (lines && lines->empty()) {
    fmt::print("No deleted notes are kept{}\n", flag.empty() ? "" : " for " + flag);
    return 0;
  }
  return print_lines(lines);
}

int run_restore(const ConfigChoice& choice, const RestoreAsk& ask) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  if (ask.deleted) return print_line(commands::restore_deleted(*root, *ask.deleted));
  const auto rel = commands::note_in(*root, ask.path);
  if (!rel) return print_line(std::unexpected(rel.error()));
  return print_line(commands::restore_version(*root, *rel, ask.version, wall_now()));
}

std::string help_footer() {
  return fmt::format(
      "Configuration file: {}\n"
      "Logs: one line per event on stdout (stderr for commands that print data); set {} to\n"
      "a filter such as \"tandrel=debug\" or \"tandrel=info,tandrel::urbit=debug\" (default {}).\n"
      "The access code is kept in the desktop keyring when there is one; {}=off keeps it in\n"
      "the configuration file.",
      commands::config_path().string(), log::kFilterVariable, log::kDefaultFilter,
      commands::kKeyringVariable);
}

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      ConfigChoice& choice) {
  auto* sub = app.add_subcommand(name, description);
  sub->add_option("--config", choice.file, "Configuration file (default: the path below)")
      ->type_name("FILE");
  sub->footer(help_footer());
  return sub;
}

int usage_error(const std::string& message) {
  fmt::print(stderr, "{}\nRun with --help for more information.\n", message);
  return kUsageError;
}

int run_desktop([[maybe_unused]] int argc, [[maybe_unused]] char** argv,
                [[maybe_unused]] const ConfigChoice& choice,
                [[maybe_unused]] std::chrono::milliseconds page_release) {
#if defined(TANDREL_DESKTOP) || defined(TANDREL_DESKTOP_PROGRAM)
  if (!launch::display_available()) {
    return usage_error("No display for the desktop app: give a sub-command");
  }
  if (launch::refused_as_root(argc, argv)) {
    fmt::print(stderr, "{}\n", kNotAsRoot);
    return 1;
  }
#endif
#if defined(TANDREL_DESKTOP)
  log::write_to(log::Stream::Stdout);
  log::install_from_environment();
  return shell::run_desktop(argc, argv, choice.path(), page_release);
#elif defined(TANDREL_DESKTOP_PROGRAM)
  const std::string why = launch::exec_beside(TANDREL_DESKTOP_PROGRAM, argv);
  fmt::print(stderr, "Cannot start the desktop app: {}\n", why);
  return 1;
#else
  return usage_error("This build has no desktop app: give a sub-command");
#endif
}

struct Command {
  CLI::App* app;
  log::Stream logs;
  std::function<int()> run;
};

int run(int argc, char** argv) {
  CLI::App app{"Tandrel: keeps a folder of Markdown files in sync with an Urbit ship's notes"};
  app.set_version_flag("--version", "tandrel 0.1.0");
  app.require_subcommand(0, 1);
  app.footer(help_footer());

  ConfigChoice choice;
  // Without a sub-command: the desktop app (tray icon and popover).
  app.add_option("--config", choice.file, "Configuration file of the desktop app")
      ->type_name("FILE");
  // How long the hidden popover keeps its page; tests shorten it. Not listed in --help.
  std::chrono::milliseconds page_release{0};
  app.add_option_function<long>(
         "--page-release-ms",
         [&page_release](long ms) { page_release = std::chrono::milliseconds(ms); }, "")
      ->check(CLI::Range(1L, 86'400'000L))
      ->group("");
  auto* notebooks = add_command(app, "notebooks", "Log in and list the ship's notebooks", choice);
  auto* conflicts = add_command(
      app, "conflicts",
      "List the conflict files in the sync directory (paths relative to it); no ship needed",
      choice);
  bool status_json = false;
  auto* status = add_command(
      app, "status",
      "Ask the running sync (or desktop app) what it is doing; exit 3 when none runs", choice);
  status->add_flag("--json", status_json, "The answer as JSON, for scripts");
  DeletionsAsk deletions_ask;
  auto* deletions =
      add_command(app, "deletions",
                  "List the deletions the running sync holds because they would remove much of a "
                  "notebook; --confirm deletes them on the ship, --restore brings the notes back",
                  choice);
  auto* confirm_flag =
      deletions->add_flag("--confirm", deletions_ask.confirm, "Delete the held notes on the ship");
  deletions->add_flag("--restore", deletions_ask.restore, "Bring the held notes back from the ship")
      ->excludes(confirm_flag);
  deletions->add_option("flag", deletions_ask.flag, "Only this notebook (~ship/name)")
      ->type_name("FLAG");
  std::string history_path;
  auto* history = add_command(
      app, "history",
      "List the earlier texts of a note file that were kept: replaced by the ship's text, "
      "replaced on the ship by a save here, deleted on either side",
      choice);
  history->add_option("path", history_path, "The note file")->type_name("PATH")->required();
  RestoreAsk restore_ask;
  auto* restore = add_command(
      app, "restore",
      "Write a kept text back into a note file (the newest, or --version ID from tandrel "
      "history); with --deleted ID (from tandrel deleted) make a deleted note again. It then "
      "syncs like an edit",
      choice);
  auto* restore_path =
      restore->add_option("path", restore_ask.path, "The note file")->type_name("PATH");
  restore->add_option("--version", restore_ask.version, "The version's id")
      ->type_name("ID")
      ->needs(restore_path);
  restore->add_option("--deleted", restore_ask.deleted, "The deleted note's id")
      ->type_name("ID")
      ->excludes(restore_path);
  std::string deleted_flag;
  auto* deleted = add_command(app, "deleted",
                              "List the notes deleted on either side whose texts are kept", choice);
  deleted->add_option("flag", deleted_flag, "Only this notebook (~ship/name)")->type_name("FLAG");
  std::vector<std::string> flags;
  bool select_none = false;
  auto* select = add_command(app, "select",
                             "Choose the notebooks to keep in sync, replacing the list: "
                             "select ~zod/work ~zod/home, or select --none",
                             choice);
  auto* flags_option =
      select->add_option("flags", flags, "Notebook flags (~ship/name), in the order to keep")
          ->type_name("FLAG")
          ->check(CLI::Validator(
              [](std::string& flag) {
                return commands::looks_like_flag(flag)
                           ? std::string()
                           : "not a notebook flag (expected ~ship/name): " + flag;
              },
              "", "flag"));
  select->add_flag("--none", select_none, "Select no notebooks")->excludes(flags_option);
  commands::SetupAnswers setup_answers;
  auto* setup = add_command(
      app, "setup",
      "Connect a ship step by step: asks the ship URL and access code (logging in to check "
      "them), the notebooks to sync and the sync directory, then writes the configuration. "
      "Each step can be given as an option instead, for scripts; with all four nothing is "
      "asked. Answers are read from standard input, so they can be piped",
      choice);
  setup
      ->add_option_function<std::string>(
          "--url", [&](const std::string& url) { setup_answers.url = url; },
          "The ship's URL, such as http://localhost:8080")
      ->type_name("URL");
  setup
      ->add_option_function<std::string>(
          "--code", [&](const std::string& code) { setup_answers.code = code; },
          "The access code (+code in the ship's Dojo); other users can see command lines, so "
          "prefer typing or piping it")
      ->type_name("CODE");
  auto* notebook_option =
      setup
          ->add_option_function<std::vector<std::string>>(
              "--notebook",
              [&](const std::vector<std::string>& chosen) { setup_answers.notebooks = chosen; },
              "A notebook to sync (~ship/name); repeat for more")
          ->type_name("FLAG")
          ->allow_extra_args(false);
  setup
      ->add_flag_function(
          "--no-notebooks", [&](std::int64_t) { setup_answers.notebooks.emplace(); },
          "Sync no notebooks for now (choose later with select)")
      ->excludes(notebook_option);
  setup
      ->add_option_function<std::string>(
          "--dir", [&](const std::string& dir) { setup_answers.dir = dir; },
          "The sync directory (made when missing)")
      ->type_name("DIR");
  auto* login = add_command(
      app, "login",
      "Save the configured ship's access code: asks for it without showing it, checks it by "
      "logging in, and keeps it in the desktop keyring (else in the owner-only configuration "
      "file). Read from standard input, so it can be piped",
      choice);
  auto* sync = add_command(app, "sync",
                           "Keep the sync directory and the selected notebooks in sync until "
                           "Ctrl-C (SIGINT or SIGTERM); the log and activity go to stdout",
                           choice);
  // Timings the tests shorten; not listed in --help.
  headless::Tuning tuning;
  auto add_ms = [&](const std::string& name, std::chrono::milliseconds& field) {
    sync->add_option_function<long>(
            name, [&field](long ms) { field = std::chrono::milliseconds(ms); }, "")
        ->check(CLI::Range(1L, 3'600'000L))
        ->group("");
  };
  add_ms("--stall-ms", tuning.stall);
  add_ms("--silence-ms", tuning.silence);
  add_ms("--reconnect-ms", tuning.reconnect_first);
  add_ms("--reconnect-cap-ms", tuning.reconnect_cap);
  add_ms("--reack-ms", tuning.reack);
  add_ms("--answer-ms", tuning.answer);
  add_ms("--retry-cap-ms", tuning.retry_cap);
  add_ms("--check-ms", tuning.check);
  auto* ship_url = add_command(app, "ship-url", "", choice);
  ship_url->group("");  // for scripts; not listed in --help

  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& e) {
    // CLI11 calls a mistyped sub-command an unexpected argument; name the word instead.
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      return usage_error(fmt::format("{} is not a tandrel sub-command", argv[1]));
    }
    return app.exit(e) == 0 ? 0 : kUsageError;
  } catch (const CLI::ParseError& e) {
    // Help and version are successes; every other parse failure is a usage error.
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  if (restore->parsed() && restore_ask.path.empty() && !restore_ask.deleted) {
    return usage_error("restore: give a note file, or --deleted ID");
  }
  if (select->parsed() && flags.empty() && !select_none) {
    return usage_error("select: give the notebooks' flags (~ship/name) or --none");
  }

  // Commands that print data or answers for scripts log to stderr.
  const Command commands[] = {
      {notebooks, log::Stream::Stderr, [&] { return run_notebooks(choice); }},
      {conflicts, log::Stream::Stderr, [&] { return run_conflicts(choice); }},
      {deletions, log::Stream::Stderr, [&] { return run_deletions(choice, deletions_ask); }},
      {status, log::Stream::Stderr, [&] { return run_status(choice, status_json); }},
      {history, log::Stream::Stderr, [&] { return run_history(choice, history_path); }},
      {restore, log::Stream::Stderr, [&] { return run_restore(choice, restore_ask); }},
      {deleted, log::Stream::Stderr, [&] { return run_deleted(choice, deleted_flag); }},
      {select, log::Stream::Stderr, [&] { return run_select(choice, flags); }},
      {setup, log::Stream::Stderr, [&] { return run_setup(choice, setup_answers); }},
      {login, log::Stream::Stderr, [&] { return run_login(choice); }},
      {ship_url, log::Stream::Stderr, [&] { return run_ship_url(choice); }},
      {sync, log::Stream::Stdout, [&] { return run_sync(choice, tuning); }},
  };
  for (const auto& command : commands) {
    if (!command.app->parsed()) continue;
    log::write_to(command.logs);
    log::install_from_environment();
    return command.run();
  }
  return run_desktop(argc, argv, choice, page_release);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A fixed threshold: without one glibc raises it to the largest block freed
  // (up to 32 MiB) and keeps such blocks, and twice as much free memory,
  // in the heap afterwards. A ship's long answer would then cost its size
  // again for the rest of the day.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  // Whatever escapes a command is reported as its failure, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "unexpected failure\n");
  }
  return 1;
}
