/*
 * Runs agent work by ticket: a Turn takes the next number, waits until it is served, and moves the
 * queue on when destroyed. The counters live in the core and are guarded by core.m, which the
 * waits release.
 */
#include "worker.hpp"

#include "devship/pace.hpp"

namespace devship {

Turn::Turn(Core& core, std::unique_lock<std::mutex>& lock, Mode mode)
    : core_(core),
      lock_(lock),
      mode_(mode),
      ticket_(core.worker.next_ticket++),
      restarts_(core.restarts) {
  core_.cv.wait(lock_, [&] { return core_.worker.serving == ticket_ || interrupted(); });
  served_ = core_.worker.serving == ticket_;
  began_ = SteadyClock::now();
}

Turn::~Turn() {
  auto& w = core_.worker;
  if (w.serving != ticket_) {
    // Gave up in the queue: whoever reaches this ticket skips it.
    w.abandoned.insert(ticket_);
    return;
  }
  if (served_) w.log_turn(began_, SteadyClock::now());
  // If ticket 5 ends while 6 and 7 are abandoned, `serving` moves on to 8; otherwise the queue
  // would wait for turns that are gone.
  ++w.serving;
  while (w.abandoned.erase(w.serving) > 0) ++w.serving;
  core_.cv.notify_all();
}

bool Turn::interrupted() const {
  return core_.stopping || (mode_ == Mode::Cut && core_.restarts != restarts_);
}

bool Turn::ok() const { return served_ && !interrupted(); }

bool Turn::charge(std::size_t actions, std::size_t bytes) {
  if (!ok()) return false;
  auto due = cost(core_.worker.pace, actions, bytes);
  if (due.count() > 0) {
    auto until = SteadyClock::now() + due;
    core_.cv.wait_until(lock_, until, [&] { return interrupted(); });
  }
  return ok();
}

}  // namespace devship
