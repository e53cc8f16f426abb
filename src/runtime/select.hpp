// Waiting on two queues at once.
//
// `select` returns the first thing either queue has: a value, or the news that
// the queue is closed (an empty optional). When both are ready in the same
// pass, which one is taken is chosen at random with equal chance, so a busy
// queue cannot starve the other. A null receiver is left out of the wait;
// with both left out there is nothing to wait for and it fails with Closed.
// It fails with Stopped when the stop token fires first.
#pragma once

#include <expected>
#include <optional>
#include <random>
#include <stop_token>
#include <variant>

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

template <class A, class B>
using Selected = std::variant<First<A>, Second<B>>;

// The random source `select` uses to break ties; seeded from the system.
std::minstd_rand make_select_rng();

template <class A, class B, std::uniform_random_bit_generator Rng>
std::expected<Selected<A, B>, QueueError> select(Receiver<A>* first, Receiver<B>* second,
                                                 std::stop_token stop, Rng& rng) {
  if (!first && !second) return std::unexpected(QueueError::Closed);

  Waker waker;
  struct Attachment {
    Receiver<A>* a;
    Receiver<B>* b;
    Waker& w;
    Attachment(Receiver<A>* a_, Receiver<B>* b_, Waker& w_) : a(a_), b(b_), w(w_) {
      if (a) a->attach(w);
      if (b) b->attach(w);
    }
    ~Attachment() {
      if (a) a->detach(w);
      if (b) b->detach(w);
    }
  } attachment(first, second, waker);

  // Empty optional: that queue had nothing; otherwise the outcome to return.
  auto try_first = [&]() -> std::optional<Selected<A, B>> {
    if (!first) return std::nullopt;
    auto got = first->try_receive();
    if (got) return Selected<A, B>(First<A>{std::move(*got)});
    if (got.error() == QueueError::Closed) return Selected<A, B>(First<A>{});
    return std::nullopt;
  };
  auto try_second = [&]() -> std::optional<Selected<A, B>> {
    if (!second) return std::nullopt;
    auto got = second->try_receive();
    if (got) return Selected<A, B>(Second<B>{std::move(*got)});
    if (got.error() == QueueError::Closed) return Selected<A, B>(Second<B>{});
    return std::nullopt;
  };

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

}  // namespace tandrel::runtime
