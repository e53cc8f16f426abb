// The page's door to the commands: a command name and its arguments as JSON
// text in, the answer as JSON text or a failure's display text out. The
// desktop shell only moves these strings between the page and a worker
// thread; everything about names, arguments and answers is decided here.
//
// Arguments are one JSON object (empty text counts as {}); keys a command
// does not use are ignored. Arguments that do not decode are refused with
// "invalid arguments for NAME: …" before the command runs; an unknown name
// with "unknown command: NAME".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "sync/core/activity.hpp"

namespace tandrel::page {

// What only the desktop can do. The functions are called on a worker thread
// and must hand the work to the UI thread themselves.
struct DesktopHooks {
  std::function<void()> quit;  // exit with code 0 once the answer is on its way
  // A file in its default application, a directory in the file manager.
  std::function<void(const std::filesystem::path&)> open_file;
  std::filesystem::path autostart_file;    // where "Start at login" keeps its entry
  std::vector<std::string> login_command;  // what that entry runs: this program, absolute
};

// An activity entry as the page gets it, from get_activity and with the
// "sync-activity" event: {"time": seconds since the epoch, "line": text}.
std::string activity_json(const sync::ActivityEntry& entry);

class CommandHandler {
 public:
  CommandHandler(app::AppState& app, DesktopHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

  // Never throws: a command that fails unexpectedly answers
  // "NAME failed: WHY" (WHY escaped and short), so the page is always answered.
  std::expected<std::string, std::string> call(std::string_view name,
                                               std::string_view args_json) noexcept;

  // Whether the command may wait on the engine lock or the network; the
  // others answer at once and can be kept apart from the slow ones so that a
  // poll never queues behind a long sync.
  static bool may_wait(std::string_view name);

 private:
  std::expected<std::string, std::string> run(std::string_view name, std::string_view args_json);

  app::AppState& app_;
  DesktopHooks hooks_;
};

}  // namespace tandrel::page
