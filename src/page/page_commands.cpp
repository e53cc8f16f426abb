/*
 * Carries out the page's commands on the shared application state. Commands that change the
 * engine's settings, connection or selection work on app.engine under the exclusive lock and call
 * publish() while still holding it, so the status board follows the engine before another command
 * can get in. The commands that answer without the lock read the board instead, and where they
 * need the sync directory they take its path from there. Engine errors pass through told(), while
 * errors from the version store and the path checks go to the page directly.
 */
#include "page/page_commands.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "runtime/log.hpp"
#include "settings/credentials.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "sync/disk/conflicts.hpp"
#include "sync/engine/connection.hpp"
#include "sync/words/error_words.hpp"

namespace tandrel::page {

namespace stdfs = std::filesystem;

namespace {

// The page shows a person's words; the log keeps the developer's text.
template <typename Error>
std::string told(std::string_view what, const Error& error) {
  log::get("tandrel::page").debug("{} failed: {}", what, error.display());
  return sync::words(error);
}

}  // namespace

PageConfig get_config(app::AppState& app) {
  settings::AppConfig config = app.board.config();
  // config is a copy, so clearing its code leaves the board's record as it was.
  config.access_code.clear();
  return {.config = std::move(config), .code_kept = app.code_place.load()};
}

void save_config(app::AppState& app, const settings::AppConfig& config) {
  std::unique_lock lock(app.engine_lock);
  // The page does not show the limits: what the file says stays.
  settings::AppConfig kept = config;
  kept.mass_delete_limit = app.engine.settings.delete_limit;
  kept.max_note_size_mib = app.engine.settings.note_cap_mib;
  kept.max_answer_size_mib = app.engine.settings.answer_cap_mib;
  // The page never holds the kept code, so it sends none back.
  if (kept.access_code.empty() && kept.ship_url == app.engine.settings.ship_url) {
    // With another ship_url the code stays empty, so the old ship's code is not saved for the new
    // one.
    kept.access_code = app.engine.settings.access_code;
  }
  const auto saved = settings::save_with_code(kept, app.config_file, app.keyring.get());
  // A failed save counts as Nowhere, and the engine still adopts the record below. It must be kept
  // and not config, or the limits and the code filled in above would be lost.
  app.code_place = saved ? *saved : settings::CodePlace::Nowhere;
  app.engine.settings = app::to_settings(kept);
  app.publish();
}

std::expected<void, std::string> connect(app::AppState& app,
                                         const std::optional<ConnectForm>& form) {
  // Made before the lock is asked for, so it already holds while this call waits. Locals are
  // destroyed in reverse order, so the lock is let go first.
  const app::StatusBoard::Busy busy(app.board);
  std::unique_lock lock(app.engine_lock);
  // Copied before anything below changes them, so that give_back can restore the settings and the
  // code's place together.
  const sync::EngineSettings before = app.engine.settings;
  const settings::CodePlace place_before = app.code_place;
  // Tells a session made by this call from one that stood before it.
  const bool was_connected = app.engine.connected;
  // The way out when no login came about. The old settings go back before publish(), so the board
  // does not show the refused ones, and error is moved only after the board has been given it.
  const auto give_back = [&](std::string error) {
    app.engine.settings = before;
    app.code_place = place_before;
    app.board.set_connect_error(error);
    app.publish();
    return std::unexpected(std::move(error));
  };
  if (form) {
    // The code held is for the ship it was found for.
    if (form->ship_url != before.ship_url) app.engine.settings.access_code.clear();
    app.engine.settings.ship_url = form->ship_url;
    app.engine.settings.sync_dir = form->sync_dir;
    app.engine.settings.sync_on_launch = true;
  }
  if (auto code = app.take_code(form ? form->access_code : ""); !code) {
    return give_back(code.error().display());
  }
  auto connected = sync::connect(app.engine);
  // Logged in even when a later step (the first sync) failed: the
  // connection stands on these settings, so they are the ones to keep.
  const bool logged_in = connected.has_value() || (!was_connected && app.engine.connected);
  // Example: not connected before, the login works but the first sync fails. engine.connected is
  // now true, so logged_in is true, the form is kept and the error is reported further down. Had a
  // session already stood, the same failure would give false, since that flag proves nothing about
  // the new form. When logged_in is false, connected holds an error, so error() may be read.
  if (form && !logged_in) return give_back(told("Connect", connected.error()));
  if (form && app.engine.options.save_settings) {
    app.engine.options.save_settings(app.engine.settings);
  }
  // Success leaves this empty, which clears the error of an earlier attempt on the board.
  const std::optional<std::string> error =
      connected ? std::nullopt : std::optional(told("Connect", connected.error()));
  app.board.set_connect_error(error);
  app.publish();
  if (error) return std::unexpected(*error);
  return {};
}

std::expected<void, std::string> decide_deletions(app::AppState& app, const std::string& flag,
                                                  sync::DeletionChoice choice) {
  // Shares the lock with get_notebooks but waits for a connect or a save under way.
  std::shared_lock lock(app.engine_lock);
  auto done = sync::decide_deletions(app.engine, flag, choice);
  if (!done) return std::unexpected(told("Deciding on the deletions", done.error()));
  return {};
}

void disconnect(app::AppState& app) {
  std::unique_lock lock(app.engine_lock);
  sync::disconnect(app.engine);
  app.publish();
}

std::expected<std::vector<sync::NotebookInfo>, std::string> get_notebooks(app::AppState& app) {
  std::shared_lock lock(app.engine_lock);
  auto notebooks = sync::list_notebooks(app.engine);
  if (!notebooks) return std::unexpected(told("Listing the notebooks", notebooks.error()));
  // The list sits inside the expected, so without std::move it would be copied.
  return std::move(*notebooks);
}

std::expected<void, std::string> select_notebooks(app::AppState& app,
                                                  std::vector<std::string> flags) {
  const app::StatusBoard::Busy busy(app.board);
  // A catch-up under way skips a notebook deselected now; the rest waits for the lock.
  app.engine.selection->set(flags);
  std::unique_lock lock(app.engine_lock);
  auto selected = sync::select_notebooks(app.engine, std::move(flags));
  // Published before the result is looked at, so the board follows the engine after a failure too.
  app.publish();
  if (!selected) return std::unexpected(told("Selecting notebooks", selected.error()));
  return {};
}

app::SyncStatus get_status(app::AppState& app) { return app.board.status(*app.link); }

std::vector<sync::ActivityEntry> get_activity(app::AppState& app) {
  return app.activity->entries();
}

std::vector<std::string> get_conflicts(app::AppState& app) {
  const std::string dir = app.board.sync_dir();
  if (dir.empty()) return {};
  const stdfs::path root(dir);
  std::vector<stdfs::path> found;
  sync::collect_conflicts(root, found);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& path : found) out.push_back(path.lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<stdfs::path, std::string> conflict_file(app::AppState& app, const std::string& path) {
  const std::string dir = app.board.sync_dir();
  const auto refused = [&] { return std::unexpected("Not a conflict file: " + path); };
  if (dir.empty() || path.empty()) return refused();
  std::error_code error;
  // Both paths are made canonical, so links and ".." are resolved before they are compared.
  // canonical fails on a path that does not exist, which is refused as well.
  const stdfs::path root = stdfs::canonical(dir, error);
  if (error) return refused();
  // An absolute path on the right of / replaces dir, so relative and absolute names both work
  // here.
  stdfs::path target = stdfs::canonical(stdfs::path(dir) / path, error);
  if (error || !stdfs::is_regular_file(target, error)) return refused();
  const auto [root_end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  // The name tested is that of the resolved target, so a link does not pass by its own name.
  if (root_end != root.end() || !sync::is_conflict_name(target.filename().string())) {
    return refused();
  }
  return target;
}

std::expected<stdfs::path, std::string> sync_folder(app::AppState& app) {
  auto dir = sync::sync_dir_path(app.board.sync_dir());
  if (!dir) return std::unexpected(dir.error());
  std::error_code error;
  // With the error_code form a failed lookup does not throw; it counts as no directory.
  if (!stdfs::is_directory(*dir, error)) {
    return std::unexpected("The sync directory does not exist yet: " + dir->string());
  }
  return std::move(*dir);
}

namespace {
constexpr std::size_t kKeptListed = 50;
}  // namespace

std::expected<std::vector<commands::KeptEntry>, std::string> get_kept(app::AppState& app,
                                                                      std::uint64_t now) {
  auto dir = sync::sync_dir_path(app.board.sync_dir());
  if (!dir) return std::unexpected(dir.error());
  auto entries = commands::recent_kept(*dir, now, kKeptListed);
  // Goes out as display text without told(), so it is not logged here.
  if (!entries) return std::unexpected(entries.error().display());
  return std::move(*entries);
}

std::expected<std::string, std::string> restore_kept(app::AppState& app, std::int64_t id,
                                                     std::uint64_t now) {
  auto dir = sync::sync_dir_path(app.board.sync_dir());
  if (!dir) return std::unexpected(dir.error());
  // The commands:: prefix is needed: the bare name would find this function instead.
  auto line = commands::restore_kept(*dir, id, now);
  if (!line) return std::unexpected(line.error().display());
  return std::move(*line);
}

}  // namespace tandrel::page
