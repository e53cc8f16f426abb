// Turns inotify records (mask, cookie, full path) into raw notifications.
// The two halves of a rename (IN_MOVED_FROM, then IN_MOVED_TO with the same
// cookie, which the kernel queues one right after the other) become one
// two-path rename; a half whose other side is outside the watched tree stays a
// one-path rename. Pure: the notifier feeds it records and decides when a
// waiting IN_MOVED_FROM has waited long enough.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "fs/notifier.hpp"

namespace tandrel::fs {

struct InotifyRecord {
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::filesystem::path path;
};

class MovePairer {
 public:
  // The raw events complete after this record (none, one, or two when a
  // waiting IN_MOVED_FROM turns out to be alone). Records that carry no change
  // (open, access, close without writing, the watch's own events) give none.
  std::vector<RawEvent> feed(const InotifyRecord& record);

  // Gives up waiting for the other half: the waiting IN_MOVED_FROM, if any,
  // as a one-path rename.
  std::vector<RawEvent> flush();

  bool waiting() const { return pending_.has_value(); }

 private:
  std::optional<InotifyRecord> pending_;
};

}  // namespace tandrel::fs
