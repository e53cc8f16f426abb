#include "commands/notebooks.hpp"

namespace tandrel::commands {

std::expected<std::vector<NotebookLine>, urbit::UrbitError> list_notebooks(
    const AppConfig& config) {
  urbit::UrbitClient client(config.ship_url);
  if (auto ok = client.login(config.access_code); !ok) return std::unexpected(ok.error());
  auto entries = client.get_notebooks();
  if (!entries) return std::unexpected(entries.error());
  std::vector<NotebookLine> lines;
  lines.reserve(entries->size());
  for (const auto& e : *entries) lines.push_back({e.flag(), e.notebook.title});
  return lines;
}

}  // namespace tandrel::commands
