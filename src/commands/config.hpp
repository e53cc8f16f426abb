// AppConfig: the user's configuration and its file, config.json in the
// "tandrel" configuration directory. Loading never fails (defaults instead);
// saving never reports failure. The file holds the access code, so it is
// kept owner-only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace tandrel::commands {

struct AppConfig {
  std::string ship_url;
  std::string access_code;
  std::string sync_dir;
  std::vector<std::string> selected_notebooks;
  bool sync_on_launch = true;

  // Empty URL and code, sync_dir = home + "/Notes", nothing selected, launch sync on.
  static AppConfig defaults();

  bool operator==(const AppConfig&) const = default;
};

// Reads the five-key object strictly: every key present once with its type,
// other keys skipped, nothing but white space after the object.
std::expected<AppConfig, std::string> parse_config(std::string_view text);
AppConfig read_config(const json::Json& value);  // throws json::ReadError
// The pretty form: two-space indent, array items on their own lines, no final newline.
std::string serialize_config(const AppConfig& config);

// The user's home directory: $HOME, else the user database; empty if neither.
std::filesystem::path home_dir();
// macOS: ~/Library/Application Support/tandrel/config.json; elsewhere
// $XDG_CONFIG_HOME/tandrel/config.json, else ~/.config/tandrel/config.json.
std::filesystem::path config_path();

AppConfig load_config();
AppConfig load_config(const std::filesystem::path& path);
void save_config(const AppConfig& config);
void save_config(const AppConfig& config, const std::filesystem::path& path);

}  // namespace tandrel::commands
