// The Linux notifier: inotify on every directory of the tree.
//
// - Each new or moved-in directory gets its watch and is then listed, so files
//   written into it before the watch existed are reported (as Create); a file
//   may therefore be reported twice.
// - A directory moved out of the tree, or renamed to a skipped name, drops its
//   watches and those below it; a directory renamed inside the tree keeps them
//   under its new path.
// - A kernel queue overflow is reported as RawOverflow, after every watch has
//   been set up afresh (directories made or moved out unseen); a directory that
//   cannot be watched as a WatchError (WatchLimit when max_user_watches is used up).
// - One thread waits in poll() on the inotify descriptor and an eventfd for
//   stopping: idle costs nothing, and destruction returns promptly.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "fs/notifier.hpp"

namespace tandrel::fs {

// Watches `root` and every directory below it that `options.skip_dir` does not
// skip. Fails when inotify cannot be set up, when the root cannot be watched,
// or when the watch limit runs out during the initial walk.
std::expected<std::unique_ptr<Notifier>, WatchError> make_inotify_notifier(
    const std::filesystem::path& root, NotifierOptions options, RawHandler handler);

}  // namespace tandrel::fs
