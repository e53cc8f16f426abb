// Pushing local changes to the ship: a settled change is resolved against the
// disk and the records (resolver.hpp), each resulting step is sent to the
// notes agent and counts as done only when the agent answered "ok"; then the
// records follow and the state is saved. A step that fails leaves the state
// as it was after the steps before it, so running the same change again
// continues where it stopped.
//
// Runs on the sync loop's thread with the state's write lock held, including
// across the network requests. Log target: tandrel::sync::local_to_ship.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sync/actions.hpp"
#include "sync/local_change.hpp"
#include "sync/resolver.hpp"
#include "sync/state.hpp"
#include "urbit/channel.hpp"
#include "urbit/client.hpp"
#include "urbit/poke_channel.hpp"

namespace tandrel::sync {

class ShipReads;

// The ship as the push sees it: pokes answered by the agent, and the reads
// that learn the ids of what a poke created.
class ShipDoor {
 public:
  virtual ~ShipDoor() = default;
  // Done only on the agent's "ok"; a refusal or no answer is an error.
  virtual std::expected<void, urbit::ChannelError> poke(const json::Json& action) = 0;
  virtual std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(
      std::string_view flag) = 0;
  virtual std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(
      std::string_view flag) = 0;
  // Starts over on a fresh channel after the link to the ship was lost (the
  // old channel may have been reaped or closed with its session). No poke
  // may be running.
  virtual void renew() {}
  // From any thread: cuts what runs now and fails every poke and read
  // until resume(), so a loop or catch-up using the door stops promptly.
  virtual void interrupt() {}
  virtual void resume() {}
};

// The door over a channel of our own, whose one event stream (kept open by
// a reader thread, see poke_channel.hpp) carries the answers to its pokes,
// and a ship client sharing the login. A poke not answered within
// `answer_timeout` fails with NoAnswer. Destroying the door stops and joins
// its threads and deletes its channel on the ship; no poke may be running
// then.
class ChannelDoor final : public ShipDoor {
 public:
  // Pokes go over a channel of the door's own, made on `client`'s login.
  ChannelDoor(urbit::UrbitClient client, std::string ship, std::chrono::milliseconds answer_timeout,
              std::stop_token stop = {});
  ~ChannelDoor() override;
  ChannelDoor(const ChannelDoor&) = delete;
  ChannelDoor& operator=(const ChannelDoor&) = delete;
  std::expected<void, urbit::ChannelError> poke(const json::Json& action) override;
  std::expected<std::vector<urbit::Note>, urbit::UrbitError> notes(std::string_view flag) override;
  std::expected<std::vector<urbit::Folder>, urbit::UrbitError> folders(
      std::string_view flag) override;
  void renew() override;
  void interrupt() override;
  void resume() override;

 private:
  // What the next request honours: `stop` and interrupt().
  std::stop_token cut() const;

  std::unique_ptr<urbit::PokeChannel> channel_;
  urbit::UrbitClient client_;
  std::string ship_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
  mutable std::mutex cut_mutex_;
  std::stop_source cut_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;  // stop_ -> cut_
};

// What a pushed change did, for the activity line.
struct PushOutcome {
  std::vector<std::string> sent;   // action names in order, e.g. "update-note"
  std::vector<step::BadFile> bad;  // files that could not be sent
  bool rescan = false;             // the change asked for a full comparison
};

struct PushOptions {
  // Reads of a created note's or folder's id: attempts, and the wait between.
  int id_attempts = 3;
  std::chrono::milliseconds id_retry_wait{500};
  std::function<std::uint64_t()> wall_seconds;  // empty: the system clock
  // Empty: the state file is saved after every step that changed a record.
  // Set: called instead, and the caller saves later (the sync loop saves
  // once per burst; a crash before that is repaired by the next reconcile).
  std::function<void()> state_changed;
  // Reads of the ship for the checks before a delete, shared across pushes
  // so a burst of deletes reads the notebook once per interval. Empty: each
  // delete reads afresh.
  std::shared_ptr<ShipReads> reads;
};

// Resolves `change` against the disk and `state` and pushes the steps through
// `door`. A rescan step is not expanded here (see rescan()); it is reported in
// the outcome. Errors: OutsideSyncRoot, Channel (refused or unanswered poke;
// earlier steps stay done and recorded), Io (the state could not be saved;
// never when `options.state_changed` is set).
std::expected<PushOutcome, LocalSyncError> handle_fs_change(const LocalChange& change,
                                                            const std::filesystem::path& sync_dir,
                                                            SyncState& state, ShipDoor& door,
                                                            const PushOptions& options = {});

// Runs already resolved steps; as above.
std::expected<PushOutcome, LocalSyncError> push_steps(const std::vector<Step>& steps,
                                                      const std::filesystem::path& sync_dir,
                                                      SyncState& state, ShipDoor& door,
                                                      const PushOptions& options = {});

}  // namespace tandrel::sync
