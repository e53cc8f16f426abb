/*
 * Converts between the stored configuration and the engine's settings, and builds the state the
 * commands share. Settings flow into the engine at construction and back to the file through a
 * save callback, so a field added to one conversion must be added to the other or it is lost on
 * the way.
 */
#include "commands/app_state.hpp"

#include <utility>

#include "commands/credentials.hpp"

namespace tandrel::commands {

sync::EngineSettings to_settings(const AppConfig& config) {
  return {.ship_url = config.ship_url,
          .access_code = config.access_code,
          .sync_dir = config.sync_dir,
          .selected_notebooks = config.selected_notebooks,
          .sync_on_launch = config.sync_on_launch,
          .delete_limit = config.mass_delete_limit};
}

AppConfig to_config(const sync::EngineSettings& settings) {
  return {.ship_url = settings.ship_url,
          .access_code = settings.access_code,
          .sync_dir = settings.sync_dir,
          .selected_notebooks = settings.selected_notebooks,
          .sync_on_launch = settings.sync_on_launch,
          .mass_delete_limit = settings.delete_limit};
}

namespace {

sync::EngineOptions with_saving(sync::EngineOptions options, std::filesystem::path file,
                                std::shared_ptr<SecretStore> keyring) {
  // A callback supplied by the caller wins. Otherwise the lambda owns the path and a share of the
  // keyring, so it does not depend on the constructor's arguments.
  if (!options.save_settings) {
    options.save_settings = [file = std::move(file),
                             keyring = std::move(keyring)](const sync::EngineSettings& settings) {
      (void)save_with_code(to_config(settings), file, keyring.get());
    };
  }
  return options;
}

}  // namespace

// Members are initialised in declaration order, so config_file and keyring are ready when the
// engine needs them. `this->` matters: the parameters of the same names have already been moved
// from.
AppState::AppState(const AppConfig& config, std::filesystem::path config_file,
                   sync::EngineOptions options, std::shared_ptr<SecretStore> keyring)
    : config_file(std::move(config_file)),
      keyring(std::move(keyring)),
      engine(to_settings(config),
             with_saving(std::move(options), this->config_file, this->keyring)),
      activity(engine.activity_log),
      link(engine.link) {
  board.publish(engine);
}

}  // namespace tandrel::commands
