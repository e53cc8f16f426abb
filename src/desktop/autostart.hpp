// "Start at login": the XDG autostart entry that starts the desktop app when
// the user logs in. Its presence is the setting; writing it replaces the
// file in one step (a temporary file renamed over it), so a crash leaves
// the old entry or the new one, never half of one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::desktop {

// $XDG_CONFIG_HOME/autostart/app.tandrel.Tandrel.desktop, or under
// ~/.config when XDG_CONFIG_HOME is unset or not absolute.
std::filesystem::path autostart_path();

struct AutostartError {
  enum class Kind { Write, Remove, Unquotable };
  Kind kind;
  std::string path;    // the entry, or the argument that cannot be written
  std::string reason;  // the system's words, for Write and Remove
  // "Cannot write PATH: REASON", "Cannot remove PATH: REASON",
  // "Cannot start at login from PATH: a desktop entry cannot hold its characters"
  std::string display() const;
};

// One argument as the Exec key wants it: in double quotes with \ " ` $
// escaped when it holds a reserved character, every % doubled; nothing when
// it holds a control character other than tab, newline or return, which a
// desktop entry cannot hold. The result is a command line; the entry's own
// string escapes come on top (autostart_entry).
std::optional<std::string> exec_argument(std::string_view argument);

// The entry's text, running `command` (the program's absolute path first).
// Unquotable when an argument cannot be written.
std::expected<std::string, AutostartError> autostart_entry(const std::vector<std::string>& command);

// Whether `file` makes the app start at login: it exists and neither hides
// itself (Hidden=true) nor was switched off (X-GNOME-Autostart-enabled=false).
bool starts_at_login(const std::filesystem::path& file);

// Writes the entry running `command` to `file` (its directory made as
// needed), or removes it; removing an absent entry is not an error.
std::expected<void, AutostartError> set_start_at_login(const std::filesystem::path& file, bool on,
                                                       const std::vector<std::string>& command);

}  // namespace tandrel::desktop
