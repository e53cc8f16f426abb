// What the engine's link to the ship is doing right now, published for the
// status page: read from any thread without the engine lock, written by the
// engine's operations and its stream task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tandrel::sync {

enum class LinkState {
  Offline,       // not connected, or live sync not started
  Live,          // the event stream is open and ship changes flow to disk
  Reconnecting,  // the stream was lost; trying again with growing pauses
  LoginRefused,  // the ship refused the access code on a reconnect; no more tries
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
  // Blocks until the state is `wanted`; false when stop was requested first.
  bool wait_for(LinkState wanted, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return get() == wanted; });
  }

 private:
  std::atomic<LinkState> state_{LinkState::Offline};
  std::mutex mutex_;
  std::condition_variable_any changed_;
};

}  // namespace tandrel::sync
