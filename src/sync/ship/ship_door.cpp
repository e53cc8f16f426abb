/*
 * Sends pokes over one channel the door owns and runs its reads on a short-lived copy of the ship
 * client. Both take the current cut() token as they start, so one interrupt() reaches a running
 * poke and a running read alike. resume() installs a new stop source for whatever starts
 * afterwards and ties it to the outer stop token.
 */
#include "sync/ship/ship_door.hpp"

#include "sync/ship/actions.hpp"

namespace tandrel::sync {

namespace {

std::unique_ptr<urbit::PokeChannel> fresh_poke_channel(const urbit::UrbitClient& client) {
  return std::make_unique<urbit::PokeChannel>(
      urbit::EyreChannel(client.base_url(), client.client()));
}

}  // namespace

ChannelDoor::ChannelDoor(urbit::UrbitClient client, std::string ship,
                         std::chrono::milliseconds answer_timeout, std::stop_token stop)
    : channel_(fresh_poke_channel(client)),
      client_(std::move(client)),
      ship_(std::move(ship)),
      timeout_(answer_timeout),
      stop_(std::move(stop)) {
  // Without this first call nothing would carry a stop of `stop_` over to `cut_`.
  resume();
}

ChannelDoor::~ChannelDoor() { channel_->leave(); }

void ChannelDoor::renew() {
  channel_->leave();
  channel_ = fresh_poke_channel(client_);
}

void ChannelDoor::interrupt() {
  std::lock_guard lock(cut_mutex_);
  cut_.request_stop();
}

void ChannelDoor::resume() {
  std::lock_guard lock(cut_mutex_);
  forward_.reset();
  // Tokens handed out earlier stay bound to the old source, so a request cut by interrupt() stays
  // cut after this.
  cut_ = std::stop_source();
  // If `stop_` has already been requested, the callback runs right here, so resume() cannot undo
  // an outer stop. It takes no lock, so running under `cut_mutex_` cannot deadlock.
  forward_.emplace(stop_, [source = cut_]() mutable { source.request_stop(); });
}

std::expected<void, urbit::UrbitError> ShipDoor::stream_notes(
    std::string_view flag, const std::function<bool(urbit::Note&& note)>& on_note) {
  auto all = notes(flag);
  if (!all) return std::unexpected(std::move(all.error()));
  for (auto& note : *all) {
    if (!on_note(std::move(note))) break;
  }
  return {};
}

std::stop_token ChannelDoor::cut() const {
  std::lock_guard lock(cut_mutex_);
  return cut_.get_token();
}

std::expected<void, urbit::ChannelError> ChannelDoor::poke(const json::Json& action) {
  // A new login since the channel was made: its pokes go on a channel of
  // the new session (while the session is ended, the old one fails at once).
  if (channel_->session_over() && !client_.session_alarm().ended()) renew();
  auto answered = channel_->poke_and_wait(ship_, kActionMark, action, timeout_, cut());
  if (!answered) return std::unexpected(std::move(answered.error()));
  return {};
}

std::expected<std::vector<urbit::Note>, urbit::UrbitError> ChannelDoor::notes(
    std::string_view flag) {
  // The token is taken per call: one kept from before an interrupt() would still be stopped after
  // resume().
  urbit::UrbitClient client = client_;
  client.set_stop(cut());
  return client.get_notes(flag);
}

std::expected<void, urbit::UrbitError> ChannelDoor::stream_notes(
    std::string_view flag, const std::function<bool(urbit::Note&& note)>& on_note) {
  urbit::UrbitClient client = client_;
  client.set_stop(cut());
  return client.stream_notes(flag, on_note);
}

std::expected<std::vector<urbit::Folder>, urbit::UrbitError> ChannelDoor::folders(
    std::string_view flag) {
  urbit::UrbitClient client = client_;
  client.set_stop(cut());
  return client.get_folders(flag);
}

}  // namespace tandrel::sync
