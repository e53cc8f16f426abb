/*
 * Runs a callable on its own jthread and publishes completion through a shared atomic flag, which
 * the thread co-owns so that it stays valid after a detach.
 */
#include "runtime/task.hpp"

namespace tandrel::runtime {

Task::Task(std::move_only_function<void(std::stop_token)> body)
    : done_(std::make_shared<std::atomic<bool>>(false)),
      thread_([done = done_, body = std::move(body)](std::stop_token stop) mutable {
        body(stop);
        // Release pairs with the acquire in finished(), so a caller that reads true also sees what
        // the body wrote.
        done->store(true, std::memory_order_release);
      }) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { stop_and_join(); }

bool Task::finished() const { return done_ && done_->load(std::memory_order_acquire); }

void Task::abort() {
  if (thread_.joinable()) thread_.request_stop();
}

void Task::join() {
  if (thread_.joinable()) thread_.join();
}

void Task::stop_and_join() {
  abort();
  join();
}

void Task::detach() {
  if (thread_.joinable()) thread_.detach();
  done_.reset();
}

}  // namespace tandrel::runtime
