/*
 * Reads and writes the user's settings as one JSON file and works out where that file belongs.
 * Loading goes from path to bytes to parse_config, and a failure on the way yields the defaults as
 * a whole instead of a half-filled result. Saving builds the complete text first and then
 * overwrites the file in place. The overloads without a path supply config_path() and call the
 * others.
 */
#include "commands/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text/utf8.hpp"

namespace tandrel::commands {
namespace fs = std::filesystem;

namespace {

std::string json_string(std::string_view s) {
  return json::Json(std::string(s)).dump(-1, ' ', false);
}

}  // namespace

fs::path home_dir() {
  // A HOME that is set but empty comes back as an empty path, which callers test for with empty().
  if (const char* home = std::getenv("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

AppConfig AppConfig::defaults() {
  AppConfig config;
  const fs::path home = home_dir();
  // With an empty home the join would give the relative path Notes, so sync_dir is left empty
  // instead.
  config.sync_dir = home.empty() ? std::string() : text::utf8::lossy((home / "Notes").string());
  return config;
}

fs::path config_path() {
  fs::path base;
#ifdef __APPLE__
  if (auto home = home_dir(); !home.empty()) base = home / "Library" / "Application Support";
#else
  // An empty or relative value fails is_absolute() and is passed over for ~/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_dir(); !home.empty()) {
    base = home / ".config";
  }
#endif
  if (base.empty()) base = home_dir();
  return base / "tandrel" / "config.json";
}

AppConfig read_config(const json::Json& v) {
  json::expect_object(v, "struct AppConfig");
  return AppConfig{
      .ship_url = json::string_field(v, "ship_url"),
      .access_code = json::string_field(v, "access_code"),
      .sync_dir = json::string_field(v, "sync_dir"),
      .selected_notebooks = json::string_array_field(v, "selected_notebooks"),
      .sync_on_launch = json::bool_field(v, "sync_on_launch"),
  };
}

std::expected<AppConfig, std::string> parse_config(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().message);
  // read_config reports a missing or mistyped key by throwing, so it runs inside json::read.
  return json::read([&] { return read_config(*value); });
}

std::string serialize_config(const AppConfig& c) {
  // Key order and layout are fixed by hand here. A new field needs a line here and one in
  // read_config.
  std::string out = "{\n";
  out += "  \"ship_url\": " + json_string(c.ship_url) + ",\n";
  out += "  \"access_code\": " + json_string(c.access_code) + ",\n";
  out += "  \"sync_dir\": " + json_string(c.sync_dir) + ",\n";
  out += "  \"selected_notebooks\": ";
  if (c.selected_notebooks.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < c.selected_notebooks.size(); ++i) {
      out += "    " + json_string(c.selected_notebooks[i]);
      // With two notebooks, i = 0 ends in a comma and i = 1 does not, as JSON allows no trailing
      // comma.
      out += i + 1 < c.selected_notebooks.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"sync_on_launch\": ";
  out += c.sync_on_launch ? "true" : "false";
  out += "\n}";
  return out;
}

AppConfig load_config() { return load_config(config_path()); }

AppConfig load_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return AppConfig::defaults();
  std::ifstream in(path, std::ios::binary);
  if (!in) return AppConfig::defaults();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return AppConfig::defaults();
  auto config = parse_config(text.str());  // the parser refuses invalid UTF-8
  return config ? *config : AppConfig::defaults();
}

void save_config(const AppConfig& config) { save_config(config, config_path()); }

void save_config(const AppConfig& config, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Built before the open, because O_TRUNC empties the old file at once.
  const std::string text = serialize_config(config);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The file holds the access code: owner-only even when it existed wider.
  ::fchmod(fd, 0600);
  size_t written = 0;
  // write may take fewer bytes than asked, so each round continues at written; an interrupted call
  // is repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace tandrel::commands
