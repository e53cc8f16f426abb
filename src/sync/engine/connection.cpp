#include "sync/engine/connection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "sync/catch_up/catch_up.hpp"
#include "sync/core/rel_path.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "sync/disk/conflicts.hpp"
#include "sync/disk/files.hpp"
#include "sync/engine/link.hpp"
#include "sync/records/state.hpp"
#include "urbit/sse.hpp"

namespace tandrel::sync {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kEventQueueCapacity = 256;
constexpr std::size_t kChangeQueueCapacity = 256;
constexpr std::size_t kDecisionQueueCapacity = 8;

spdlog::logger& logger() { return log::get("tandrel::sync::engine"); }

// The live tasks go before anything they use is replaced.
void stop_live(SyncEngine& engine) {
  engine.link->set(LinkState::Offline);
  engine.watcher.stop();
  // A poke or read the loop or the link waits on ends now, not at its timeout.
  if (engine.door) engine.door->interrupt();
  engine.sync_task.stop_and_join();
  engine.sse_task.stop_and_join();
  engine.decisions.reset();
  engine.loop.reset();
  if (engine.door) engine.door->resume();
}

// Subscriptions nobody will read: deleted on the ship, or their events
// would pile up there.
void drop_subscriptions(SyncEngine& engine) {
  if (engine.subscribed) engine.subscribed->delete_channel();
  engine.subscribed.reset();
}

std::string quoted_list(const std::vector<std::string>& flags) {
  std::vector<std::string> quoted;
  quoted.reserve(flags.size());
  for (const auto& flag : flags) quoted.push_back(fmt::format("\"{}\"", flag));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::expected<stdfs::path, EngineError> usable_sync_dir(const std::string& configured) {
  if (configured.empty()) return std::unexpected(EngineError::config("Sync directory is required"));
  auto dir = sync_dir_path(configured);
  if (!dir) return std::unexpected(EngineError::config(std::move(dir.error())));
  return std::move(*dir);
}

// Subscribes a fresh channel to the selected notebooks before they are
// caught up (see SyncEngine::subscribed).
std::expected<void, EngineError> subscribe_selected(SyncEngine& engine, std::stop_token stop = {}) {
  drop_subscriptions(engine);
  if (!engine.client) return std::unexpected(EngineError::not_connected());
  const auto& ship = engine.client->ship_name();
  if (!ship) return std::unexpected(EngineError::not_connected());
  auto chosen = engine.selection->snapshot();
  auto channel = subscribe_all(*engine.client, *ship, chosen.flags, stop);
  if (!channel) return std::unexpected(EngineError::channel(channel.error()));
  engine.subscribed.emplace(std::move(*channel));
  engine.subscribed_generation = chosen.generation;
  return {};
}

// Whether a failed login did get in and the ship ended the new session at
// once (its name page answered 401 or 403): not a refusal of the login.
bool ended_at_once(const urbit::UrbitClient& client, std::uint64_t before,
                   const urbit::UrbitError& error) {
  return error.session_ended() && client.session_alarm().session() != before;
}

// Logs in again after the ship ended our session: at once the first time,
// after pauses growing as the link's reconnects do when it keeps ending the
// new ones, so a ship that ends every session at once is not hammered.
class Relogin {
 public:
  Relogin(const SyncEngine& engine, std::stop_token stop)
      : backoff_(engine.options.link.reconnect),
        code_(engine.settings.access_code),
        stop_(std::move(stop)),
        rng_(std::random_device{}()) {}

  // Fails with what ends the tries: a refused code, a redirect, any failure
  // but a session ended at once, or stop ("transfer aborted").
  std::expected<void, urbit::UrbitError> again(urbit::UrbitClient& client) {
    runtime::Clock& clock = runtime::system_clock();
    for (;;) {
      if (ends_++ > 0) {
        const auto pause =
            reconnect_pause(backoff_, ends_ - 1, std::uniform_real_distribution(0.0, 1.0)(rng_));
        logger().info("Logging in again in {} ms", pause.count());
        if (!clock.sleep_until(clock.now() + pause, stop_)) {
          return std::unexpected(urbit::UrbitError::transport("transfer aborted"));
        }
      }
      logger().info("The ship ended our session; logging in again");
      const std::uint64_t before = client.session_alarm().session();
      auto in = client.login(code_);
      if (in || !ended_at_once(client, before, in.error())) return in;
    }
  }

 private:
  Backoff backoff_;
  std::string code_;
  std::stop_token stop_;
  std::mt19937_64 rng_;
  int ends_ = 0;
};

// Subscribes, catches up and starts live sync. A session the ship ends on
// the way (a 401 or 403 to any of their requests) is replaced by a new
// login and all three go again: the catch-up picks up where it was cut.
std::expected<void, EngineError> bring_up(SyncEngine& engine, Relogin& relogin,
                                          std::stop_token stop) {
  const urbit::SessionAlarm& alarm = engine.client->session_alarm();
  for (;;) {
    const std::uint64_t session = alarm.session();
    auto up = subscribe_selected(engine, stop);
    if (up) {
      logger().debug("Bringing the selected notebooks up to date");
      up = sync_selected_notebooks(engine, stop);
    }
    if (up) return start_sync(engine, stop);
    if (alarm.over(session) && !stop.stop_requested()) {
      auto in = relogin.again(*engine.client);
      if (in) continue;
      up = std::unexpected(EngineError::from_ship(in.error()));
    }
    drop_subscriptions(engine);
    return up;
  }
}

// The saved state, or a fresh one when it cannot be used: the catch-up then
// compares the files with the ship as on a first run (same text: adopted;
// other text: kept as a conflict copy), so nothing on disk is lost.
SyncState usable_state(Disk& disk, const stdfs::path& dir, const std::string& ship) {
  auto loaded = SyncState::load(disk, dir);
  std::string problem;
  if (!loaded) {
    problem = loaded.error().display();
  } else {
    for (const auto& [flag, nb] : loaded->notebooks) {
      if (!rel_path::safe_component(nb.localDir)) {
        problem = fmt::format("unsafe notebook directory `{}` for {}", nb.localDir, flag);
        break;
      }
    }
  }
  if (problem.empty()) return std::move(*loaded);
  logger().warn("State file {} cannot be used ({}); starting from a fresh state",
                state_file(dir).string(), problem);
  return SyncState::fresh(ship);
}

}  // namespace

std::expected<void, EngineError> connect(SyncEngine& engine, std::stop_token stop) {
  const EngineSettings& settings = engine.settings;
  if (settings.ship_url.empty())
    return std::unexpected(EngineError::config("Ship URL is required"));
  // A sync_dir that names a file is told before the login, not after it.
  auto dir = usable_sync_dir(settings.sync_dir);
  if (!dir) return std::unexpected(dir.error());
  if (std::error_code ec; stdfs::exists(*dir, ec) && !stdfs::is_directory(*dir, ec)) {
    return std::unexpected(EngineError::sync_dir(IoError::os(ENOTDIR, dir->string())));
  }
  // A directory another Tandrel syncs is told before the login, which would
  // be wasted on it; a missing one is made and locked after the login.
  // Keep the lock we hold on this directory; another one is taken before
  // anything changes, so a refused lock leaves the engine as it was.
  std::optional<DirLock> lock;
  const bool held = engine.dir_lock && engine.dir_lock->dir() == *dir;
  const auto take_lock = [&]() -> std::expected<void, EngineError> {
    auto taken = DirLock::acquire(*dir);
    if (!taken) return std::unexpected(EngineError::from_io(taken.error()));
    lock.emplace(std::move(*taken));
    return {};
  };
  if (std::error_code ec; !held && stdfs::is_directory(*dir, ec)) {
    if (auto taken = take_lock(); !taken) return std::unexpected(taken.error());
  }
  logger().info("Connecting to {}", settings.ship_url);

  Relogin relogin(engine, stop);
  urbit::HttpLimits limits = engine.options.http;
  limits.max_answer = static_cast<std::size_t>(settings.answer_cap_mib) << 20;
  urbit::UrbitClient client(settings.ship_url, limits);
  client.set_stop(stop);
  auto in = client.login(settings.access_code);
  if (!in && ended_at_once(client, 0, in.error())) in = relogin.again(client);
  if (!in) {
    // The reason, never the code: the log may be shared to ask for help.
    if (in.error().code_refused())
      logger().warn("The ship refused the access code ({})", in.error().text);
    return std::unexpected(EngineError::from_ship(in.error()));
  }
  const auto& name = client.ship_name();
  if (!name) return std::unexpected(EngineError::config("Failed to get ship name"));
  const std::string ship = *name;
  logger().info("Authenticated as {}", ship);

  if (auto made = files::create_directories(*dir); !made) {
    return std::unexpected(EngineError::sync_dir(made.error()));
  }
  if (!held && !lock) {
    if (auto taken = take_lock(); !taken) return std::unexpected(taken.error());
  }

  // Every look below the directory goes through the door the engine was
  // given (its loop's), else the real disk below it.
  PosixDisk below(*dir);
  Disk& disk = engine.options.loop.disk ? *engine.options.loop.disk : below;
  logger().debug("Loading sync state from {}", settings.sync_dir);
  SyncState state = usable_state(disk, *dir, ship);
  state.ship = ship;
  logger().debug("State has {} notebooks", state.notebooks.size());

  // A connect while syncing: the earlier tasks stop before their state goes.
  stop_live(engine);
  if (auto removed = files::remove_stale_temp_files(disk, *dir); removed) {
    for (const auto& path : *removed) logger().debug("Removed stale temporary file {}", path);
  }

  engine.state = std::make_shared<SharedState>();
  engine.state->state = std::move(state);
  engine.state->versions = Versions::open(
      *dir, StoreOptions{.notice = [activity = engine.activity](std::string line) mutable {
        (void)activity.send(std::move(line));  // a closed queue loses the line, nothing more
      }});
  urbit::EyreChannel channel(settings.ship_url, client.client());
  engine.door = std::make_unique<ChannelDoor>(
      urbit::UrbitClient::from_existing(settings.ship_url, client.client()), ship,
      engine.options.answer_timeout, stop);
  if (engine.channel) engine.channel->delete_channel();
  engine.client.emplace(std::move(client));
  engine.channel.emplace(std::move(channel));
  if (lock) engine.dir_lock = std::move(lock);
  engine.connected = true;

  engine.selection->set(settings.selected_notebooks);
  logger().debug("Selected notebooks: {}", quoted_list(settings.selected_notebooks));
  if (settings.selected_notebooks.empty()) {
    logger().info("No notebooks selected, skipping sync");
    return {};
  }
  return bring_up(engine, relogin, stop);
}

std::expected<void, EngineError> select_notebooks(SyncEngine& engine,
                                                  std::vector<std::string> flags) {
  const bool changed = flags != engine.settings.selected_notebooks;
  engine.settings.selected_notebooks = std::move(flags);
  engine.selection->set(engine.settings.selected_notebooks);
  if (engine.options.save_settings) engine.options.save_settings(engine.settings);
  if (!engine.connected) return {};
  if (engine.sync_task.valid()) {
    // Whatever acts on a notebook (a push, a ship change written, a
    // catch-up) does so under the state's write lock and asks the selection
    // first: once this lock was ours, nothing more of a deselected notebook
    // moves either way. The link subscribes to the new selection and
    // catches it up (a newly selected notebook pulled) by itself.
    { std::unique_lock settled(engine.state->lock); }
    if (changed) {
      logger().info("Selection changed while syncing: {}",
                    quoted_list(engine.settings.selected_notebooks));
    }
    return {};
  }
  if (!engine.client) return std::unexpected(EngineError::not_connected());
  Relogin relogin(engine, {});
  return bring_up(engine, relogin, {});
}

std::expected<void, EngineError> sync_selected_notebooks(SyncEngine& engine, std::stop_token stop) {
  if (!engine.client || !engine.door || !engine.dir_lock) {
    return std::unexpected(EngineError::not_connected());
  }
  auto unapplied = catch_up_notebooks({.client = *engine.client,
                                       .door = *engine.door,
                                       .sync_dir = engine.dir_lock->dir(),
                                       .disk = engine.options.loop.disk,
                                       .state = *engine.state,
                                       .flags = engine.selection->flags(),
                                       .activity = engine.activity,
                                       .stop = stop,
                                       .delete_limit = engine.settings.delete_limit,
                                       .note_cap_mib = engine.settings.note_cap_mib,
                                       .selected = selected_in(engine.selection)});
  if (!unapplied) return std::unexpected(unapplied.error());
  engine.unapplied = std::move(*unapplied);  // start_sync hands them to the live loop
  return {};
}

std::expected<void, EngineError> start_sync(SyncEngine& engine, std::stop_token stop) {
  if (!engine.client || !engine.dir_lock || !engine.door) {
    return std::unexpected(EngineError::not_connected());
  }
  const auto& name = engine.client->ship_name();
  if (!name) return std::unexpected(EngineError::not_connected());
  const std::string ship = *name;
  const stdfs::path dir = engine.dir_lock->dir();
  stop_live(engine);  // never two loops or two streams

  if (!engine.subscribed) {
    if (auto subscribed = subscribe_selected(engine); !subscribed) return subscribed;
  }
  if (!engine.subscribed) return std::unexpected(EngineError::not_connected());
  urbit::EyreChannel subscriptions = std::move(*engine.subscribed);
  engine.subscribed.reset();
  if (auto checked = urbit::check_sse_url(subscriptions.url()); !checked) {
    return std::unexpected(EngineError::channel("SSE setup error: " + checked.error()));
  }

  auto [event_tx, event_rx] = runtime::make_queue<urbit::SseMessage>(kEventQueueCapacity);
  auto [change_tx, change_rx] = runtime::make_queue<fs::FsChange>(kChangeQueueCapacity);
  LoopOptions loop_options = engine.options.loop;
  loop_options.status = engine.link;
  loop_options.delete_limit = engine.settings.delete_limit;
  loop_options.note_cap_mib = engine.settings.note_cap_mib;
  // Notebooks no longer selected keep their records, but nothing of theirs
  // is sent or written; the selection may change while the loop runs.
  loop_options.push.selected = selected_in(engine.selection);
  engine.loop = std::make_unique<SyncLoop>(dir, engine.state, *engine.door, engine.activity,
                                           std::move(loop_options));
  Link link{.access_code = engine.settings.access_code,
            .ship = ship,
            .flags = engine.selection->flags(),
            .selection = engine.selection,
            .generation = engine.subscribed_generation,
            .client = *engine.client,
            .state = engine.state,
            .door = engine.door.get(),
            .sync_dir = dir,
            .disk = engine.options.loop.disk,
            .events = std::move(event_tx),
            .changes = change_tx,
            .activity = engine.activity,
            .status = engine.link,
            .clock = &runtime::system_clock(),
            .options = engine.options.link,
            .delete_limit = engine.settings.delete_limit,
            .note_cap_mib = engine.settings.note_cap_mib};
  engine.sse_task = runtime::Task(
      [link = std::move(link), channel = std::move(subscriptions)](std::stop_token stop) mutable {
        run_link(std::move(link), std::move(channel), stop);
      });

  logger().debug("Starting FS watcher on {}", engine.settings.sync_dir);
  if (auto watching = engine.watcher.start(dir, std::move(change_tx)); !watching) {
    return std::unexpected(EngineError::watcher(watching.error()));
  }
  logger().debug("FS watcher started");

  // First job: whatever changed on disk while nothing watched (offline
  // edits, new files, saves during the catch-up) is found and sent, each
  // path once it has settled like any other change.
  const auto now = runtime::system_clock().now();
  for (auto& event : std::exchange(engine.unapplied, {})) {
    engine.loop->on_ship(urbit::message::AgentResponse{urbit::Update{std::move(event)}}, now);
  }
  for (const auto& hint : unwatched_changes(dir, *engine.state, engine.settings.note_cap_mib, stop,
                                            engine.options.loop.disk))
    engine.loop->on_fs(hint, now);
  auto [decision_tx, decision_rx] = runtime::make_queue<DeletionDecision>(kDecisionQueueCapacity);
  engine.decisions.emplace(std::move(decision_tx));
  engine.sync_task = runtime::Task(
      [loop = engine.loop.get(), events = std::move(event_rx), changes = std::move(change_rx),
       decisions = std::move(decision_rx)](std::stop_token stop) mutable {
        run_sync_loop(*loop, events, changes, runtime::system_clock(), stop, &decisions);
      });

  {
    // The last agreement the records keep, until the loop sees a newer one.
    std::shared_lock read(engine.state->lock);
    engine.link->reset_agreed(engine.state->state.last_sync.value_or(0));
  }
  engine.link->set(LinkState::Live);
  (void)engine.activity.send("Sync started");  // a closed queue loses the line, nothing more
  logger().debug("Sync started");
  return {};
}

void disconnect(SyncEngine& engine) {
  stop_live(engine);
  drop_subscriptions(engine);
  engine.door.reset();
  if (engine.channel) engine.channel->delete_channel();
  engine.client.reset();
  engine.channel.reset();
  engine.dir_lock.reset();
  engine.connected = false;
  logger().info("Disconnected");
}

std::expected<std::vector<NotebookInfo>, urbit::UrbitError> list_notebooks(
    const SyncEngine& engine) {
  if (!engine.client) return std::unexpected(urbit::UrbitError::not_connected());
  auto entries = engine.client->get_notebooks();
  if (!entries) return std::unexpected(entries.error());
  std::vector<NotebookInfo> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) {
    out.push_back({entry.flag(), entry.notebook.title, entry.host});
  }
  return out;
}

std::expected<std::string, EngineError> decide_deletions(SyncEngine& engine,
                                                         const std::string& flag,
                                                         DeletionChoice choice) {
  if (!engine.decisions || !engine.sync_task.valid()) {
    return std::unexpected(EngineError::not_connected());
  }
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto held = answer->get_future();
  if (!engine.decisions->send(DeletionDecision{.flag = flag, .choice = choice, .answer = answer})) {
    return std::unexpected(EngineError::not_connected());
  }
  answer.reset();  // the loop's copy is the only one: a loop that ends breaks it
  try {
    auto said = held.get();
    if (!said) return std::unexpected(EngineError::nothing_held(flag));
    return std::move(*said);
  } catch (const std::future_error&) {
    return std::unexpected(EngineError::not_connected());  // the sync stopped first
  }
}

std::size_t conflict_count(const SyncEngine& engine) {
  return conflict_count(stdfs::path(engine.settings.sync_dir));
}

}  // namespace tandrel::sync
