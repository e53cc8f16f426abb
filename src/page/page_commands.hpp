// The commands the popover page calls, as plain functions over the
// application state. Each runs on a worker thread, never the UI thread.
//
// Those that change the engine (save_config, connect, disconnect,
// select_notebooks) take the write side of the engine lock for their whole
// run, including network requests and initial syncs, and publish the
// engine's new facts before letting go. get_notebooks takes the read side
// across its request. The others answer from the status board, the activity
// log or the disk (get_kept and restore_kept: the version store of the
// configured sync directory) and never wait on the engine lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/status_board.hpp"
#include "commands/history.hpp"
#include "settings/config.hpp"
#include "sync/engine/engine.hpp"

namespace tandrel::page {

// The settings as the page sees them: never the code itself (its
// access_code is empty), only whether and where one is kept.
struct PageConfig {
  settings::AppConfig config;
  settings::CodePlace code_kept = settings::CodePlace::Nowhere;
};
PageConfig get_config(app::AppState& app);
// Writes the file, the code into the desktop keyring when there is one (a
// failure is not reported), then the engine adopts the record. An empty
// code for the same ship keeps the code kept for it.
void save_config(app::AppState& app, const settings::AppConfig& config);
// The settings form as the page's Connect sends it.
struct ConnectForm {
  std::string ship_url;
  std::string access_code;
  std::string sync_dir;
};

// Connects with the settings in force, or with `form` in their place. A form
// is saved to the configuration file (with sync_on_launch on) only once its
// login succeeded; when the ship refused or could not be reached, the engine
// and the file keep the settings they had. An empty code (in the form, or
// in the settings) logs in with the one kept for the ship (AppState::
// take_code), never with none. The engine's or the keyring's error's
// display text on failure, which the status also tells until the next
// connect succeeds.
std::expected<void, std::string> connect(app::AppState& app,
                                         const std::optional<ConnectForm>& form = std::nullopt);
void disconnect(app::AppState& app);
// "Not connected" without a ship session, else the ship client's error text.
std::expected<std::vector<sync::NotebookInfo>, std::string> get_notebooks(app::AppState& app);
std::expected<void, std::string> select_notebooks(app::AppState& app,
                                                  std::vector<std::string> flags);
app::SyncStatus get_status(app::AppState& app);
// Oldest first, at most 50, each with the time it happened.
std::vector<sync::ActivityEntry> get_activity(app::AppState& app);

// The conflict files under the sync directory, relative to it, sorted.
std::vector<std::string> get_conflicts(app::AppState& app);
// The user's word on the deletions held in `flag` ("confirm": carried out,
// on the ship for notes removed here and here for those the ship deleted;
// "restore": turned down, files removed here brought back from the ship and
// notes the ship deleted sent back to it); waits until carried out.
std::expected<void, std::string> decide_deletions(app::AppState& app, const std::string& flag,
                                                  sync::DeletionChoice choice);
// A conflict file named by the page (relative to the sync directory, or
// absolute), resolved through links. Refused unless it is an existing
// conflict file inside the sync directory, so the page can never make the
// desktop open anything else.
std::expected<std::filesystem::path, std::string> conflict_file(app::AppState& app,
                                                                const std::string& path);
// The sync directory, for the file manager: "The sync directory does not
// exist yet: PATH" until the first connect makes it.
std::expected<std::filesystem::path, std::string> sync_folder(app::AppState& app);

// The newest texts kept in the sync directory's version store (at most 50,
// within its retention), newest first; none before anything was kept.
std::expected<std::vector<commands::KeptEntry>, std::string> get_kept(app::AppState& app,
                                                                      std::uint64_t now);
// Writes kept text `id` back (see restore_kept in history.hpp); the line
// to show, or "No texts are kept yet" before anything was.
std::expected<std::string, std::string> restore_kept(app::AppState& app, std::int64_t id,
                                                     std::uint64_t now);

}  // namespace tandrel::page
