/*
 * Builds the engine from the configuration and keeps track of where its login code is stored.
 * Saves made by the engine and logins through `take_code` both update `code_place`, which is
 * atomic and so can be read without the engine's lock.
 */
#include "app/app_state.hpp"

#include <utility>

#include "settings/credentials.hpp"

namespace tandrel::app {

namespace {

sync::EngineOptions with_saving(sync::EngineOptions options, std::filesystem::path file,
                                std::shared_ptr<settings::SecretStore> keyring,
                                std::atomic<settings::CodePlace>& place) {
  if (!options.save_settings) {
    options.save_settings = [file = std::move(file), keyring = std::move(keyring),
                             &place](const sync::EngineSettings& settings) {
      const auto saved = settings::save_with_code(to_config(settings), file, keyring.get());
      // A failed save, or one that stored no code, leaves the last known place standing.
      if (saved && *saved != settings::CodePlace::Nowhere) place = *saved;
    };
  }
  return options;
}

}  // namespace

// Members are initialised in the order the class declares them, so `config_file`, `keyring` and
// `code_place` exist before the engine's save callback takes them. `this->` is needed because the
// parameters of the same names have been moved from. The callback keeps a reference to
// `code_place`, which must therefore stay declared before `engine`.
AppState::AppState(const settings::AppConfig& config, std::filesystem::path config_file,
                   sync::EngineOptions options, std::shared_ptr<settings::SecretStore> keyring)
    : config_file(std::move(config_file)),
      keyring(std::move(keyring)),
      code_place(config.access_code.empty() ? settings::CodePlace::Nowhere
                                            : settings::CodePlace::File),
      engine(to_settings(config),
             with_saving(std::move(options), this->config_file, this->keyring, code_place)),
      activity(engine.activity_log),
      link(engine.link) {
  board.publish(engine);
}

std::expected<void, settings::CodeError> AppState::take_code(const std::string& typed) {
  sync::EngineSettings& settings = engine.settings;
  auto found = settings::code_to_use(typed, settings.access_code, settings.ship_url, keyring.get());
  if (!found) {
    // A locked keyring still tells that it keeps a code.
    if (found.error().keyring.kind == settings::SecretError::Kind::Locked)
      code_place = settings::CodePlace::Keyring;
    return std::unexpected(std::move(found.error()));
  }
  if (found->source == settings::FoundCode::Source::Keyring)
    code_place = settings::CodePlace::Keyring;
  settings.access_code = std::move(found->code);
  return {};
}

}  // namespace tandrel::app
