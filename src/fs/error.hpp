// WatchError: what the directory watcher can fail with. Each kind has a fixed
// display text; the path is the directory concerned.
#pragma once

#include <filesystem>
#include <string>

namespace tandrel::fs {

struct WatchError {
  enum class Kind {
    WatchLimit,   // the kernel's per-user watch limit is used up
    WatchFailed,  // a directory could not be watched for another reason
    Init,         // the notifier itself could not be created
    Read,         // reading notifications failed; watching has ended
  };

  Kind kind = Kind::WatchFailed;
  std::filesystem::path path;  // may be empty (Init, Read)
  int code = 0;                // errno

  std::string display() const;

  bool operator==(const WatchError&) const = default;
};

}  // namespace tandrel::fs
