#include "runtime/waker.hpp"

namespace tandrel::runtime {

void Waker::reset() {
  std::lock_guard lock(mutex_);
  woken_ = false;
}

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Waker::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return cv_.wait(lock, stop, [this] { return woken_; });
}

}  // namespace tandrel::runtime
