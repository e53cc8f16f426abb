/*
 * Builds the readable text of a watcher error from its kind, its path and the system's message for
 * its errno.
 */
#include "fs/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tandrel::fs {

std::string WatchError::display() const {
  // Copied at once, because strerror may reuse its buffer. For ENOSPC it reads "No space left on
  // device", hence the explicit mention of the watch limit below.
  const std::string cause = std::strerror(code);
  switch (kind) {
    case Kind::WatchLimit:
      return fmt::format(
          "inotify watch limit reached while watching {} ({}); changes below it go unseen "
          "until fs.inotify.max_user_watches is raised",
          path.string(), cause);
    case Kind::WatchFailed:
      return fmt::format("cannot watch {} ({})", path.string(), cause);
    case Kind::Init:
      return fmt::format("cannot create the file-system notifier ({})", cause);
    case Kind::Read:
      return fmt::format("reading file-system notifications failed ({})", cause);
  }
  return "unknown watcher error";
}

}  // namespace tandrel::fs
