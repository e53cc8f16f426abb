/*
 * Keeps a ship's access code in the configuration file and puts store errors into words. Each
 * operation reads the file anew, checks which ship it names and, where something changes, writes
 * the whole configuration back, so nothing is held between calls but the path. Failures to read or
 * save come back as File errors with the configuration error's own text.
 */
#include "settings/secret_store.hpp"

#include <fmt/format.h>

#include "settings/config.hpp"

namespace tandrel::settings {

std::string SecretError::display() const {
  switch (kind) {
    case Kind::Keyring:
      return fmt::format("The desktop keyring failed: {}", detail);
    case Kind::Locked:
      return "The desktop keyring is locked: unlock it to use the access code kept there";
    case Kind::File:
      return detail;
  }
  // Reached only by a kind outside the enumerators; without it the function could end without a
  // value.
  return {};
}

namespace {

SecretError file_error(const ConfigError& error) {
  return {.kind = SecretError::Kind::File, .detail = error.display()};
}

}  // namespace

std::expected<void, SecretError> FileSecretStore::store(const std::string& ship_url,
                                                        const std::string& code) {
  auto config = load_config_checked(path_);
  // A missing file is a fresh start from the defaults. Any other read error has to end here, or
  // the save below would replace the settings that could not be read with defaults.
  if (!config && config.error().kind != ConfigError::Kind::Missing) {
    return std::unexpected(file_error(config.error()));
  }
  AppConfig updated = config.value_or(AppConfig::defaults());
  // A file that names no ship takes on this one, so the comparison below refuses only a file that
  // already names another.
  if (updated.ship_url.empty()) updated.ship_url = ship_url;
  if (updated.ship_url != ship_url) {
    return std::unexpected(
        SecretError{.kind = SecretError::Kind::File,
                    .detail = fmt::format("Configuration file {} is for the ship at {}, not {}",
                                          path_.string(), updated.ship_url, ship_url)});
  }
  updated.access_code = code;
  if (auto saved = save_config_checked(updated, path_); !saved) {
    return std::unexpected(file_error(saved.error()));
  }
  return {};
}

std::expected<std::optional<std::string>, SecretError> FileSecretStore::lookup(
    const std::string& ship_url) {
  auto config = load_config_checked(path_);
  if (!config) {
    if (config.error().kind == ConfigError::Kind::Missing) return std::nullopt;
    return std::unexpected(file_error(config.error()));
  }
  // An empty code counts as none kept, so callers get nullopt and not an empty string.
  if (config->ship_url != ship_url || config->access_code.empty()) return std::nullopt;
  return std::move(config->access_code);
}

std::expected<void, SecretError> FileSecretStore::clear(const std::string& ship_url) {
  auto config = load_config_checked(path_);
  if (!config) {
    if (config.error().kind == ConfigError::Kind::Missing) return {};
    return std::unexpected(file_error(config.error()));
  }
  // With nothing to forget, the file is not written at all.
  if (config->ship_url != ship_url || config->access_code.empty()) return {};
  config->access_code.clear();
  if (auto saved = save_config_checked(*config, path_); !saved) {
    return std::unexpected(file_error(saved.error()));
  }
  return {};
}

#ifdef TANDREL_NO_KEYRING
// Builds without a keyring keep the code in the file. (On macOS the
// Keychain's store would take this place.)
std::unique_ptr<SecretStore> desktop_keyring() { return nullptr; }
#endif

}  // namespace tandrel::settings
