/*
 * Logs in to the configured ship, fetches its notebooks and either returns them as lines or
 * compares chosen flags with them. Each request uses a client of its own, and login has to succeed
 * before the listing is fetched. The first error stops the work and is handed to the caller
 * unchanged.
 */
#include "commands/notebooks.hpp"

#include <algorithm>

namespace tandrel::commands {

std::expected<std::vector<NotebookLine>, urbit::UrbitError> list_notebooks(
    const settings::AppConfig& config) {
  urbit::UrbitClient client(config.ship_url);
  if (auto ok = client.login(config.access_code); !ok) return std::unexpected(ok.error());
  auto entries = client.get_notebooks();
  if (!entries) return std::unexpected(entries.error());
  std::vector<NotebookLine> lines;
  lines.reserve(entries->size());
  for (const auto& e : *entries) lines.push_back({e.flag(), e.notebook.title});
  return lines;
}

// Flags must match exactly, and an empty wanted list lacks nothing. It needs no connection, so
// setup uses it on a listing it already has.
std::optional<urbit::UrbitError> missing_notebook(const std::vector<urbit::NotebookEntry>& entries,
                                                  const std::vector<std::string>& wanted) {
  for (const auto& flag : wanted) {
    const bool found = std::any_of(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.flag() == flag; });
    if (!found) return urbit::UrbitError::no_such_notebook(flag);
  }
  return std::nullopt;
}

std::expected<void, urbit::UrbitError> check_notebooks(const settings::AppConfig& config,
                                                       const std::vector<std::string>& wanted) {
  // The ship is asked even when wanted is empty, so bad credentials still show.
  urbit::UrbitClient client(config.ship_url);
  if (auto ok = client.login(config.access_code); !ok) return std::unexpected(ok.error());
  auto entries = client.get_notebooks();
  if (!entries) return std::unexpected(entries.error());
  if (auto missing = missing_notebook(*entries, wanted)) return std::unexpected(*missing);
  return {};
}

}  // namespace tandrel::commands
