// `tandrel setup`: makes a configuration a person can sync with, one step at
// a time: the ship URL and access code (checked by logging in before anything
// is written), the notebooks (chosen from the ship's list), the sync
// directory. Each step takes its answer from an option when one was given,
// else asks for it. The access code is never printed or logged.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/notebooks.hpp"
#include "settings/config.hpp"
#include "settings/secret_store.hpp"
#include "urbit/client.hpp"

namespace tandrel::commands {

// Where answers come from when no option gave them, and where the user is told things.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual void say(std::string_view line) = 0;
  // The answer to `prompt`, without its line end; nullopt when input ended.
  virtual std::optional<std::string> ask(std::string_view prompt) = 0;
  // The same, without showing what is typed.
  virtual std::optional<std::string> ask_secret(std::string_view prompt) = 0;
  // A person at a terminal: a wrong answer is asked again instead of ending setup.
  virtual bool interactive() const = 0;
};

struct SetupAnswers {
  std::optional<std::string> url;
  std::optional<std::string> code;
  std::optional<std::vector<std::string>> notebooks;  // set and empty: none
  std::optional<std::string> dir;
};

struct SetupError {
  enum class Kind { Ship, NoShipName, BadUrl, InputEnded, BadChoice, SyncDir, Config };
  Kind kind = Kind::Ship;
  urbit::UrbitError ship;        // Ship
  settings::ConfigError config;  // Config
  std::string text;              // BadUrl: the URL; InputEnded: the step; BadChoice: the answer;
                                 // SyncDir: the engine's message

  std::string display() const;
};

// Runs the steps and writes the configuration to `path` (owner-only, as
// save_config_checked does), the access code into `keyring` when there is
// one (see credentials.hpp). `current` gives the defaults offered (the
// existing file's values, its code from the keyring, or
// AppConfig::defaults()) and the settings setup does not ask for. Returns
// what was set up.
std::expected<settings::AppConfig, SetupError> run_setup(const SetupAnswers& given,
                                                         const settings::AppConfig& current,
                                                         const std::filesystem::path& path,
                                                         Asker& asker,
                                                         settings::SecretStore* keyring = nullptr);

}  // namespace tandrel::commands
