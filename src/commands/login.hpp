// `tandrel login`: asks for the configured ship's access code without
// showing it, checks it by logging in, and keeps it where it belongs (the
// desktop keyring, else the owner-only configuration file). A code the ship
// refuses is not kept; one that could not be checked (the ship away) is
// kept, and the caller says so. The code is never printed or logged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/setup.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"
#include "settings/secret_store.hpp"
#include "urbit/error.hpp"

namespace tandrel::commands {

struct LoginError {
  enum class Kind { NoShipUrl, InputEnded, Refused, Store };
  Kind kind = Kind::NoShipUrl;
  settings::ConfigError config;  // NoShipUrl
  urbit::UrbitError ship;        // Refused
  settings::SecretError store;   // Store

  std::string display() const;
};

struct LoginDone {
  settings::CodePlace place = settings::CodePlace::File;
  std::string where;                           // the keyring's or the file's name
  std::optional<std::string> ship;             // the ship's name once the code was checked
  std::optional<urbit::UrbitError> unchecked;  // why the ship could not check it
};

// `config` is the file at `path` as read. At a terminal a refused or empty
// code is asked again, up to three times; from a pipe the first one ends it.
std::expected<LoginDone, LoginError> run_login(const settings::AppConfig& config,
                                               const std::filesystem::path& path, Asker& asker,
                                               settings::SecretStore* keyring);

}  // namespace tandrel::commands
