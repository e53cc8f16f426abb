// A stoppable task: a thread that gets a stop token and is expected to honour
// it at every wait (queue sends and receives, sleeps, HTTP transfers).
//
// `abort()` asks the task to stop and returns at once; the destructor asks and
// then waits for the thread to finish, so a Task never outlives its owner.
// `detach()` lets the task run on unowned (it can no longer be aborted).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace tandrel::runtime {

class Task {
 public:
  Task() = default;  // no task
  // Starts `body` on its own thread.
  explicit Task(std::move_only_function<void(std::stop_token)> body);

  Task(Task&&) noexcept = default;
  // Assigning over a running task aborts and joins it first.
  Task& operator=(Task&&) noexcept;
  ~Task();

  // True while a thread is attached (running or finished but not joined).
  bool valid() const { return thread_.joinable(); }
  // True once the body has returned.
  bool finished() const;
  // Requests stop without waiting.
  void abort();
  // Waits for the body to return.
  void join();
  // Requests stop and waits.
  void stop_and_join();
  // Lets the thread run on by itself; this object becomes empty.
  void detach();
  // The token the body sees; to tie other waits to this task's life.
  std::stop_token stop_token() const { return thread_.get_stop_token(); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::jthread thread_;
};

}  // namespace tandrel::runtime
