/*
 * Keeps the session number, its ended flag and the armed stop sources under one mutex, so a login
 * or a ring changes the state and stops the waiters in one step.
 */
#include "urbit/session_alarm.hpp"

namespace tandrel::urbit {

std::uint64_t SessionAlarm::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void SessionAlarm::begin() {
  std::lock_guard lock(mutex_);
  ++session_;
  ended_ = false;
  stop_armed();
}

void SessionAlarm::ring(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (session != session_) return;
  ended_ = true;
  stop_armed();
}

bool SessionAlarm::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool SessionAlarm::over(std::uint64_t session) const {
  std::lock_guard lock(mutex_);
  return session != session_ || ended_;
}

// Call with mutex_ held. Stop callbacks run inside request_stop on this thread, so one that calls
// back into the alarm would deadlock.
void SessionAlarm::stop_armed() {
  for (auto& source : armed_) source.request_stop();
}

SessionAlarm::Armed SessionAlarm::arm(std::stop_source source) {
  std::lock_guard lock(mutex_);
  return Armed(*this, armed_.insert(armed_.end(), std::move(source)));
}

SessionAlarm::Armed::~Armed() {
  std::lock_guard lock(alarm_.mutex_);
  // List iterators survive other insertions and erasures, so at_ is still valid here.
  alarm_.armed_.erase(at_);
}

}  // namespace tandrel::urbit
