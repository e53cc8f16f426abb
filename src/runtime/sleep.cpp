#include "runtime/sleep.hpp"

#include <condition_variable>
#include <mutex>

namespace tandrel::runtime {

bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::steady_clock::duration::zero()) return true;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // Nothing ever notifies: the predicate turns true only through the stop token.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tandrel::runtime
