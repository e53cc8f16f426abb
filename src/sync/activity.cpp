#include "sync/activity.hpp"

namespace tandrel::sync {

void ActivityLog::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kKeep) lines_.pop_front();
}

std::vector<std::string> ActivityLog::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace tandrel::sync
