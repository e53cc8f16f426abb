// The activity lines the page shows: a bounded list of the most recent ones,
// shared between the forwarder that fills it and the command that reads it.
// Its lock is held only to append or copy, never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "urbit/records.hpp"

namespace tandrel::sync {

// One line and when it happened (whole seconds since the Unix epoch), so the
// page shows the same time on every look instead of the time it asked.
struct ActivityEntry {
  std::uint64_t time = 0;
  std::string line;

  bool operator==(const ActivityEntry&) const = default;
};

class ActivityLog {
 public:
  static constexpr std::size_t kKeep = 50;

  void append(ActivityEntry entry);
  // Oldest first.
  std::vector<ActivityEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ActivityEntry> entries_;
};

// A short text for the page: "Updated {title}", "Created folder {name}", ...
std::string describe_event(const urbit::Event& event);

}  // namespace tandrel::sync
