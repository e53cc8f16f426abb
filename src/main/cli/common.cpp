/*
 * Gives the sub-commands their common ground: which configuration file to read, how a failure is
 * printed and which exit code it becomes. The two larger helpers, ready_to_log_in and sync_root,
 * both load through ConfigChoice::load, then check the field they need and report a gap as a
 * ConfigError with the file's path in it. They differ in who speaks: ready_to_log_in prints
 * nothing and returns the text, while sync_root prints the reason itself and returns only the exit
 * code.
 */
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "main/cli/command.hpp"
#include "settings/credentials.hpp"
#include "sync/core/sync_dir_path.hpp"

namespace tandrel::cli {

using settings::AppConfig;
using settings::ConfigError;

std::filesystem::path ConfigChoice::path() const {
  return file.empty() ? settings::config_path() : std::filesystem::path(file);
}

std::expected<AppConfig, ConfigError> ConfigChoice::load(bool must_exist) const {
  auto config = settings::load_config_checked(path());
  // Defaults stand in only when the default file is absent. A file that is there but does not load
  // stays an error, and so does a missing one named with --config.
  if (!config && config.error().kind == ConfigError::Kind::Missing && !must_exist && file.empty()) {
    return AppConfig::defaults();
  }
  return config;
}

std::string help_footer() {
  return fmt::format(
      "Configuration file: {}\n"
      "Logs: one line per event on stdout (stderr for commands that print data); set {} to\n"
      "a filter such as \"tandrel=debug\" or \"tandrel=info,tandrel::urbit=debug\" (default {}).\n"
      "The access code is kept in the desktop keyring when there is one; {}=off keeps it in\n"
      "the configuration file.",
      settings::config_path().string(), log::kFilterVariable, log::kDefaultFilter,
      settings::kKeyringVariable);
}

int fail(const ConfigError& error) {
  fmt::print(stderr, "{}\n", error.display());
  return 1;
}

int fail(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  return 1;
}

int usage_error(const std::string& message) {
  fmt::print(stderr, "{}\nRun with --help for more information.\n", message);
  return kUsageError;
}

std::expected<AppConfig, std::string> ready_to_log_in(const ConfigChoice& choice,
                                                      settings::SecretStore* keyring) {
  auto config = choice.load(true);
  if (!config) return std::unexpected(config.error().display());
  if (config->ship_url.empty()) {
    return std::unexpected(ConfigError{ConfigError::Kind::NoShipUrl, choice.path(), {}}.display());
  }
  auto found = settings::code_to_use("", config->access_code, config->ship_url, keyring);
  // NotSaved is turned into a ConfigError so that the message can carry the file and the ship's
  // URL; other code errors keep their own text.
  if (!found && found.error().kind == settings::CodeError::Kind::NotSaved) {
    return std::unexpected(
        ConfigError{ConfigError::Kind::NoAccessCode, choice.path(), config->ship_url}.display());
  }
  if (!found) return std::unexpected(found.error().display());
  config->access_code = std::move(found->code);
  // The loaded value and the result have different error types, so the configuration is moved out
  // instead of returning `config` itself.
  return std::move(*config);
}

std::expected<std::filesystem::path, int> sync_root(const ConfigChoice& choice) {
  auto config = choice.load(false);
  if (!config) return std::unexpected(fail(config.error()));
  if (config->sync_dir.empty()) {
    // fail has printed the reason by the time the caller sees the 1, so callers return the code
    // and print nothing more.
    return std::unexpected(fail({ConfigError::Kind::NoSyncDir, choice.path(), {}}));
  }
  auto root = sync::sync_dir_path(config->sync_dir);
  if (!root) {
    fmt::print(stderr, "{}\n", root.error());
    return std::unexpected(1);
  }
  return std::move(*root);
}

}  // namespace tandrel::cli
