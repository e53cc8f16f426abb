// The live link to the ship: the task that reads the event stream of the
// subscribed channel and, whenever the stream ends, fails, falls silent or
// the ship ends a subscription, brings it back: after a pause that grows
// (with jitter) it logs in again if the session is gone, subscribes a fresh
// channel to every selected notebook, renews the push's channel, catches the
// notebooks up with the ship (what the stream missed meanwhile), hands the
// loop the comparison of the directory with the records and reads the new
// stream. A refused access code ends the tries.
//
// Runs on its own thread (the engine's stream task); touches the sync state
// only under its write lock, and the push's door only then. Publishes what
// it is doing through LinkStatus. Activity lines: "Connection lost,
// retrying…", "Reconnected", "Error: {error}" when the login is refused.
// While down, the status's outage says since when, why (the last try's
// failure) and when the next try comes.
//
// Logs under tandrel::sync::engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "fs/fs_change.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "sync/core/backoff.hpp"
#include "sync/core/link_status.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "sync/disk/disk.hpp"
#include "sync/engine/link_options.hpp"
#include "sync/loop/selection.hpp"
#include "sync/outbound/local_to_ship.hpp"
#include "sync/store/shared_state.hpp"
#include "urbit/channel.hpp"
#include "urbit/client.hpp"

namespace tandrel::sync {

// The pause before reconnect try `attempt` (1 for the first): the back-off's
// wait scaled by a factor between 0.5 and 1 given by `unit` in [0, 1), so
// many clients cut off together do not come back together. Pure.
std::chrono::milliseconds reconnect_pause(const Backoff& backoff, int attempt, double unit);

// What one try to reconnect came to.
enum class Attempt { Done, Retry, GiveUp };

// Calls `attempt` until it is Done (true) or gives up (false), pausing
// reconnect_pause() before each try on `clock` (but the first when
// `first_at_once`), and telling `pausing` each pause as it begins. False as
// well when stopped.
bool retry_with_backoff(const Backoff& backoff, runtime::Clock& clock, std::stop_token stop,
                        std::mt19937_64& rng, const std::function<Attempt(int)>& attempt,
                        bool first_at_once = false,
                        const std::function<void(std::chrono::milliseconds)>& pausing = {});

// Why the link leaves the stream it reads and comes back.
enum class Return {
  Lost,         // the stream ended, failed, fell silent or was kicked
  SessionGone,  // the ship answered a request of our session 401 or 403
  Check,        // the periodic comparison is due
  Woke,         // the machine slept (the wall clock jumped ahead)
  Selection,    // the selection changed: subscribe to it and catch it up
};

// Whether the ship's refusal of a login ends the tries: the code itself was
// refused, or the ship sends us elsewhere (the code is never sent there).
// Anything else (a stale cookie's 401, a proxy's 502) passes.
bool final_refusal(const urbit::UrbitError& error);

// Everything the link works with; shared with the engine and the loop.
struct Link {
  std::string access_code;
  std::string ship;                // ~zod
  std::vector<std::string> flags;  // subscribed; `selection` replaces them when it changes
  // The running sync's selection; null: `flags` for good. `generation` is
  // the one `flags` (the first channel's subscriptions) came from.
  std::shared_ptr<Selection> selection;
  std::uint64_t generation = 0;
  urbit::UrbitClient client;  // shares the engine's login
  std::shared_ptr<SharedState> state;
  ShipDoor* door = nullptr;  // the loop's; used under the state's write lock
  std::filesystem::path sync_dir;
  Disk* disk = nullptr;                       // the engine's door to the files; null: the real disk
  runtime::Sender<urbit::SseMessage> events;  // to the sync loop
  // To the sync loop as well: after each catch-up, what differs between the
  // disk and the records, as at start (the watcher does not report the
  // program's own writes, nor files a push cut off left untracked).
  runtime::Sender<fs::FsChange> changes;
  runtime::Sender<std::string> activity;
  std::shared_ptr<LinkStatus> status;
  runtime::Clock* clock = nullptr;
  LinkOptions options;
  std::optional<DeleteLimit> delete_limit;  // for the catch-ups (catch_up.hpp)
  std::uint64_t note_cap_mib = 0;           // for the catch-ups and comparisons
};

// A fresh channel subscribed to "/v0/notes/{flag}/stream" of every flag;
// the failure text names the notebook.
std::expected<urbit::EyreChannel, std::string> subscribe_all(const urbit::UrbitClient& client,
                                                             const std::string& ship,
                                                             const std::vector<std::string>& flags,
                                                             std::stop_token stop = {});

// The stream task's body: reads `channel` (already subscribed) and
// reconnects as above until stopped or the login is refused. A 401 or 403
// on any request of the session ends the read at once and logs in again
// without a pause (sessions ended one after another, each soon after the
// login before it, wait as reconnects do from the second); every
// `full_check`, and when the machine woke from sleep, the notebooks are
// caught up and the directory compared the same way, without the
// "Connection lost" line. When the selection changes, a fresh channel is
// subscribed to the new one and every selected notebook caught up (a newly
// selected one pulled), also quietly; with nothing selected the link waits
// for a selection. Every request it makes honours `stop`.
void run_link(Link link, urbit::EyreChannel channel, std::stop_token stop);

}  // namespace tandrel::sync
