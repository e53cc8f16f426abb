#include "sync/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "runtime/log.hpp"
#include "sync/catch_up.hpp"

namespace tandrel::sync {
namespace {

spdlog::logger& logger() { return log::get("tandrel::sync::engine"); }

std::string why_lost(const urbit::StreamEnd& end) {
  switch (end.kind) {
    case urbit::StreamEnd::Kind::Ended:
      return "the ship closed the event stream";
    case urbit::StreamEnd::Kind::Kicked:
      return "the ship ended a subscription";
    case urbit::StreamEnd::Kind::Failed:
      return "event stream error: " + end.text;
    case urbit::StreamEnd::Kind::Stopped:
      break;
  }
  return "stopped";
}

// A login the ship will never take: trying again changes nothing.
bool final_refusal(const urbit::UrbitError& error) {
  return error.kind == urbit::UrbitError::Kind::AuthFailed ||
         error.kind == urbit::UrbitError::Kind::Redirected;
}

// One try: the session (logged in again when the ship no longer takes it), a
// fresh subscribed channel, a fresh push channel, and the catch-up. On
// success `channel` holds the new subscriptions.
Attempt reconnect_once(Link& link, std::optional<urbit::EyreChannel>& channel,
                       std::stop_token stop) {
  auto owner = link.client.logged_in();
  if (!owner) {
    logger().warn("Reconnect failed: {}", owner.error().display());
    return Attempt::Retry;
  }
  if (!*owner) {
    logger().info("Session gone, logging in again");
    if (auto in = link.client.login(link.access_code); !in) {
      logger().warn("Reconnect failed: {}", in.error().display());
      if (!final_refusal(in.error())) return Attempt::Retry;
      link.status->set(LinkState::LoginRefused);
      (void)link.activity.send("Error: " + in.error().display());
      return Attempt::GiveUp;
    }
  }
  auto subscribed = subscribe_all(link.client, link.ship, link.flags, stop);
  if (!subscribed) {
    logger().warn("Reconnect failed: {}", subscribed.error());
    return Attempt::Retry;
  }
  {
    std::unique_lock write(link.state->lock);
    link.door->renew();
  }
  // Subscribed first: whatever changes from here on comes down the new
  // stream, and what changed before is in the notebooks the catch-up reads.
  auto caught_up = catch_up_notebooks({.client = link.client,
                                       .door = *link.door,
                                       .sync_dir = link.sync_dir,
                                       .state = *link.state,
                                       .flags = link.flags,
                                       .activity = link.activity});
  if (!caught_up) {
    logger().warn("Reconnect failed: {}", caught_up.error().display());
    subscribed->delete_channel(stop);
    return Attempt::Retry;
  }
  // As at start: what the records do not cover goes to the push. A create
  // whose answer was lost with the stream left its file untracked, and when
  // the ship no longer has that note the catch-up adopts nothing.
  for (auto& hint : unwatched_changes(link.sync_dir, *link.state)) {
    (void)link.changes.send(std::move(hint), stop);
  }
  channel.emplace(std::move(*subscribed));
  return Attempt::Done;
}

}  // namespace

std::chrono::milliseconds reconnect_pause(const Backoff& backoff, int attempt, double unit) {
  const auto wait = backoff.after(attempt);
  const double factor = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(wait.count()) * factor));
}

bool retry_with_backoff(const Backoff& backoff, runtime::Clock& clock, std::stop_token stop,
                        std::mt19937_64& rng, const std::function<Attempt(int)>& attempt) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n = 1;; ++n) {
    const auto pause = reconnect_pause(backoff, n, unit(rng));
    logger().info("Reconnecting in {} ms", pause.count());
    if (!clock.sleep_until(clock.now() + pause, stop)) return false;
    switch (attempt(n)) {
      case Attempt::Done:
        return true;
      case Attempt::GiveUp:
        return false;
      case Attempt::Retry:
        break;
    }
  }
}

std::expected<urbit::EyreChannel, std::string> subscribe_all(const urbit::UrbitClient& client,
                                                             const std::string& ship,
                                                             const std::vector<std::string>& flags,
                                                             std::stop_token stop) {
  urbit::EyreChannel channel(client.base_url(), client.client());
  for (const auto& flag : flags) {
    const std::string path = fmt::format("/v0/notes/{}/stream", flag);
    if (auto sub = channel.subscribe(ship, path, stop); !sub) {
      channel.delete_channel(stop);
      return std::unexpected(
          fmt::format("Failed to subscribe to {}: {}", flag, sub.error().display()));
    }
  }
  return channel;
}

void run_link(Link link, urbit::EyreChannel first, std::stop_token stop) {
  std::mt19937_64 rng(std::random_device{}());
  std::optional<urbit::EyreChannel> channel(std::move(first));
  for (;;) {
    const urbit::StreamEnd end = channel->read_stream(link.events, stop, link.options.stream);
    if (end.kind == urbit::StreamEnd::Kind::Stopped || stop.stop_requested()) return;

    logger().warn("Connection lost ({}), retrying", why_lost(end));
    link.status->set(LinkState::Reconnecting);
    (void)link.activity.send("Connection lost, retrying\u2026");
    channel->delete_channel(stop);  // it may still hold subscriptions piling up events
    channel.reset();

    const bool back = retry_with_backoff(link.options.reconnect, *link.clock, stop, rng,
                                         [&](int) { return reconnect_once(link, channel, stop); });
    if (!back) return;

    link.status->set(LinkState::Live);
    (void)link.events.send(urbit::message::Resumed{}, stop);
    (void)link.activity.send("Reconnected");
    logger().info("Reconnected");
  }
}

}  // namespace tandrel::sync
