#include "sync/engine/link.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "runtime/log.hpp"
#include "sync/catch_up/catch_up.hpp"
#include "sync/words/error_words.hpp"
#include "urbit/session_alarm.hpp"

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

bool selection_changed(const Link& link) {
  return link.selection && link.selection->generation() != link.generation;
}

// With nothing selected there is no stream to read: waits for a selection
// (or the periodic look); nothing when stopped.
std::optional<Return> wait_for_selection(Link& link, std::stop_token stop,
                                         runtime::SteadyTime check_due) {
  runtime::Waker& changed = link.selection->changed();
  for (;;) {
    changed.reset();  // before the look, so a change during it wakes the wait
    if (selection_changed(link)) return Return::Selection;
    switch (link.clock->wait_until(changed, check_due, stop)) {
      case runtime::WaitResult::Stopped:
        return std::nullopt;
      case runtime::WaitResult::TimedOut:
        return Return::Check;
      case runtime::WaitResult::Woken:
        break;
    }
  }
}

// One try: the session (logged in again when the ship no longer takes it), a
// fresh subscribed channel, a fresh push channel (unless only a comparison
// was due) and the catch-up. On success `channel` holds the new
// subscriptions.
// A session known to have ended is replaced without asking the ship. A try
// to be retried leaves why it failed in `failure`.
Attempt reconnect_once(Link& link, std::optional<urbit::EyreChannel>& channel, bool renew_door,
                       std::stop_token stop, std::string& failure) {
  // The log gets the developer's text; the status, the person's words.
  const auto failed = [&](const std::string& why, std::string said) {
    logger().warn("Reconnect failed: {}", why);
    failure = std::move(said);
    return Attempt::Retry;
  };
  bool fresh_login = link.client.session_alarm().ended();
  if (!fresh_login) {
    auto owner = link.client.logged_in();
    if (!owner) return failed(owner.error().display(), words(owner.error()));
    fresh_login = !*owner;
  }
  if (fresh_login) {
    logger().info("Session gone, logging in again");
    if (auto in = link.client.login(link.access_code); !in) {
      if (!final_refusal(in.error())) return failed(in.error().display(), words(in.error()));
      logger().warn("Reconnect failed: {}", in.error().display());
      link.status->set(LinkState::LoginRefused);
      (void)link.activity.send("Error: " + words(in.error()));
      return Attempt::GiveUp;
    }
  }
  // The selection as it stands now is what gets subscribed and caught up.
  Selection::Snapshot chosen{link.flags, link.generation};
  if (link.selection) chosen = link.selection->snapshot();
  auto subscribed = subscribe_all(link.client, link.ship, chosen.flags, stop);
  if (!subscribed) return failed(subscribed.error(), subscribed.error());
  if (renew_door) {
    std::unique_lock write(link.state->lock);
    link.door->renew();
  }
  // Subscribed first: whatever changes from here on comes down the new
  // stream, and what changed before is in the notebooks the catch-up reads.
  auto caught_up = catch_up_notebooks({.client = link.client,
                                       .door = *link.door,
                                       .sync_dir = link.sync_dir,
                                       .disk = link.disk,
                                       .state = *link.state,
                                       .flags = chosen.flags,
                                       .activity = link.activity,
                                       .stop = stop,
                                       .clock = link.clock,
                                       .delete_limit = link.delete_limit,
                                       .note_cap_mib = link.note_cap_mib,
                                       .selected = selected_in(link.selection)});
  if (!caught_up) {
    subscribed->delete_channel(stop);
    if (stop.stop_requested()) return Attempt::Retry;
    return failed(caught_up.error().display(), words(caught_up.error()));
  }
  // What the disk would not take goes to the loop, which keeps trying it.
  for (auto& event : *caught_up) {
    (void)link.events.send(urbit::message::AgentResponse{urbit::Update{std::move(event)}}, stop);
  }
  // As at start: what the records do not cover goes to the push. A create
  // whose answer was lost with the stream left its file untracked, and when
  // the ship no longer has that note the catch-up adopts nothing.
  for (auto& hint :
       unwatched_changes(link.sync_dir, *link.state, link.note_cap_mib, stop, link.disk)) {
    (void)link.changes.send(std::move(hint), stop);
  }
  channel.emplace(std::move(*subscribed));
  link.flags = std::move(chosen.flags);
  link.generation = chosen.generation;
  return Attempt::Done;
}

// Wall time minus steady time, in seconds: constant while the machine runs,
// larger after it slept (the steady clock stands still then).
std::int64_t wall_lead(const runtime::Clock& clock) {
  const auto steady =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return static_cast<std::int64_t>(clock.wall_seconds()) - steady;
}

// Reads the stream until it ends or the link has another reason to leave
// it; nothing when it was stopped or the loop no longer takes its messages.
// When the stream was lost, `why` says how.
std::optional<Return> read_until_return(Link& link, urbit::EyreChannel& channel,
                                        std::stop_token stop, runtime::SteadyTime check_due,
                                        std::int64_t& lead, std::string& why) {
  runtime::Clock& clock = *link.clock;
  if (link.selection && link.flags.empty()) return wait_for_selection(link, stop, check_due);
  std::stop_source reading;
  std::stop_callback forward(stop, [&reading] { reading.request_stop(); });
  const auto armed = link.client.session_alarm().arm(reading);
  // Ended before the read began (a push's 401 during the catch-up, say).
  if (link.client.session_alarm().ended()) reading.request_stop();
  std::optional<Return> planned;
  urbit::StreamOptions options = link.options.stream;
  options.keep_open = [&] {
    const std::int64_t now_lead = wall_lead(clock);
    if (selection_changed(link)) {
      planned = Return::Selection;
    } else if (now_lead - lead >= link.options.slept.count()) {
      planned = Return::Woke;
    } else if (clock.now() >= check_due) {
      planned = Return::Check;
    }
    lead = now_lead;
    return !planned;
  };
  const urbit::StreamEnd end = channel.read_stream(link.events, reading.get_token(), options);
  if (stop.stop_requested()) return std::nullopt;
  if (planned) return planned;
  if (reading.stop_requested()) return Return::SessionGone;
  if (end.kind == urbit::StreamEnd::Kind::Stopped) return std::nullopt;
  if (end.kind == urbit::StreamEnd::Kind::Failed && urbit::SessionAlarm::session_gone(end.status))
    return Return::SessionGone;
  why = why_lost(end);
  logger().warn("Connection lost ({}), retrying", why);
  return Return::Lost;
}

// The pause before a login that follows session ends in a row (`nth` past
// the first), as the `nth` reconnect's; false when stopped meanwhile.
bool pause_before_login(Link& link, int nth, std::mt19937_64& rng, std::stop_token stop) {
  runtime::Clock& clock = *link.clock;
  const auto pause = reconnect_pause(link.options.reconnect, nth,
                                     std::uniform_real_distribution<double>(0.0, 1.0)(rng));
  logger().info("Reconnecting in {} ms", pause.count());
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause).count();
  link.status->retry_at(clock.wall_seconds() + static_cast<std::uint64_t>(seconds));
  return clock.sleep_until(clock.now() + pause, stop);
}

// Says why the link left its stream: `say_lost` for an outage.
void tell(Return why, const std::string& how_lost,
          const std::function<void(const char*, std::string)>& say_lost) {
  switch (why) {
    case Return::Lost:
      say_lost("Connection lost, retrying\u2026", how_lost);
      break;
    case Return::SessionGone:
      logger().info("The ship ended our session; logging in again");
      say_lost("The ship ended our session; logging in again", "the ship ended our session");
      break;
    case Return::Check:
      logger().debug("Comparing the notebooks and the directory with the records");
      break;
    case Return::Woke:
      logger().info("The machine slept; catching up with the ship");
      break;
    case Return::Selection:
      logger().info("The selection changed; subscribing to the notebooks now selected");
      break;
  }
}

}  // namespace

std::chrono::milliseconds reconnect_pause(const Backoff& backoff, int attempt, double unit) {
  const auto wait = backoff.after(attempt);
  const double factor = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(wait.count()) * factor));
}

bool final_refusal(const urbit::UrbitError& error) {
  return error.code_refused() || error.kind == urbit::UrbitError::Kind::Redirected;
}

bool retry_with_backoff(const Backoff& backoff, runtime::Clock& clock, std::stop_token stop,
                        std::mt19937_64& rng, const std::function<Attempt(int)>& attempt,
                        bool first_at_once,
                        const std::function<void(std::chrono::milliseconds)>& pausing) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n = 1;; ++n) {
    if (!(first_at_once && n == 1)) {
      const auto pause = reconnect_pause(backoff, first_at_once ? n - 1 : n, unit(rng));
      logger().info("Reconnecting in {} ms", pause.count());
      if (pausing) pausing(pause);
      if (!clock.sleep_until(clock.now() + pause, stop)) return false;
    }
    switch (attempt(n)) {
      case Attempt::Done:
        return true;
      case Attempt::GiveUp:
        return false;
      case Attempt::Retry:
        if (stop.stop_requested()) return false;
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
      logger().debug("Failed to subscribe to {}: {}", flag, sub.error().display());
      return std::unexpected(
          fmt::format("Failed to subscribe to {}: {}", flag, words(sub.error())));
    }
  }
  return channel;
}

void run_link(Link link, urbit::EyreChannel first, std::stop_token stop) {
  std::mt19937_64 rng(std::random_device{}());
  link.client.set_stop(stop);
  runtime::Clock& clock = *link.clock;
  urbit::EyreChannel channel = std::move(first);
  auto check_due = clock.now() + link.options.full_check;
  std::int64_t lead = wall_lead(clock);
  const urbit::SessionAlarm& alarm = link.client.session_alarm();
  // Sessions the ship ended one after another, each soon after the login
  // before it: past the first, the new login waits as a reconnect does.
  int ended_in_row = 0;
  for (;;) {
    const auto reading_since = clock.now();
    std::string how_lost = "the connection was lost";
    auto why = read_until_return(link, channel, stop, check_due, lead, how_lost);
    if (!why) return;
    // It may still hold subscriptions piling up events. Under an ended
    // session the delete would only meet a 401: it waits for the new login.
    // A delete that meets one tells a lost stream from an ended session.
    if (*why != Return::SessionGone) channel.delete_channel(stop);
    if (*why == Return::Lost && alarm.ended()) why = Return::SessionGone;
    const bool soon = clock.now() - reading_since < link.options.reconnect.cap;
    ended_in_row = *why == Return::SessionGone ? (soon ? ended_in_row + 1 : 1) : 0;

    // A comparison says nothing unless the ship turns out to be gone.
    bool said_lost = false;
    const auto say_lost = [&](const char* line, std::string reason) {
      said_lost = true;
      link.status->lost(std::move(reason), clock.wall_seconds());
      (void)link.activity.send(line);
    };
    tell(*why, how_lost, say_lost);
    if (ended_in_row > 1 && !pause_before_login(link, ended_in_row - 1, rng, stop)) return;
    std::optional<urbit::EyreChannel> next;
    const bool planned = *why == Return::Check || *why == Return::Woke || *why == Return::Selection;
    const bool renew_door = *why != Return::Check && *why != Return::Selection;
    const bool back = retry_with_backoff(
        link.options.reconnect, clock, stop, rng,
        [&](int) {
          link.status->retry_at(0);
          std::string failure = "the connection was lost";
          const Attempt done = reconnect_once(link, next, renew_door, stop, failure);
          if (done == Attempt::Retry) {
            // A planned look that fails makes an outage from here on.
            if (!said_lost) {
              say_lost("Connection lost, retrying\u2026", failure);
            } else {
              link.status->retry_failed(std::move(failure));
            }
          }
          return done;
        },
        /*first_at_once=*/*why != Return::Lost,
        [&](std::chrono::milliseconds pause) {
          const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause).count();
          link.status->retry_at(clock.wall_seconds() + static_cast<std::uint64_t>(seconds));
        });
    if (!back || !next) return;
    // A channel of the ended session goes now, under the new login.
    if (*why == Return::SessionGone) channel.delete_channel(stop);
    channel = std::move(*next);

    check_due = clock.now() + link.options.full_check;
    lead = wall_lead(clock);
    link.status->set(LinkState::Live);
    // Whatever waited for the ship goes now rather than at its next retry.
    (void)link.events.send(urbit::message::Resumed{}, stop);
    if (planned && !said_lost) {
      if (*why == Return::Selection) {
        logger().info("Syncing the selected notebooks: {}",
                      link.flags.empty() ? "none" : fmt::format("{}", fmt::join(link.flags, ", ")));
      } else {
        logger().info("Caught up with the ship");
      }
      continue;
    }
    (void)link.activity.send("Reconnected");
    logger().info("Reconnected");
  }
}

}  // namespace tandrel::sync
