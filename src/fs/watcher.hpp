// FsWatcher: watches the sync directory and everything below it and sends
// classified change hints (FsChange) to the sync loop's queue.
//
// Idle until `start`. `start` replaces a running notifier only once the new
// one is up; if the new one fails, the old one keeps running. `stop` and the
// destructor stop notifications and let go of the queue's sender, so the loop
// sees the queue close once nothing else holds it.
//
// The notifier's thread classifies each notification and puts the change on
// the queue, waiting while the queue is full (a stop ends that wait). Kernel
// queue overflow and directories that cannot be watched are sent as Rescan.
// Hidden directories below the root are not watched at all.
//
// Logs (target tandrel::fs::watcher): "FS raw: {kind} {path}" per path,
// "FS watcher error: {error}", "Failed to send FS change: {error}", and the
// classifier's lines.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "fs/error.hpp"
#include "fs/fs_change.hpp"
#include "fs/notifier.hpp"
#include "fs/path_probe.hpp"
#include "runtime/queue.hpp"

namespace tandrel::fs {

class FsWatcher {
 public:
  // Watches with the platform's notifier.
  FsWatcher();
  // Watches with the notifiers `factory` makes (tests drive raw notifications).
  explicit FsWatcher(NotifierFactory factory);
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  std::expected<void, WatchError> start(const std::filesystem::path& dir,
                                        runtime::Sender<FsChange> sender);
  void stop();
  bool watching() const { return running_ != nullptr; }

 private:
  struct Running;

  NotifierFactory factory_;
  std::unique_ptr<Running> running_;
};

// Handles one raw notification for the tree at `root`: logs it, classifies it
// (asking the disk through `probe`) and sends the change, if any. The body of
// the watcher's handler, open for tests.
void handle_notification(const RawNotification& notification, const std::filesystem::path& root,
                         const PathProbe& probe, runtime::Sender<FsChange>& sender,
                         std::stop_token stop);

}  // namespace tandrel::fs
