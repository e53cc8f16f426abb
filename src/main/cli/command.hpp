// The command line's sub-commands as a table: each entry names a command,
// says what it does, and adds its options to the parser, binding them to
// arguments of its own; the action it returns runs the command with them.
// Usage errors exit 2, failures print their text on stderr and exit 1.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/log.hpp"
#include "settings/config.hpp"
#include "settings/secret_store.hpp"

namespace tandrel::cli {

inline constexpr int kUsageError = 2;
// Exit 3: no program runs for the sync directory.
inline constexpr int kNotRunning = 3;

// The configuration file a command works with: --config, else the default.
struct ConfigChoice {
  std::string file;  // empty: the default path

  std::filesystem::path path() const;

  // A file named with --config must exist; the default one may be missing
  // (then the defaults) unless the command needs a ship.
  std::expected<settings::AppConfig, settings::ConfigError> load(bool must_exist) const;
};

// What a parsed command does.
struct Action {
  // A mistake in the arguments the parser cannot see (its text), or empty.
  std::function<std::string()> misuse;
  std::function<int()> run;
};

struct Command {
  std::string_view name;
  std::string_view help;  // empty: not listed in --help
  log::Stream logs;       // commands that print data or answers for scripts log to stderr
  // Adds the command's own options to `sub`; --config is already there.
  Action (*add)(CLI::App& sub, const ConfigChoice& choice);
};

// Every sub-command, in the order --help lists them.
std::span<const Command> commands();

// The text below every --help.
std::string help_footer();

// Prints `text` on stderr; returns 1.
int fail(const std::string& text);
int fail(const settings::ConfigError& error);
// Prints the usage mistake on stderr; returns kUsageError.
int usage_error(const std::string& message);

// A configuration to log in with: a ship URL and, from the file or the
// desktop keyring (as the desktop app finds it), its access code; else why not.
std::expected<settings::AppConfig, std::string> ready_to_log_in(const ConfigChoice& choice,
                                                                settings::SecretStore* keyring);

// The configured sync directory, or the exit code after saying why there is none.
std::expected<std::filesystem::path, int> sync_root(const ConfigChoice& choice);

// The commands, one group to a file.
Action add_notebooks(CLI::App& sub, const ConfigChoice& choice);
Action add_select(CLI::App& sub, const ConfigChoice& choice);
Action add_status(CLI::App& sub, const ConfigChoice& choice);
Action add_deletions(CLI::App& sub, const ConfigChoice& choice);
Action add_conflicts(CLI::App& sub, const ConfigChoice& choice);
Action add_history(CLI::App& sub, const ConfigChoice& choice);
Action add_restore(CLI::App& sub, const ConfigChoice& choice);
Action add_deleted(CLI::App& sub, const ConfigChoice& choice);
Action add_setup(CLI::App& sub, const ConfigChoice& choice);
Action add_login(CLI::App& sub, const ConfigChoice& choice);
Action add_sync(CLI::App& sub, const ConfigChoice& choice);
Action add_ship_url(CLI::App& sub, const ConfigChoice& choice);

}  // namespace tandrel::cli
