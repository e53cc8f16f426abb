// The room sync/ship: the ship as the engine sees it (this door, recent reads, the
// agent's action payloads). Touches the network only, never the disk; includes
// sync/core.
// What each room may include: src/layers.txt.
//
// The door to the ship the engine pushes through and reads from: the
// interface the push, the catch-up and the loop see, and the real one over
// a channel of its own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "urbit/client.hpp"
#include "urbit/error.hpp"
#include "urbit/poke_channel.hpp"
#include "urbit/records.hpp"

namespace tandrel::sync {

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
  // The notes handed over one by one as they are read, so a large notebook
  // is never held whole; `on_note` returns false to stop early (then this
  // succeeds). This default reads them all first.
  virtual std::expected<void, urbit::UrbitError> stream_notes(
      std::string_view flag, const std::function<bool(urbit::Note&& note)>& on_note);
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
// `answer_timeout` fails with NoAnswer. A poke after a new login goes on a
// fresh channel of that session; one while our session is ended, or waiting
// when it ends, fails at once with SessionGone. Destroying the door stops and joins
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
  std::expected<void, urbit::UrbitError> stream_notes(
      std::string_view flag, const std::function<bool(urbit::Note&& note)>& on_note) override;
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

}  // namespace tandrel::sync
