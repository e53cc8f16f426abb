// The seam between the operating system's change notifications and the
// watcher. A notifier watches one directory tree and hands every raw
// notification to its handler, on the notifier's own thread, one at a time.
// The inotify notifier lives behind it on Linux; tests feed raw notifications
// straight to a handler.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fs/error.hpp"

namespace tandrel::fs {

enum class RawKind { Create, Modify, Remove, Other };

// What a modify is about. A rename notification with one path carries the half
// the notifier saw (From: the name left, To: a name arrived); with two paths
// it is Both.
enum class RawDetail { None, Data, Metadata, RenameFrom, RenameTo, RenameBoth };

struct RawEvent {
  RawKind kind = RawKind::Other;
  RawDetail detail = RawDetail::None;
  std::vector<std::filesystem::path> paths;  // absolute; a two-path rename is {from, to}
  std::optional<bool> is_dir;                // when the notifier knows it

  bool is_rename() const {
    return detail == RawDetail::RenameFrom || detail == RawDetail::RenameTo ||
           detail == RawDetail::RenameBoth;
  }
  bool operator==(const RawEvent&) const = default;
};

// The notifier lost notifications: anything may have changed.
struct RawOverflow {
  bool operator==(const RawOverflow&) const = default;
};

using RawNotification = std::variant<RawEvent, RawOverflow, WatchError>;
using RawHandler = std::function<void(RawNotification)>;

// Kind and detail in the form the "FS raw" log line shows, e.g. "Modify(RenameFrom)".
std::string describe_kind(const RawEvent& event);

struct NotifierOptions {
  // Directories below the root that are not watched at all (and not scanned).
  std::function<bool(const std::filesystem::path&)> skip_dir;
};

// A running notifier. Destroying it stops it: the handler is not called any
// more once the destructor returns.
class Notifier {
 public:
  virtual ~Notifier() = default;
};

// Creates a notifier watching `root` and everything below it.
using NotifierFactory = std::function<std::expected<std::unique_ptr<Notifier>, WatchError>(
    const std::filesystem::path& root, NotifierOptions options, RawHandler handler)>;

}  // namespace tandrel::fs
