/*
 * Background work around one shared AppState: passing on activity lines, connecting at start-up,
 * and watching the status for the tray. The first two take engine_lock exclusively to reach the
 * engine, while the watcher reads through the status board and waits on its waker. The forwarder
 * and the watcher loop until stopped, the forwarder also ending when its queue closes;
 * auto_connect runs once through.
 */
#include "desktop/app_tasks.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "runtime/log.hpp"
#include "sync/engine/connection.hpp"
#include "sync/words/error_words.hpp"

namespace tandrel::desktop {

void forward_activity(app::AppState& app,
                      const std::function<void(const sync::ActivityEntry&)>& broadcast,
                      std::stop_token stop, const runtime::Clock& clock) {
  std::optional<runtime::Receiver<std::string>> lines;
  {
    // The lock covers only the handover, since receive below can block for a long time. The
    // exchange leaves nullopt behind, which is how a second caller finds the queue taken.
    std::unique_lock lock(app.engine_lock);
    lines = std::exchange(app.engine.activity_receiver, std::nullopt);
  }
  if (!lines) return;
  auto& logger = log::get("tandrel::activity");
  while (auto line = lines->receive(stop)) {
    logger.info("{}", *line);
    // Moves the text out of line, so the logging has to come before this.
    const sync::ActivityEntry entry{.time = clock.wall_seconds(), .line = std::move(*line)};
    app.activity->append(entry);
    app.board.mark_conflicts_stale();
    broadcast(entry);
  }
}

void auto_connect(app::AppState& app) {
  auto& logger = log::get("tandrel::app");
  // Held until return, so whoever else needs engine_lock waits for both the connection and the
  // notebook selection.
  std::unique_lock lock(app.engine_lock);
  const auto& settings = app.engine.settings;
  if (!settings.sync_on_launch || settings.ship_url.empty()) return;
  // The code as `tandrel sync` finds it: the file's, else the keyring's,
  // asked once. A keyring that is locked or fails is told, not tried again.
  if (auto code = app.take_code(); !code) {
    // Having no saved code is an ordinary state, so it ends quietly without a connect error.
    if (code.error().kind == settings::CodeError::Kind::NotSaved) return;
    logger.warn("Auto-connect failed: {}", code.error().display());
    app.board.set_connect_error(code.error().display());
    return;
  }
  logger.info("Auto-connecting with saved credentials");
  const app::StatusBoard::Busy busy(app.board);
  auto connected = sync::connect(app.engine);
  // Success passes nullopt, which clears an error left by an earlier attempt.
  app.board.set_connect_error(connected ? std::nullopt
                                        : std::optional(sync::words(connected.error())));
  app.publish();
  if (!connected) {
    logger.warn("Auto-connect failed: {}", connected.error().display());
    return;
  }
  // A copy, so the move below does not empty the list in the settings.
  std::vector<std::string> selected = app.engine.settings.selected_notebooks;
  if (selected.empty()) return;
  auto synced = sync::select_notebooks(app.engine, std::move(selected));
  app.publish();
  if (!synced) logger.warn("Auto-sync failed: {}", synced.error().display());
}

void watch_status(app::AppState& app, const TrayHooks& hooks, std::stop_token stop,
                  runtime::Clock& clock) {
  auto& logger = log::get("tandrel::tray");
  Notices notices;
  std::optional<Glance> shown;
  runtime::Waker& news = app.board.changed();
  while (true) {
    news.reset();  // before the look, so news during it brings another
    const runtime::SteadyTime looked = clock.now();
    const app::SyncStatus status = app.board.status(*app.link);
    Glance now = glance(status);
    // shown starts empty, so the first look always reaches the tray.
    if (now != shown) {
      logger.info("{}", now.tooltip);
      if (hooks.show) hooks.show(now);
      shown = std::move(now);
    }
    for (const Notice& notice : notices.update(status, clock.now())) {
      logger.info("Notified: {}", notice.title);
      if (hooks.notify) hooks.notify(notice);
    }
    // Both deadlines count from the same look: news after 0.2 s is acted on at 1 s, news after 4 s
    // at once, and no news at 10 s.
    if (!clock.sleep_until(looked + kTrayCalm, stop)) return;
    if (clock.wait_until(news, looked + kTrayEvery, stop) == runtime::WaitResult::Stopped) return;
  }
}

}  // namespace tandrel::desktop
