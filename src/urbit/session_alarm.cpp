/*
 * Fans one ring out to the armed sources; a list keeps each handle's iterator valid while other
 * entries come and go.
 */
#include "urbit/session_alarm.hpp"

namespace tandrel::urbit {

void SessionAlarm::ring() {
  std::lock_guard lock(mutex_);
  ++rings_;
  // Stop callbacks run right here with mutex_ held, so none may call back into the alarm.
  for (auto& source : armed_) source.request_stop();
}

std::uint64_t SessionAlarm::rings() const {
  std::lock_guard lock(mutex_);
  return rings_;
}

SessionAlarm::Armed SessionAlarm::arm(std::stop_source source) {
  std::lock_guard lock(mutex_);
  return Armed(*this, armed_.insert(armed_.end(), std::move(source)));
}

SessionAlarm::Armed::~Armed() {
  std::lock_guard lock(alarm_.mutex_);
  alarm_.armed_.erase(at_);
}

}  // namespace tandrel::urbit
