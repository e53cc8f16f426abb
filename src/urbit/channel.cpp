/*
 * Talks to a ship over one Eyre channel: actions go out as JSON in PUT requests, and answers and
 * subscription events come back on a stream read from the same URL. An action's id ties it to its
 * answer, while the stream's own event ids are what gets acknowledged. A plain poke or subscribe
 * reports only that the PUT was accepted; the ship's verdict arrives on the stream. That stream is
 * read either by poke_and_wait, until its one answer, or by read_stream, which passes responses
 * and errors to a queue until something ends it.
 */
#include "urbit/channel.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <thread>

#include "runtime/log.hpp"
#include "runtime/sleep.hpp"
#include "text/shown.hpp"
#include "urbit/client.hpp"
#include "urbit/sse.hpp"

namespace tandrel::urbit {
namespace {

spdlog::logger& logger() { return log::get("tandrel::urbit::channel"); }

// Lets callers pass a ship with or without its sig, as "~zod" or "zod"; the action carries the
// bare name.
std::string_view strip_sig(std::string_view ship) {
  while (ship.starts_with('~')) ship.remove_prefix(1);
  return ship;
}

// The millisecond clock alone repeats when two channels are made in the same
// millisecond; the sequence number keeps ids distinct within the process.
std::string fresh_channel_id() {
  static std::atomic<std::uint64_t> sequence{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Relaxed order is enough, as only distinct values are needed and no other data depends on the
  // counter.
  return fmt::format("tandrel-{}-{}", ms, sequence.fetch_add(1, std::memory_order_relaxed));
}

// The whole text must be one number that fits: "", "12a", "-1" and values past 64 bits all give
// nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The request id a stream message answers; 0 when absent or not a u64.
std::uint64_t message_id(const Json& data) {
  // Looking up a key in a value that is not an object gives end(), so any JSON value may be
  // passed.
  auto it = data.find("id");
  if (it == data.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string ChannelError::display() const {
  switch (kind) {
    case Kind::Transport:
      return "HTTP error: " + text;
    case Kind::PutFailed:
      return fmt::format("PUT failed: HTTP {} - {}", status, text);
    case Kind::SseSetup:
      return "SSE setup error: " + text;
    case Kind::PokeRefused:
      return "Poke refused: " + text;
    case Kind::NoAnswer:
      return fmt::format("No answer to poke {}", poke_id);
    case Kind::StreamFailed:
      return "Event stream error: " + text;
    case Kind::SessionGone:
      return "The ship ended our session";
  }
  return text;
}

// For log lines that should not carry the response body of a refused PUT; other kinds read the
// same as in display().
std::string ChannelError::display_without_body() const {
  if (kind != Kind::PutFailed) return display();
  return fmt::format("PUT failed: HTTP {}", status_text(status));
}

EyreChannel::EyreChannel(std::string_view ship_url, std::shared_ptr<HttpClient> client)
    : base_url_(trim_base_url(ship_url)),
      channel_id_(fresh_channel_id()),
      client_(std::move(client)) {}

std::string EyreChannel::url() const { return base_url_ + "/~/channel/" + channel_id_; }

std::expected<void, ChannelError> EyreChannel::send(const std::vector<Json>& actions,
                                                    std::stop_token stop,
                                                    std::chrono::milliseconds stall) const {
  std::string body;
  try {
    // The vector becomes a JSON array, so even a single action is sent wrapped in one.
    body = Json(actions).dump();
  } catch (const Json::exception& e) {
    // Text that is not valid UTF-8 cannot be written as JSON.
    return std::unexpected(ChannelError::transport(e.what()));
  }
  HttpRequest request{
      .method = "PUT",
      .url = url(),
      .headers = {"Content-Type: application/json"},
      .body = std::move(body),
      .stall = stall,
  };
  auto response = client_->perform(request, stop);
  if (!response) return std::unexpected(ChannelError::transport(response.error().message));
  // Any 2xx status counts as accepted, whatever the body says.
  if (response->status >= 200 && response->status <= 299) return {};
  // The body is the ship's (or a proxy's error page): bounded for the log.
  return std::unexpected(ChannelError::put_failed(static_cast<std::uint16_t>(response->status),
                                                  text::shown(response->body)));
}

std::expected<std::uint64_t, ChannelError> EyreChannel::poke(std::string_view ship,
                                                             std::string_view mark,
                                                             const Json& payload,
                                                             std::stop_token stop) {
  // Taken before sending, so a failed PUT uses up its id and no later action repeats it.
  const std::uint64_t id = take_id();
  Json action = {{"action", "poke"},
                 {"app", "notes"},
                 {"id", id},
                 {"json", payload},
                 {"mark", std::string(mark)},
                 {"ship", std::string(strip_sig(ship))}};
  if (auto sent = send({std::move(action)}, stop); !sent) return std::unexpected(sent.error());
  logger().debug("Poked {} mark={} (msg_id={})", ship, mark, id);
  return id;
}

// The returned id is the one the ship puts on this subscription's stream messages, including the
// "quit" that ends it.
std::expected<std::uint64_t, ChannelError> EyreChannel::subscribe(std::string_view ship,
                                                                  std::string_view path,
                                                                  std::stop_token stop) {
  const std::uint64_t id = take_id();
  Json action = {{"action", "subscribe"},
                 {"app", "notes"},
                 {"id", id},
                 {"path", std::string(path)},
                 {"ship", std::string(strip_sig(ship))}};
  if (auto sent = send({std::move(action)}, stop); !sent) return std::unexpected(sent.error());
  logger().debug("Subscribed to {} (sub_id={})", path, id);
  return id;
}

void EyreChannel::delete_channel(std::stop_token stop) {
  // Nothing was ever sent on it: the ship has no such channel to delete
  // (and a busy ship would keep a stopping program waiting for nothing).
  if (next_id_ == 1) return;
  // Leaving never waits long on a ship that does not answer.
  constexpr std::chrono::milliseconds kDeleteStall{1000};
  Json action = {{"action", "delete"}, {"id", take_id()}};
  (void)send({std::move(action)}, stop, kDeleteStall);
  logger().debug("Channel {} deleted", channel_id_);
}

// Two ids are involved: event_id names the last stream event read, and the ack, being an action
// itself, takes a fresh one. Eyre treats the ack as covering earlier events too, so acknowledging
// the latest is enough.
std::expected<void, ChannelError> EyreChannel::ack(std::uint64_t event_id, std::stop_token stop) {
  Json action = {{"action", "ack"}, {"event-id", event_id}, {"id", take_id()}};
  return send({std::move(action)}, stop);
}

// Sends the poke, then reads the stream on this thread while a second thread keeps the time. When
// several ends coincide, an answer wins over the timeout, and the timeout over a stream error.
std::expected<std::uint64_t, ChannelError> EyreChannel::poke_and_wait(
    std::string_view ship, std::string_view mark, const Json& payload,
    std::chrono::milliseconds timeout, std::stop_token stop) {
  auto id = poke(ship, mark, payload, stop);
  if (!id) return id;

  // The read ends on the answer, on the caller's stop, or when the timer
  // fires; the ship replays what it queued before the stream opened, so an
  // answer that came before the GET is not missed.
  std::stop_source reading;
  // Runs at once if the caller's stop was requested already, so the read then starts with its
  // token stopped.
  std::stop_callback forward(stop, [&reading] { reading.request_stop(); });
  std::atomic<bool> timed_out = false;
  std::jthread timer([&](std::stop_token timer_stop) {
    if (runtime::sleep_for(timeout, timer_stop)) {
      // Set before the read is told to stop, so the code after it can tell a timeout from the
      // caller's stop.
      timed_out = true;
      reading.request_stop();
    }
  });

  // The outer optional says whether an answer came at all; the inner value says whether the poke
  // was accepted or holds the ship's reason for refusing.
  std::optional<std::expected<void, std::string>> answer;
  std::optional<std::uint64_t> last_event;
  auto outcome = read_sse(
      *client_, url(),
      [&](SseItem item) {
        auto* event = std::get_if<SseEvent>(&item);
        if (!event) return true;
        // Noted before the message is filtered, so events that answer other requests are
        // acknowledged below as well and are not replayed.
        if (auto n = decimal(event->id)) last_event = n;
        auto data = json::parse_strict(event->data);
        if (!data || !data->is_object()) return true;
        auto response = data->find("response");
        // Both the kind and the id must match, since the stream also carries answers to other
        // actions and subscription events.
        if (response == data->end() || *response != "poke" || message_id(*data) != *id) return true;
        if (auto err = data->find("err"); err != data->end()) {
          answer = std::unexpected(
              text::shown(err->is_string() ? err->get<std::string>() : err->dump()));
        } else {
          answer = std::expected<void, std::string>{};
        }
        return false;
      },
      reading.get_token());
  // The stop wakes the timer early; without it the join would wait out the full timeout. Once
  // joined, timed_out can no longer change.
  timer.request_stop();
  timer.join();

  // Acknowledge what was read so the ship does not replay it every time.
  if (last_event) {
    if (auto acked = ack(*last_event, stop); !acked) {
      // The warning leaves out the response body; the debug line after it has the full text.
      logger().warn("Failed to ack event {}: {}", *last_event,
                    acked.error().display_without_body());
      logger().debug("Failed to ack event {}: {}", *last_event, acked.error().display());
    }
  }

  // Checked first, so an answer that arrived just as the timer fired still counts.
  if (answer) {
    if (!*answer) return std::unexpected(ChannelError::poke_refused(answer->error()));
    return *id;
  }
  // A stop by the caller is not reported as a missing answer, even if the timer fired too.
  if (timed_out && !stop.stop_requested()) return std::unexpected(ChannelError::no_answer(*id));
  if (!outcome) {
    if (outcome.error().kind == SseError::Kind::Aborted) {
      return std::unexpected(ChannelError::transport("transfer aborted"));
    }
    return std::unexpected(ChannelError::stream_failed(outcome.error().message));
  }
  return std::unexpected(ChannelError::stream_failed("stream ended before the poke was answered"));
}

// Blocks the calling thread until the stream ends or is ended. The kind returned tells apart a
// deliberate stop, a subscription ended by the ship, a plain end of stream and a failure.
StreamEnd EyreChannel::read_stream(runtime::Sender<SseMessage>& events, std::stop_token stop,
                                   const StreamOptions& options) {
  auto& log = logger();
  const std::string stream_url = url();
  log.debug("SSE stream started on {}", stream_url);

  int unacked = 0;
  std::optional<std::uint64_t> last_id;  // the latest stream id seen
  auto last_ack = std::chrono::steady_clock::now();
  bool receiver_gone = false;
  bool kicked = false;
  // The count and the clock are reset even when the ack failed, so a retry waits for the next
  // batch or interval instead of following every message. Failures during a stop are expected and
  // not logged.
  auto ack_up_to = [&](std::uint64_t event_id) {
    if (auto acked = ack(event_id, stop); !acked && !stop.stop_requested()) {
      log.warn("Failed to ack event {}: {}", event_id, acked.error().display());
    }
    unacked = 0;
    last_ack = std::chrono::steady_clock::now();
  };

  auto handle = [&](SseItem item) -> bool {
    if (std::holds_alternative<SseOpened>(item)) {
      log.debug("SSE connection opened");
      return true;
    }
    const auto& event = std::get<SseEvent>(item);
    // Recorded before parsing, so a message that cannot be parsed is still covered by a later ack.
    if (auto event_id = decimal(event.id)) last_id = event_id;
    auto data = json::parse_strict(event.data);
    if (!data) {
      log.debug("Failed to parse SSE data: {}", text::shown(data.error().message));
      return true;
    }
    const std::uint64_t id = message_id(*data);

    if (data->is_object()) {
      if (auto it = data->find("json"); it != data->end()) {
        // A value that is not a known response is only logged at debug level; the stream goes on.
        if (auto response = parse_response(*it)) {
          auto sent = events.send(message::AgentResponse{std::move(*response)}, stop);
          if (!sent) {
            // A closed queue leaves the stop token untouched, so it is remembered here to have the
            // end reported as Stopped rather than as an end of the stream.
            if (sent.error() == runtime::QueueError::Closed) {
              log.debug("SSE receiver dropped, stopping");
              receiver_gone = true;
            }
            return false;
          }
        } else {
          // Built only when it is shown: the value is the ship's and may be large.
          if (log.should_log(spdlog::level::debug)) {
            log.debug("Non-response SSE message: {} (data: {})", text::shown(response.error()),
                      text::shown(it->dump()));
          }
        }
      }
      // Checked separately from "json", so a message carrying both is passed on as two queue
      // entries.
      if (auto it = data->find("err"); it != data->end() && it->is_string()) {
        const std::string err = it->get<std::string>();
        log.warn("Channel error for event {}: {}", id, err);
        auto sent = events.send(message::Error{err}, stop);
        // Only a stop ends the read here; a closed queue is acted on when the next response is
        // sent.
        if (!sent && sent.error() == runtime::QueueError::Stopped) return false;
      }
      // Without end_on_quit a "quit" is an ordinary message that merely counts towards the next
      // ack.
      if (auto it = data->find("response");
          options.end_on_quit && it != data->end() && *it == "quit") {
        log.warn("Subscription {} was ended by the ship", id);
        kicked = true;
        return false;
      }
    }

    // An ack names a stream id; when the current message has none that
    // reads as a number, the ack waits for the next message that does.
    if (++unacked >= kAckEvery && last_id && decimal(event.id)) ack_up_to(*last_id);
    return true;
  };
  // Acknowledges by time as well, because a quiet stream may take very long to reach kAckEvery
  // messages. The latest id is acknowledged again at each interval even when nothing new has come.
  auto tick = [&] {
    if (last_id && std::chrono::steady_clock::now() - last_ack >= options.reack) {
      ack_up_to(*last_id);
    }
    // Without a keep_open callback the stream is not ended from here.
    return !options.keep_open || options.keep_open();
  };

  auto outcome = read_sse(*client_, stream_url, handle, stop, tick);
  // Tested before the outcome, because ending the read on purpose can also surface as an error and
  // must not be reported as a failure.
  if (stop.stop_requested() || receiver_gone) return {StreamEnd::Kind::Stopped};
  if (kicked) return {StreamEnd::Kind::Kicked};
  if (outcome) {
    if (*outcome == SseEnd::Stopped) return {StreamEnd::Kind::Stopped};
    log.debug("SSE stream ended");
    return {StreamEnd::Kind::Ended};
  }
  const SseError& error = outcome.error();
  // An aborted transfer counts as a stop, so it is neither logged as an error nor returned as a
  // failure.
  if (error.kind == SseError::Kind::Aborted) return {StreamEnd::Kind::Stopped};
  log.error("SSE error: {}", error.message);
  return {StreamEnd::Kind::Failed, error.message, error.status};
}

}  // namespace tandrel::urbit
