// AppConfig: the user's configuration and its file, config.json in the
// "tandrel" configuration directory. `load_config` never fails (defaults
// instead) and `save_config` never reports failure, as the desktop app wants;
// the checked variants say which file is wrong and why, for the command line.
// The file may hold the access code (credentials.hpp decides whether it or
// the desktop keyring does), so it is kept owner-only: saving writes it 0600,
// and loading tightens a file that others could read (with a warning).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "sync/core/caps.hpp"
#include "sync/deletions/delete_guard.hpp"

namespace tandrel::settings {

struct AppConfig {
  std::string ship_url;
  std::string access_code;
  std::string sync_dir;
  std::vector<std::string> selected_notebooks;
  bool sync_on_launch = true;
  // "mass_delete_limit": {"notes": 10, "share": 0.5}: a run of deletions in a
  // notebook of more than `notes` notes, or of `share` or more of its notes
  // (3 or more), is held for confirmation (sync::DeleteLimit). Optional;
  // written only when set.
  sync::DeleteLimit mass_delete_limit;
  // "max_note_size_mib": 16: notes larger, here or on the ship, are not
  // synced; from 1 to 64 (the most one note of the ship's answer may hold).
  std::uint64_t max_note_size_mib = sync::kNoteCapMib;
  // "max_answer_size_mib": 64: the most of a scry's answer read (held whole); from 1 up.
  std::uint64_t max_answer_size_mib = sync::kAnswerCapMib;
  // Both optional, written only when they differ from these defaults.

  // Empty URL and code, sync_dir = home + "/Notes", nothing selected, launch sync on.
  static AppConfig defaults();

  bool operator==(const AppConfig&) const = default;
};

// Reads the five-key object strictly: every key present once with its type,
// `mass_delete_limit`, `max_note_size_mib` and `max_answer_size_mib`
// optional, other keys skipped, nothing but white space
// after the object.
std::expected<AppConfig, std::string> parse_config(std::string_view text);
AppConfig read_config(const json::Json& value);  // throws json::ReadError
// The pretty form: two-space indent, array items on their own lines, no final
// newline. Throws json::Json::exception on a text that is not UTF-8.
std::string serialize_config(const AppConfig& config);

// The user's home directory: $HOME, else the user database; empty if neither.
std::filesystem::path home_dir();
// macOS: ~/Library/Application Support/tandrel/config.json; elsewhere
// $XDG_CONFIG_HOME/tandrel/config.json, else ~/.config/tandrel/config.json.
std::filesystem::path config_path();

// Why a configuration file cannot be used; the display text names the file.
struct ConfigError {
  enum class Kind { Missing, Unreadable, Invalid, Unwritable, NoShipUrl, NoSyncDir, NoAccessCode };
  Kind kind = Kind::Missing;
  std::filesystem::path path;
  std::string detail;  // the system's or the parser's message, where there is one;
                       // NoAccessCode: the ship URL

  std::string display() const;
};

// A notebook flag as the configuration stores it: "~ship/name", the ship in
// lower-case letters and hyphens, the name a lower-case term (a letter, then
// letters, digits and hyphens).
bool looks_like_flag(std::string_view text);

// Reads the file at `path` by the strict rules. Missing, unreadable (not a
// regular file, no permission, I/O error) and unparsable files are errors.
// A file open to group or others is made owner-only, logging a warning.
std::expected<AppConfig, ConfigError> load_config_checked(const std::filesystem::path& path);
// Writes the pretty form with owner-only permissions to a temporary file
// beside it, flushed and renamed over it (through a symlink, over its
// target), creating missing parent directories; a failed write is an
// Unwritable error and leaves the old file as it was.
std::expected<void, ConfigError> save_config_checked(const AppConfig& config,
                                                     const std::filesystem::path& path);

AppConfig load_config();
AppConfig load_config(const std::filesystem::path& path);
void save_config(const AppConfig& config);
void save_config(const AppConfig& config, const std::filesystem::path& path);

}  // namespace tandrel::settings
