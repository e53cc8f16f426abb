// PokeChannel: a channel used for pokes whose answers are awaited. One event
// stream stays open on it, read by a thread the object owns; each poke waits
// for the ship's answer to its own id on that stream. A poke then costs one
// PUT, not a PUT plus a fresh stream.
//
// The stream opens after the first PUT (the ship refuses a stream on a
// channel it does not know yet) and is reopened, with a growing pause, when
// it ends or fails; the ship replays what was not acknowledged, so an answer
// sent while no stream was attached still arrives. A poke left unanswered
// also reopens it: a stream that carries nothing may be a dead connection.
// Every kAckEvery counted messages are acknowledged, as on any stream.
//
// A channel belongs to the session current when it was made (see
// session_alarm.hpp). Once that session is over, whether ended or replaced
// by a new login, a poke fails at once with SessionGone, without a PUT, and
// one waiting for its answer fails the moment it ends: the caller sends it
// again on a channel of the new session. The stream is not opened again then.
//
// Log target: tandrel::urbit::channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "urbit/channel.hpp"

namespace tandrel::urbit {

struct PokeChannelOptions {
  // Pause before reopening a lost stream: doubling from `reopen_first` to
  // `reopen_cap`; back to the first after a stream opened.
  std::chrono::milliseconds reopen_first{100};
  std::chrono::milliseconds reopen_cap{5000};
};

class PokeChannel {
 public:
  explicit PokeChannel(EyreChannel channel, PokeChannelOptions options = {});
  // Stops the reader and waits for it. No poke may be running.
  ~PokeChannel();
  PokeChannel(const PokeChannel&) = delete;
  PokeChannel& operator=(const PokeChannel&) = delete;

  const std::string& channel_id() const { return channel_.channel_id(); }
  // Whether the session this channel was made in is over.
  bool session_over() const;

  // Pokes the notes agent on `ship` and waits for the answer to that poke:
  // "ok" returns the poke's id, "err" fails with PokeRefused carrying the
  // text. `timeout` bounds the whole call, the PUT included: when it passes
  // first the call fails with NoAnswer (the ship may still carry the poke
  // out later). A failed PUT fails as EyreChannel::send does; `stop` fails
  // the call with Transport ("transfer aborted"); a session that is over,
  // or ends meanwhile, with SessionGone. Safe to call from several threads;
  // each waits for its own answer.
  std::expected<std::uint64_t, ChannelError> poke_and_wait(std::string_view ship,
                                                           std::string_view mark,
                                                           const Json& payload,
                                                           std::chrono::milliseconds timeout,
                                                           std::stop_token stop = {});

  // How many times the stream has been opened so far (answered with 2xx).
  std::uint64_t streams_opened() const;

  // Stops reading and deletes the channel on the ship. No poke may be
  // running, and none may follow.
  void leave();

 private:
  struct Answer {
    bool ok = false;
    std::string err;
  };

  // The reader thread: opens the stream, reads it, reopens it.
  void read_streams(std::stop_token stop);
  // One read of the stream until it ends, fails or is cut; true once it
  // opened.
  bool read_once(std::stop_token connection);
  // The watchdog thread: cuts a PUT still running at its poke's deadline.
  void watch_deadlines(std::stop_token stop);
  // Cuts the stream being read; the reader opens a new one.
  void reopen_stream();
  void stop_threads();

  EyreChannel channel_;
  PokeChannelOptions options_;
  std::uint64_t session_;  // the one it was made in

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::uint64_t, std::optional<Answer>> waiting_;  // poke id -> its answer, once in
  // A PUT that takes ids (a poke, an acknowledgement) is running: they go
  // one at a time so the ids follow one another. A poke waits for its turn
  // only until its deadline (an acknowledgement may be stuck on a silent
  // ship).
  bool put_busy_ = false;
  bool wake_reader_ = false;                // a PUT succeeded: a pause before reopening ends
  std::stop_source* connection_ = nullptr;  // the stream being read, to cut it
  std::uint64_t streams_opened_ = 0;
  // The running poke's PUT and when to cut it.
  std::stop_source* put_abort_ = nullptr;
  std::chrono::steady_clock::time_point put_deadline_{};
  std::uint64_t put_serial_ = 0;  // changes whenever the two above do

  // Last, and joined by the destructor before any member goes.
  std::jthread watchdog_;
  std::jthread reader_;  // started by the first successful PUT
};

}  // namespace tandrel::urbit
