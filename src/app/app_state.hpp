// The application state every command receives: the one engine behind its
// lock, the published status the page reads without that lock, and where the
// configuration file lives.
//
// Lock order: `engine_lock`, then the engine's state lock. The activity log
// and the status board have their own short locks and are reached without
// the engine lock.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/engine_settings.hpp"
#include "app/status_board.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"
#include "settings/secret_store.hpp"
#include "sync/engine/engine.hpp"

namespace tandrel::app {

struct AppState {
  // A new, unconnected engine over `config`. Changed settings are saved to
  // `config_file` (the code into `keyring` when there is one, see
  // credentials.hpp) unless `options` brings its own save_settings.
  AppState(const settings::AppConfig& config, std::filesystem::path config_file,
           sync::EngineOptions options = {},
           std::shared_ptr<settings::SecretStore> keyring = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path config_file;
  const std::shared_ptr<settings::SecretStore> keyring;  // none: the code stays in the file
  // Where the code the engine's settings hold is kept (Nowhere: they hold
  // none, or one not saved yet); the page is told this instead of the code.
  std::atomic<settings::CodePlace> code_place{settings::CodePlace::Nowhere};
  std::shared_mutex engine_lock;  // read side for queries, write side for changes
  sync::SyncEngine engine;        // guarded by engine_lock
  // Shares of the engine's parts that are safe without engine_lock.
  const std::shared_ptr<sync::ActivityLog> activity;
  const std::shared_ptr<const sync::LinkStatus> link;
  StatusBoard board;

  // Copies the engine's facts to the board; the caller holds engine_lock.
  void publish() { board.publish(engine); }

  // Makes the engine's settings hold the code to log in with, as
  // code_to_use picks it: `typed`, else the one they hold, else the one the
  // keyring keeps for their ship (which may wait for the user to unlock it).
  // The caller holds engine_lock for writing. On failure the settings stay
  // as they were (a locked keyring holding a code sets code_place).
  std::expected<void, settings::CodeError> take_code(const std::string& typed = {});
};

}  // namespace tandrel::app
