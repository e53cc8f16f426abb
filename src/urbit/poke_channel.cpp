#include "urbit/poke_channel.hpp"

#include <algorithm>
#include <charconv>

#include "json/strict.hpp"
#include "runtime/log.hpp"
#include "text/shown.hpp"
#include "urbit/sse.hpp"

namespace tandrel::urbit {
namespace {

using SteadyClock = std::chrono::steady_clock;

spdlog::logger& logger() { return log::get("tandrel::urbit::channel"); }

// Takes the text only if all of it is one unsigned number: "12" gives 12, while "", "12a", "-1"
// and values past 64 bits give nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// What a poke whose PUT failed fails with. A stop, the end of our session
// and the deadline cut the PUT; a refusal that came is told as it is.
ChannelError put_failure(ChannelError error, std::uint64_t id, std::chrono::milliseconds timeout,
                         bool stopped, bool session_ended, bool cut) {
  if (stopped) return ChannelError::transport("transfer aborted");
  if (error.kind == ChannelError::Kind::PutFailed) return error;  // answered, not cut
  if (session_ended) return ChannelError::session_gone();
  if (cut) {
    // Cut at the deadline: the ship did not even take the poke in time.
    logger().warn("No answer to poke {} within {} ms (the PUT was not answered)", id,
                  timeout.count());
    return ChannelError::no_answer(id);
  }
  return error;
}

}  // namespace

PokeChannel::PokeChannel(EyreChannel channel, PokeChannelOptions options)
    : channel_(std::move(channel)),
      options_(options),
      session_(channel_.client()->session_alarm().session()) {
  watchdog_ = std::jthread([this](std::stop_token stop) { watch_deadlines(stop); });
}

PokeChannel::~PokeChannel() { stop_threads(); }

void PokeChannel::stop_threads() {
  // Both threads wait only on stop-aware waits and transfers.
  watchdog_.request_stop();
  reader_.request_stop();
  // The reader exists only after a successful PUT, and leave() followed by the destructor comes
  // here twice; joinable() covers both.
  if (reader_.joinable()) reader_.join();
  if (watchdog_.joinable()) watchdog_.join();
}

void PokeChannel::leave() {
  // The reader must be gone first, or it could reopen a stream or send an acknowledgement while
  // the channel is being deleted.
  stop_threads();
  channel_.delete_channel();
}

bool PokeChannel::session_over() const { return channel_.client()->session_alarm().over(session_); }

std::uint64_t PokeChannel::streams_opened() const {
  std::lock_guard lock(mutex_);
  return streams_opened_;
}

std::expected<std::uint64_t, ChannelError> PokeChannel::poke_and_wait(
    std::string_view ship, std::string_view mark, const Json& payload,
    std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = SteadyClock::now() + timeout;
  std::stop_source abort;
  std::stop_callback forward(stop, [&abort] { abort.request_stop(); });
  // Waits end when the ship ends our session too: no answer comes then, and
  // the caller should not sit out the whole timeout (nor hold up a new login).
  std::stop_source gone;
  std::stop_callback forward_gone(stop, [&gone] { gone.request_stop(); });
  const auto armed = channel_.client()->session_alarm().arm(gone);
  // A channel of an ended session: the poke belongs on the next one.
  if (session_over()) gone.request_stop();
  const auto ended = [&]() -> std::optional<ChannelError> {
    if (stop.stop_requested()) return ChannelError::transport("transfer aborted");
    if (gone.stop_requested()) return ChannelError::session_gone();
    return std::nullopt;
  };
  if (auto why = ended()) return std::unexpected(std::move(*why));

  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, gone.get_token(), deadline, [&] { return !put_busy_; })) {
    lock.unlock();
    if (auto why = ended()) return std::unexpected(std::move(*why));
    // An acknowledgement holds the channel and the ship says nothing.
    logger().warn("No answer from the ship within {} ms; reopening the poke stream",
                  timeout.count());
    reopen_stream();
    return std::unexpected(ChannelError::transport("no answer from the ship"));
  }
  put_busy_ = true;
  // Registered before the PUT: the answer may come before the PUT's reply.
  const std::uint64_t id = channel_.next_id();
  waiting_.emplace(id, std::nullopt);
  put_abort_ = &abort;
  put_deadline_ = deadline;
  ++put_serial_;
  lock.unlock();
  changed_.notify_all();
  auto put = [&] {
    // Nor does the PUT of an ended session hold the caller up: a slow ship
    // would answer it only for the answer to be lost.
    std::stop_callback cut_put(gone.get_token(), [&abort] { abort.request_stop(); });
    return channel_.poke(ship, mark, payload, abort.get_token());
  }();
  lock.lock();
  put_busy_ = false;
  put_abort_ = nullptr;
  ++put_serial_;
  changed_.notify_all();

  if (!put) {
    waiting_.erase(id);
    return std::unexpected(put_failure(std::move(put.error()), id, timeout, stop.stop_requested(),
                                       gone.stop_requested(), abort.stop_requested()));
  }
  // The channel exists on the ship now, so its stream can be read.
  if (!reader_.joinable()) {
    reader_ = std::jthread([this](std::stop_token s) { read_streams(s); });
  }
  wake_reader_ = true;
  changed_.notify_all();
  changed_.wait_until(lock, gone.get_token(), deadline,
                      [&] { return waiting_.at(id).has_value(); });
  auto answer = std::move(waiting_.extract(id).mapped());
  lock.unlock();

  if (answer) {
    if (!answer->ok) return std::unexpected(ChannelError::poke_refused(std::move(answer->err)));
    return id;
  }
  if (auto why = ended()) return std::unexpected(std::move(*why));
  logger().warn("No answer to poke {} within {} ms; reopening the poke stream", id,
                timeout.count());
  reopen_stream();
  return std::unexpected(ChannelError::no_answer(id));
}

void PokeChannel::reopen_stream() {
  std::lock_guard lock(mutex_);
  // Null while the reader pauses or has not started; there is nothing to cut then.
  if (connection_) connection_->request_stop();
}

void PokeChannel::watch_deadlines(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!put_abort_) {
      changed_.wait(lock, stop, [&] { return put_abort_ != nullptr; });
      continue;
    }
    // The serial tells one PUT from the next: poke A starts (1) and ends (2), B starts (3). A
    // watcher that noted 1 sees the change even if B's source has A's old address.
    const std::uint64_t serial = put_serial_;
    // A copy: the wait reads its deadline while the lock is released.
    const auto deadline = put_deadline_;
    changed_.wait_until(lock, stop, deadline, [&] { return put_serial_ != serial; });
    if (put_serial_ == serial && put_abort_ && SteadyClock::now() >= deadline) {
      put_abort_->request_stop();
      // Cleared so the same PUT is not cut twice; the loop then sleeps until another poke sets it.
      put_abort_ = nullptr;
      ++put_serial_;
    }
  }
}

void PokeChannel::read_streams(std::stop_token stop) {
  auto pause = options_.reopen_first;
  // A stream of an ended session would be refused, or taken for a guest's.
  while (!stop.stop_requested() && !session_over()) {
    std::stop_source connection;
    {
      std::lock_guard lock(mutex_);
      connection_ = &connection;
      wake_reader_ = false;
    }
    bool opened = false;
    {
      std::stop_callback forward(stop, [&connection] { connection.request_stop(); });
      opened = read_once(connection.get_token());
    }
    std::unique_lock lock(mutex_);
    connection_ = nullptr;
    if (stop.stop_requested()) break;
    if (opened) pause = options_.reopen_first;
    // A PUT that succeeded meanwhile ends the pause: after a reap, the PUT
    // is what makes the channel again.
    changed_.wait_for(lock, stop, pause, [&] { return wake_reader_; });
    if (!opened) pause = std::min(pause * 2, options_.reopen_cap);
  }
}

bool PokeChannel::read_once(std::stop_token connection) {
  const std::string url = channel_.url();
  bool opened = false;
  int unacked = 0;
  auto handle = [&](SseItem item) -> bool {
    if (std::holds_alternative<SseOpened>(item)) {
      opened = true;
      std::lock_guard lock(mutex_);
      ++streams_opened_;
      logger().debug("Poke stream opened on {}", url);
      return true;
    }
    const auto& event = std::get<SseEvent>(item);
    auto data = json::parse_strict(event.data);
    if (!data) {
      logger().debug("Failed to parse SSE data: {}", text::shown(data.error().message));
      return true;
    }
    if (data->is_object()) {
      const auto response = data->find("response");
      const auto id = data->find("id");
      if (response != data->end() && *response == "poke" && id != data->end() &&
          id->is_number_unsigned()) {
        std::lock_guard lock(mutex_);
        const auto it = waiting_.find(id->get<std::uint64_t>());
        if (it != waiting_.end() && !it->second) {
          // Replays after a reopen repeat answers; the first one counts.
          Answer answer{.ok = true};
          if (const auto err = data->find("err"); err != data->end()) {
            answer = {.ok = false,
                      .err = text::shown(err->is_string() ? err->get<std::string>() : err->dump())};
          }
          it->second = std::move(answer);
          changed_.notify_all();
        }
      }
    }
    if (++unacked >= kAckEvery) {
      if (auto event_id = decimal(event.id)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, connection, [&] { return !put_busy_; })) return false;
        put_busy_ = true;
        lock.unlock();
        auto acked = channel_.ack(*event_id, connection);
        lock.lock();
        put_busy_ = false;
        changed_.notify_all();
        lock.unlock();
        if (!acked && !connection.stop_requested()) {
          logger().warn("Failed to ack event {}: {}", *event_id,
                        acked.error().display_without_body());
          logger().debug("Failed to ack event {}: {}", *event_id, acked.error().display());
        }
        unacked = 0;
      }
    }
    return true;
  };
  auto outcome = read_sse(*channel_.client(), url, handle, connection);
  if (!outcome && outcome.error().kind != SseError::Kind::Aborted) {
    logger().warn("Poke stream lost: {}; reopening", outcome.error().message);
  } else if (outcome && *outcome == SseEnd::Ended) {
    logger().info("Poke stream ended; reopening");
  }
  return opened;
}

}  // namespace tandrel::urbit
