// A bounded multi-producer, single-consumer queue between tasks.
//
// - `send` waits while the queue is full; it fails with Closed once the
//   receiver is gone (the value is dropped) and with Stopped when the caller's
//   stop token fires first.
// - `receive` waits while the queue is empty; once every sender is gone it
//   still hands out what is queued, then reports Closed.
// - Senders are copyable; the queue closes when the last one is destroyed or
//   closed. The receiver is move-only; destroying it drops what is queued.
//
// Every wait honours the caller's stop token and nothing polls.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/waker.hpp"

namespace tandrel::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity);

enum class QueueError {
  Closed,   // the other side is gone
  Stopped,  // the caller's stop token fired while waiting
  Empty,    // try_receive only: nothing queued right now
};

std::string_view describe(QueueError error);

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<Waker*> wakers;  // select() calls waiting on this queue

  // Caller holds `mutex`.
  void signal_readable() {
    readable.notify_one();
    for (Waker* w : wakers) w->wake();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // A sender attached to no queue: every send fails with Closed.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  std::expected<void, QueueError> send(T value, std::stop_token stop = {}) {
    if (!state_) return std::unexpected(QueueError::Closed);
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const bool room = s.writable.wait(
        lock, stop, [&] { return !s.receiver_alive || s.items.size() < s.capacity; });
    if (!s.receiver_alive) return std::unexpected(QueueError::Closed);
    if (!room) return std::unexpected(QueueError::Stopped);
    s.items.push_back(std::move(value));
    s.signal_readable();
    return {};
  }

  // True once the receiver is gone (or this sender is detached).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Lets go of the queue now; the last sender to do so closes it.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->readable.notify_all();
        for (Waker* w : state_->wakers) w->wake();
      }
    }
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // attached to no queue: reports Closed
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  std::expected<T, QueueError> receive(std::stop_token stop = {}) {
    if (!state_) return std::unexpected(QueueError::Closed);
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const bool ready =
        s.readable.wait(lock, stop, [&] { return !s.items.empty() || s.senders == 0; });
    if (!s.items.empty()) return pop_locked();
    if (!ready) return std::unexpected(QueueError::Stopped);
    return std::unexpected(QueueError::Closed);
  }

  std::expected<T, QueueError> try_receive() {
    if (!state_) return std::unexpected(QueueError::Closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return pop_locked();
    if (state_->senders == 0) return std::unexpected(QueueError::Closed);
    return std::unexpected(QueueError::Empty);
  }

  // Gives up the receiving end now: queued values are dropped and every
  // waiting or later send fails with Closed.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->writable.notify_all();
    }
    state_.reset();
  }

  // For select(): while attached, the waker is woken on every new value and
  // when the queue closes.
  void attach(Waker& waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.push_back(&waker);
  }
  void detach(Waker& waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->wakers, &waker);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  // Caller holds the mutex and the queue is not empty.
  std::expected<T, QueueError> pop_locked() {
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    // All: a woken sender whose stop fired would otherwise swallow the wake-up.
    state_->writable.notify_all();
    return value;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tandrel::runtime
