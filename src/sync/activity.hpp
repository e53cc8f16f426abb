// The activity lines the page shows: a bounded list of the most recent ones,
// shared between the forwarder that fills it and the command that reads it.
// Its lock is held only to append or copy, never across a wait.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "urbit/records.hpp"

namespace tandrel::sync {

class ActivityLog {
 public:
  static constexpr std::size_t kKeep = 50;

  void append(std::string line);
  // Oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// A short text for the page: "Updated {title}", "Created folder {name}", ...
std::string describe_event(const urbit::Event& event);

}  // namespace tandrel::sync
