// What the engine's link to the ship is doing right now, published for the
// status page: read from any thread without the engine lock, written by the
// engine's operations and its stream task.
#pragma once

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
  bool operator==(const Waiting&) const = default;
};

// Deletions of a notebook held for the user's word.
struct HeldCount {
  std::string flag;
  std::size_t notes = 0;
  bool operator==(const HeldCount&) const = default;
};

class LinkStatus {
 public:
  LinkState get() const { return state_.load(std::memory_order_acquire); }
  void set(LinkState state) {
    {
      std::lock_guard lock(mutex_);
      state_.store(state, std::memory_order_release);
    }
    changed_.notify_all();
  }
  // What waits now; nothing when both sides agree as far as the loop knows.
  std::optional<Waiting> waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void set_waiting(std::optional<Waiting> waiting) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(waiting);
  }

  std::vector<HeldCount> held() const {
    std::lock_guard lock(mutex_);
    return held_;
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
  std::vector<HeldCount> held_;
  std::condition_variable_any changed_;
};

}  // namespace tandrel::sync
