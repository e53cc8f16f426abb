#include "app/app_state.hpp"

#include <utility>

#include "settings/credentials.hpp"

namespace tandrel::commands {

namespace {

sync::EngineOptions with_saving(sync::EngineOptions options, std::filesystem::path file,
                                std::shared_ptr<SecretStore> keyring,
                                std::atomic<CodePlace>& place) {
  if (!options.save_settings) {
    options.save_settings = [file = std::move(file), keyring = std::move(keyring),
                             &place](const sync::EngineSettings& settings) {
      const auto saved = save_with_code(to_config(settings), file, keyring.get());
      if (saved && *saved != CodePlace::Nowhere) place = *saved;
    };
  }
  return options;
}

}  // namespace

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
