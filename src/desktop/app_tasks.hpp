// The two background tasks the desktop starts with: the activity forwarder
// and the auto-connect. Each runs on its own thread for as long as it has
// work; neither touches the UI.
//
// Logs under tandrel::app (start-up) and tandrel::activity (every line).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "app/app_state.hpp"
#include "desktop/glance.hpp"
#include "desktop/notices.hpp"
#include "runtime/clock.hpp"
#include "sync/core/activity.hpp"

namespace tandrel::desktop {

// Takes the activity queue's receiving end out of the engine and, for each
// line until the queue closes or `stop` fires, stamps it with `clock`'s wall
// time as it arrives (the queue is drained as it fills, so that is when it
// happened), keeps it in the activity log (the last 50) and hands it to
// `broadcast` (the "sync-activity" event). Returns at once when another
// forwarder already took the queue.
void forward_activity(app::AppState& app,
                      const std::function<void(const sync::ActivityEntry&)>& broadcast,
                      std::stop_token stop, const runtime::Clock& clock = runtime::system_clock());

// Connects with the saved credentials when the configuration asks for it
// (sync_on_launch, a ship URL and an access code in the file or the
// keyring, see AppState::take_code), then selects the saved notebooks.
// Failures are logged and told by the status (connect_error), never retried.
void auto_connect(app::AppState& app);

// What the tray shows. Both are called on the watcher's thread and must
// hand the work to the UI thread themselves.
struct TrayHooks {
  std::function<void(const Glance&)> show;    // icon and tooltip
  std::function<void(const Notice&)> notify;  // a desktop notification
};

// A look follows the board's news by at least kTrayCalm, so a burst of
// activity makes one look, and comes at least every kTrayEvery without news
// (a link lost says so in the activity, but a long outage makes none).
inline constexpr std::chrono::seconds kTrayCalm{1};
inline constexpr std::chrono::seconds kTrayEvery{10};

// Until `stop`, at each look: reads the status as the page does, hands the
// glance to `show` when it changed (and logs it under tandrel::tray), and
// each notice `notices` decides on to `notify`.
void watch_status(app::AppState& app, const TrayHooks& hooks, std::stop_token stop,
                  runtime::Clock& clock = runtime::system_clock());

}  // namespace tandrel::desktop
