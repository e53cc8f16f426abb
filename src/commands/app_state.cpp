/*
 * Sets up the engine with a way to save its settings, and keeps track of where the access code is
 * stored. The constructor hands the engine a callback that writes the configuration and the code,
 * then publishes the first facts on the board. take_code puts a code into the engine's settings;
 * it and the callback both update code_place.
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
          .delete_limit = config.mass_delete_limit,
          .note_cap_mib = config.max_note_size_mib,
          .answer_cap_mib = config.max_answer_size_mib};
}

AppConfig to_config(const sync::EngineSettings& settings) {
  return {.ship_url = settings.ship_url,
          .access_code = settings.access_code,
          .sync_dir = settings.sync_dir,
          .selected_notebooks = settings.selected_notebooks,
          .sync_on_launch = settings.sync_on_launch,
          .mass_delete_limit = settings.delete_limit,
          .max_note_size_mib = settings.note_cap_mib,
          .max_answer_size_mib = settings.answer_cap_mib};
}

namespace {

// A save_settings the caller brought is left alone, and then saves do not update place. The
// callback owns the file path and shares the keyring, but only refers to place, which must outlive
// it.
sync::EngineOptions with_saving(sync::EngineOptions options, std::filesystem::path file,
                                std::shared_ptr<SecretStore> keyring,
                                std::atomic<CodePlace>& place) {
  if (!options.save_settings) {
    options.save_settings = [file = std::move(file), keyring = std::move(keyring),
                             &place](const sync::EngineSettings& settings) {
      const auto saved = save_with_code(to_config(settings), file, keyring.get());
      // A failed save, or one that put the code nowhere, leaves the earlier place standing.
      if (saved && *saved != CodePlace::Nowhere) place = *saved;
    };
  }
  return options;
}

}  // namespace

// config_file, keyring and code_place must be declared before engine, which is built from the
// members: by then the file and keyring parameters have been moved from.
AppState::AppState(const AppConfig& config, std::filesystem::path config_file,
                   sync::EngineOptions options, std::shared_ptr<SecretStore> keyring)
    : config_file(std::move(config_file)),
      keyring(std::move(keyring)),
      code_place(config.access_code.empty() ? CodePlace::Nowhere : CodePlace::File),
      engine(to_settings(config),
             with_saving(std::move(options), this->config_file, this->keyring, code_place)),
      activity(engine.activity_log),
      link(engine.link) {
  board.publish(engine);
}

// Changes the settings in memory and saves nothing itself; on failure the code already there
// stays.
std::expected<void, CodeError> AppState::take_code(const std::string& typed) {
  sync::EngineSettings& settings = engine.settings;
  auto found = code_to_use(typed, settings.access_code, settings.ship_url, keyring.get());
  if (!found) {
    // A locked keyring still tells that it keeps a code.
    if (found.error().keyring.kind == SecretError::Kind::Locked) code_place = CodePlace::Keyring;
    return std::unexpected(std::move(found.error()));
  }
  if (found->source == FoundCode::Source::Keyring) code_place = CodePlace::Keyring;
  settings.access_code = std::move(found->code);
  return {};
}

}  // namespace tandrel::commands
