// What the engine's link to the ship is doing right now, published for the
// status page: read from any thread without the engine lock, written by the
// engine's operations and its stream task.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tandrel::sync {

enum class LinkState {
  Offline,       // not connected, or live sync not started
  Live,          // the event stream is open and ship changes flow to disk
  Reconnecting,  // the stream was lost; trying again with growing pauses
  LoginRefused,  // the ship refused the access code on a reconnect; no more tries
};

// Changes that wait for the ship (or a ship change that waits for the
// disk), as the page and the activity tell it.
struct Waiting {
  std::size_t changes = 0;
  std::string reason;          // "the ship did not answer"
  std::uint64_t retry_at = 0;  // wall seconds of the next try
  std::uint64_t since = 0;     // wall seconds something began to wait, without a break since
  bool operator==(const Waiting&) const = default;
};

// Local changes on their way to the ship right now: a push sent and its
// answer awaited (a frozen ship leaves it here until the answer's timeout).
struct Sending {
  std::size_t changes = 0;  // this one and the others of its batch
  std::uint64_t since = 0;  // wall seconds the one in flight was sent
  bool operator==(const Sending&) const = default;
};

// Why the link is down, while it is Reconnecting.
struct Outage {
  std::string reason;          // the last try's failure, or what ended the stream
  std::uint64_t since = 0;     // wall seconds the link went down
  std::uint64_t retry_at = 0;  // wall seconds of the next try; 0 while one runs
  bool operator==(const Outage&) const = default;
};

// Some of a held notebook's notes, by path relative to the sync directory
// ("Work/Projects/Plan.md"), sorted, and how many there are in all.
struct HeldNames {
  std::vector<std::string> paths;  // all of them, or the first ones asked for
  std::size_t count = 0;
  bool operator==(const HeldNames&) const = default;
};

// Deletions of a notebook held for the user's word, and the notes they are
// about.
struct HeldCount {
  std::string flag;
  std::size_t notes = 0;
  HeldNames here;    // removed here: their deletion waits to go to the ship
  HeldNames ship;    // deleted on the ship: their files wait here
  HeldNames before;  // deleted (on either side) in the same run before the hold
  bool operator==(const HeldCount&) const = default;
};

class LinkStatus {
 public:
  LinkState get() const { return state_.load(std::memory_order_acquire); }
  // Any state but Reconnecting ends the outage.
  void set(LinkState state) {
    {
      std::lock_guard lock(mutex_);
      state_.store(state, std::memory_order_release);
      if (state != LinkState::Reconnecting) outage_.reset();
    }
    changed_.notify_all();
  }
  // Reconnecting from `now` (wall seconds) because of `reason`.
  void lost(std::string reason, std::uint64_t now) {
    {
      std::lock_guard lock(mutex_);
      state_.store(LinkState::Reconnecting, std::memory_order_release);
      outage_ = Outage{.reason = std::move(reason), .since = now};
    }
    changed_.notify_all();
  }
  // A try failed; the outage, if any, says why from now on.
  void retry_failed(std::string reason) {
    std::lock_guard lock(mutex_);
    if (outage_) outage_->reason = std::move(reason);
  }
  // The next try comes at `at` (wall seconds).
  void retry_at(std::uint64_t at) {
    std::lock_guard lock(mutex_);
    if (outage_) outage_->retry_at = at;
  }
  std::optional<Outage> outage() const {
    std::lock_guard lock(mutex_);
    return outage_;
  }
  // What waits now; nothing when both sides agree as far as the loop knows.
  std::optional<Waiting> waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // A wait that goes on keeps the `since` it began with.
  void set_waiting(std::optional<Waiting> waiting) {
    std::lock_guard lock(mutex_);
    if (waiting && waiting_ && waiting_->since != 0) waiting->since = waiting_->since;
    waiting_ = std::move(waiting);
  }

  std::optional<Sending> sending() const {
    std::lock_guard lock(mutex_);
    return sending_;
  }
  void set_sending(std::optional<Sending> sending) {
    std::lock_guard lock(mutex_);
    sending_ = sending;
  }

  // When both sides last agreed (wall seconds; 0: not known), readable
  // while the records' lock is held for a push.
  std::uint64_t last_agreed() const { return agreed_.load(std::memory_order_acquire); }
  // The records' own time, at the start of a sync.
  void reset_agreed(std::uint64_t wall) { agreed_.store(wall, std::memory_order_release); }
  void agreed_at(std::uint64_t wall) {
    std::uint64_t seen = agreed_.load(std::memory_order_acquire);
    while (wall > seen && !agreed_.compare_exchange_weak(seen, wall)) {
    }
  }

  // What is held, with at most `most` paths of each list.
  std::vector<HeldCount> held(std::size_t most = SIZE_MAX) const {
    std::lock_guard lock(mutex_);
    if (most == SIZE_MAX) return held_;
    std::vector<HeldCount> out;
    out.reserve(held_.size());
    const auto first = [&](const HeldNames& names) {
      const std::size_t n = std::min(most, names.paths.size());
      return HeldNames{
          .paths = {names.paths.begin(), names.paths.begin() + static_cast<std::ptrdiff_t>(n)},
          .count = names.count};
    };
    for (const HeldCount& h : held_) {
      out.push_back({.flag = h.flag,
                     .notes = h.notes,
                     .here = first(h.here),
                     .ship = first(h.ship),
                     .before = first(h.before)});
    }
    return out;
  }
  void set_held(std::vector<HeldCount> held) {
    std::lock_guard lock(mutex_);
    held_ = std::move(held);
  }

  // Blocks until the state is `wanted`; false when stop was requested first.
  bool wait_for(LinkState wanted, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return get() == wanted; });
  }

 private:
  std::atomic<LinkState> state_{LinkState::Offline};
  mutable std::mutex mutex_;
  std::optional<Waiting> waiting_;
  std::optional<Sending> sending_;
  std::optional<Outage> outage_;
  std::atomic<std::uint64_t> agreed_{0};
  std::vector<HeldCount> held_;
  std::condition_variable_any changed_;
};

}  // namespace tandrel::sync
