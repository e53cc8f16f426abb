/*
 * Gathers what is known of the sync into one SyncStatus and turns that into JSON. Changes come in
 * through publish, set_connect_error and mark_conflicts_stale, which write the board's copies
 * under its mutex and wake the waiters; status reads those copies and asks the link for the rest.
 * status_of builds the same record straight from the engine instead. Both only try the state lock,
 * so neither waits behind a push that holds it. to_json takes a record from either and adds the
 * wording made by sync_view.
 */
#include "app/status_board.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <shared_mutex>

#include "app/engine_settings.hpp"
#include "app/sync_view.hpp"
#include "runtime/clock.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "sync/disk/conflicts.hpp"

namespace tandrel::app {

namespace {

const char* link_name(sync::LinkState link) {
  switch (link) {
    case sync::LinkState::Live:
      return "live";
    case sync::LinkState::Reconnecting:
      return "reconnecting";
    case sync::LinkState::LoginRefused:
      return "login_refused";
    case sync::LinkState::Offline:
      break;
  }
  return "offline";
}

template <class T>
json::Json or_null(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

std::optional<std::string> versions_trouble(const sync::SharedState* state) {
  if (!state || !state->versions) return std::nullopt;
  return state->versions->trouble();
}

std::optional<StoreSize> store_size(const sync::SharedState* state) {
  if (!state || !state->versions) return std::nullopt;
  const auto& store = *state->versions;
  return StoreSize{.bytes = store.size(), .cap = store.cap(), .file = store.file_size()};
}

// The later of the link's last agreement and the records' `kept`.
std::optional<std::uint64_t> last_agreed(const sync::LinkStatus& link,
                                         std::optional<std::uint64_t> kept) {
  // Zero from the link means it has seen no agreement yet. With kept at 500, a link at 0 gives 500
  // and a link at 700 gives 700; with neither the answer is none, which to_json writes as null.
  const std::uint64_t seen = link.last_agreed();
  if (seen == 0) return kept;
  return kept ? std::max(*kept, seen) : seen;
}

}  // namespace

std::string to_json(const SyncStatus& status) {
  nlohmann::ordered_json out;
  out["connected"] = status.connected;
  out["ship"] = or_null(status.ship);
  out["url"] = or_null(status.url);
  out["last_sync"] = or_null(status.last_sync);
  out["conflicts"] = status.conflicts;
  out["state"] = link_name(status.link);
  if (status.waiting) {
    out["waiting"] = {{"changes", status.waiting->changes},
                      {"reason", status.waiting->reason},
                      {"retry_at", status.waiting->retry_at},
                      {"since", status.waiting->since}};
  } else {
    out["waiting"] = nullptr;
  }
  out["held"] = json::Json::array();
  const auto names = [](const sync::HeldNames& n) {
    return json::Json{{"paths", n.paths}, {"count", n.count}};
  };
  for (const auto& h : status.held) {
    out["held"].push_back({{"flag", h.flag},
                           {"notes", h.notes},
                           {"here", names(h.here)},
                           {"ship", names(h.ship)},
                           {"before", names(h.before)}});
  }
  out["syncing"] = status.syncing;
  if (status.outage) {
    out["outage"] = {{"reason", status.outage->reason},
                     {"since", status.outage->since},
                     {"retry_at", status.outage->retry_at}};
  } else {
    out["outage"] = nullptr;
  }
  out["connect_error"] = or_null(status.connect_error);
  out["versions"] =
      status.versions ? json::Json{{"reason", *status.versions}} : json::Json(nullptr);
  if (status.store) {
    out["store"] = {
        {"bytes", status.store->bytes}, {"cap", status.store->cap}, {"file", status.store->file}};
  } else {
    out["store"] = nullptr;
  }
  if (status.sending) {
    out["sending"] = {{"changes", status.sending->changes}, {"since", status.sending->since}};
  } else {
    out["sending"] = nullptr;
  }
  // Judged at the time the facts were read, not at the time of writing, so the countdowns in the
  // words match the retry_at and since given above.
  const SyncView view = sync_view(status, status.at);
  out["sync"] = {{"state", state_name(view.state)},
                 {"header", view.header},
                 {"summary", view.summary},
                 {"detail", view.detail},
                 {"lines", view.lines}};
  return json::dump_text(out);
}

// Leaves syncing and connect_error at their defaults, because those are kept by the board and not
// by the engine.
SyncStatus status_of(const sync::SyncEngine& engine) {
  SyncStatus out{.connected = engine.connected,
                 .link = engine.link->get(),
                 .waiting = engine.link->waiting(),
                 .held = engine.link->held(kHeldNamesShown),
                 .outage = engine.link->outage(),
                 .sending = engine.link->sending(),
                 .at = runtime::system_clock().wall_seconds()};
  if (engine.client) {
    out.ship = engine.client->ship_name();
    out.url = engine.client->base_url();
  }
  if (engine.state) {
    // When a writer holds the lock, last_sync stays empty here and the link's own time, if there
    // is one, fills it below.
    std::shared_lock read(engine.state->lock, std::try_to_lock);
    if (read.owns_lock()) out.last_sync = engine.state->state.last_sync;
  }
  out.last_sync = last_agreed(*engine.link, out.last_sync);
  out.conflicts = StatusBoard::count_conflicts(engine.settings.sync_dir);
  out.versions = versions_trouble(engine.state.get());
  out.store = store_size(engine.state.get());
  return out;
}

void StatusBoard::publish(const sync::SyncEngine& engine) {
  std::optional<std::string> ship;
  std::optional<std::string> url;
  if (engine.client) {
    ship = engine.client->ship_name();
    url = engine.client->base_url();
  }
  std::lock_guard lock(mutex_);
  connected_ = engine.connected;
  ship_ = std::move(ship);
  url_ = std::move(url);
  config_ = to_config(engine.settings);
  // A different state record makes the old time meaningless, so it is dropped even when the new
  // record's lock is busy; with the same record the known time stays.
  if (state_ != engine.state) {
    state_ = engine.state;
    last_sync_.reset();
    if (state_) {
      std::shared_lock read(state_->lock, std::try_to_lock);
      if (read.owns_lock()) last_sync_ = state_->state.last_sync;
    }
  }
  // Forgets when the last walk was, not its result: the old count is still shown until the next
  // walk ends.
  counted_at_.reset();
  changed_.wake();
}

void StatusBoard::mark_conflicts_stale() {
  {
    std::lock_guard lock(mutex_);
    counted_at_.reset();
  }
  changed_.wake();
}

void StatusBoard::set_connect_error(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    connect_error_ = std::move(error);
  }
  changed_.wake();
}

SyncStatus StatusBoard::status(const sync::LinkStatus& link) {
  std::unique_lock lock(mutex_);
  if (state_) {
    // Only tried, because mutex_ is held: blocking here would stall publish and the other readers
    // for as long as the state's writer keeps its lock. On failure the last time read is kept.
    std::shared_lock read(state_->lock, std::try_to_lock);
    if (read.owns_lock()) last_sync_ = state_->state.last_sync;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool due = !counted_at_ || now - *counted_at_ >= kRecount;
  // The order matters: the flag is taken only when a count is due, and exchange lets one caller
  // through. The others go on with the conflicts_ already known instead of waiting.
  if (due && !counting_.exchange(true)) {
    // Copied because publish may replace config_ while the mutex is released for the walk.
    const std::string dir = config_.sync_dir;
    lock.unlock();
    const std::uint32_t count = count_conflicts(dir);
    lock.lock();
    conflicts_ = count;
    // This is the moment before the walk, so kRecount runs from its start: a walk begun at second
    // 10 that takes 2 seconds makes the next one due at 13.
    counted_at_ = now;
    counting_ = false;
  }
  return {.connected = connected_,
          .ship = ship_,
          .url = url_,
          .last_sync = last_agreed(link, last_sync_),
          .conflicts = conflicts_,
          .link = link.get(),
          .waiting = link.waiting(),
          .held = link.held(kHeldNamesShown),
          .syncing = busy_.load() > 0,
          .outage = link.outage(),
          .connect_error = connect_error_,
          .versions = versions_trouble(state_.get()),
          .store = store_size(state_.get()),
          .sending = link.sending(),
          .at = runtime::system_clock().wall_seconds()};
}

settings::AppConfig StatusBoard::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::string StatusBoard::sync_dir() const {
  std::lock_guard lock(mutex_);
  return config_.sync_dir;
}

std::uint32_t StatusBoard::count_conflicts(const std::string& sync_dir) {
  if (sync_dir.empty()) return 0;
  const auto root = sync::sync_dir_path(sync_dir);
  if (!root) return 0;
  const std::size_t count = sync::conflict_count(*root);
  // Clamps before narrowing; a bare cast would turn 4294967296 into 0 and report no conflicts.
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace tandrel::app
