/*
 * Expands a home prefix at the front of the configured directory, insists on an absolute result
 * and normalises it as text, without asking whether the directory exists.
 */
#include "sync/core/sync_dir_path.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace tandrel::sync {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset, and the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::expected<std::filesystem::path, std::string> sync_dir_path(std::string_view configured,
                                                                const std::filesystem::path& home) {
  constexpr std::array<std::string_view, 3> kHome = {"${HOME}", "$HOME", "~"};
  std::filesystem::path path{std::string(configured)};
  for (const std::string_view prefix : kHome) {
    if (!configured.starts_with(prefix)) continue;
    const std::string_view rest = configured.substr(prefix.size());
    // Leaves path as it was written, which is relative, so the absolute check below refuses it.
    if (!rest.empty() && rest.front() != '/') break;  // "~user", "$HOMEDIR"
    if (home.empty()) {
      return std::unexpected(
          fmt::format("sync_dir `{}` names the home directory, and HOME is not set", configured));
    }
    // The slash is taken off the rest because appending an absolute path would replace home:
    // "~/notes" appends "notes".
    path = rest.empty() ? home : home / std::string(rest.substr(1));
    break;
  }
  if (!path.is_absolute()) {
    return std::unexpected(
        fmt::format("sync_dir must be an absolute path or start with ~/ (it is `{}`)", configured));
  }
  return path.lexically_normal();
}

}  // namespace tandrel::sync
