// Waiting on two queues at once.
//
// `select` returns the first thing either queue has: a value, or the news that
// the queue is closed (an empty optional). When both are ready in the same
// pass, which one is taken is chosen at random with equal chance, so a busy
// queue cannot starve the other. A null receiver is left out of the wait;
// with both left out there is nothing to wait for and it fails with Closed.
// It fails with Stopped when the stop token fires first.
//
// `select_until` does the same but also ends with TimedOut once `deadline`
// has passed on `clock`, waiting through the clock so a manual clock drives
// it. A passed deadline is one more ready outcome: when a queue is ready too,
// the pick is again random, so neither a busy queue nor an overdue deadline
// holds back the other.
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <random>
#include <stop_token>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/waker.hpp"

namespace tandrel::runtime {

template <class T>
struct First {
  std::optional<T> value;  // empty: the first queue is closed
};
template <class T>
struct Second {
  std::optional<T> value;  // empty: the second queue is closed
};
template <class T>
struct Third {
  std::optional<T> value;  // empty: the third queue is closed
};
// The deadline of `select_until` passed first.
struct TimedOut {};

template <class A, class B>
using Selected = std::variant<First<A>, Second<B>>;
template <class A, class B>
using SelectedUntil = std::variant<First<A>, Second<B>, TimedOut>;
template <class A, class B, class C>
using SelectedUntil3 = std::variant<First<A>, Second<B>, Third<C>, TimedOut>;

// The random source the selects use to break ties; seeded from the system.
std::minstd_rand make_select_rng();

namespace detail {

// Hangs one waker on a queue for as long as it lives.
template <class T>
class Hook {
 public:
  Hook(Receiver<T>* rx, Waker& w) : rx_(rx), w_(w) {
    if (rx_) rx_->attach(w_);
  }
  ~Hook() {
    if (rx_) rx_->detach(w_);
  }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

 private:
  Receiver<T>* rx_;
  Waker& w_;
};

// Hangs one waker on both queues for as long as it lives.
template <class A, class B>
class Attachment {
 public:
  Attachment(Receiver<A>* a, Receiver<B>* b, Waker& w) : a_(a), b_(b), w_(w) {
    if (a_) a_->attach(w_);
    if (b_) b_->attach(w_);
  }
  ~Attachment() {
    if (a_) a_->detach(w_);
    if (b_) b_->detach(w_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Receiver<A>* a_;
  Receiver<B>* b_;
  Waker& w_;
};

// What `rx` has right now, as `Out` holding a `Tag`: a value, or an empty tag
// when the queue is closed. Nothing when it is empty or left out.
template <class Out, template <class> class Tag, class T>
std::optional<Out> take(Receiver<T>* rx) {
  if (!rx) return std::nullopt;
  auto got = rx->try_receive();
  if (got) return Out(Tag<T>{std::move(*got)});
  if (got.error() == QueueError::Closed) return Out(Tag<T>{});
  return std::nullopt;
}

}  // namespace detail

template <class A, class B, std::uniform_random_bit_generator Rng>
std::expected<Selected<A, B>, QueueError> select(Receiver<A>* first, Receiver<B>* second,
                                                 std::stop_token stop, Rng& rng) {
  if (!first && !second) return std::unexpected(QueueError::Closed);

  Waker waker;
  detail::Attachment<A, B> attachment(first, second, waker);
  auto try_first = [&] { return detail::take<Selected<A, B>, First>(first); };
  auto try_second = [&] { return detail::take<Selected<A, B>, Second>(second); };

  std::uniform_int_distribution<int> coin(0, 1);
  for (;;) {
    waker.reset();
    const bool first_goes_first = !(first && second) || coin(rng) == 0;
    auto outcome = first_goes_first ? try_first() : try_second();
    if (!outcome) outcome = first_goes_first ? try_second() : try_first();
    if (outcome) return std::move(*outcome);
    if (!waker.wait(stop)) return std::unexpected(QueueError::Stopped);
  }
}

// The same over three queues; a null third receiver is left out.
template <class A, class B, class C, std::uniform_random_bit_generator Rng>
std::expected<SelectedUntil3<A, B, C>, QueueError> select_until(Receiver<A>* first,
                                                                Receiver<B>* second,
                                                                Receiver<C>* third,
                                                                SteadyTime deadline, Clock& clock,
                                                                std::stop_token stop, Rng& rng) {
  using Out = SelectedUntil3<A, B, C>;
  if (!first && !second && !third) return std::unexpected(QueueError::Closed);

  Waker waker;
  detail::Hook<A> hook_a(first, waker);
  detail::Hook<B> hook_b(second, waker);
  detail::Hook<C> hook_c(third, waker);
  auto try_one = [&](int which) -> std::optional<Out> {
    switch (which) {
      case 0:
        return detail::take<Out, First>(first);
      case 1:
        return detail::take<Out, Second>(second);
      case 2:
        return detail::take<Out, Third>(third);
      default:
        if (clock.now() >= deadline) return Out(TimedOut{});
        return std::nullopt;
    }
  };

  std::array<int, 4> order = {0, 1, 2, 3};
  for (;;) {
    waker.reset();
    std::shuffle(order.begin(), order.end(), rng);
    for (int which : order) {
      if (auto outcome = try_one(which)) return std::move(*outcome);
    }
    switch (clock.wait_until(waker, deadline, stop)) {
      case WaitResult::Woken:
        continue;
      case WaitResult::TimedOut:
        return Out(TimedOut{});
      case WaitResult::Stopped:
        return std::unexpected(QueueError::Stopped);
    }
  }
}

// Over two queues: the same with no third.
template <class A, class B, std::uniform_random_bit_generator Rng>
std::expected<SelectedUntil<A, B>, QueueError> select_until(Receiver<A>* first, Receiver<B>* second,
                                                            SteadyTime deadline, Clock& clock,
                                                            std::stop_token stop, Rng& rng) {
  auto got = select_until(first, second, static_cast<Receiver<std::monostate>*>(nullptr), deadline,
                          clock, stop, rng);
  if (!got) return std::unexpected(got.error());
  return std::visit(
      [](auto& outcome) -> SelectedUntil<A, B> {
        if constexpr (std::is_same_v<std::decay_t<decltype(outcome)>, Third<std::monostate>>) {
          return TimedOut{};  // never: there is no third queue
        } else {
          return std::move(outcome);
        }
      },
      *got);
}

}  // namespace tandrel::runtime
