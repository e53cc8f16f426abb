// What the engine's link to the ship is doing right now, published for the
// status page: read from any thread without the engine lock, written by the
// engine's operations and its stream task.
#pragma once

#include <atomic>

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
  void set(LinkState state) { state_.store(state, std::memory_order_release); }

 private:
  std::atomic<LinkState> state_{LinkState::Offline};
};

}  // namespace tandrel::sync
