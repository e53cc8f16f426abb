// Listing the ship's notebooks: log in with the configuration's credentials
// and read the notebook listing; checking chosen flags against it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "urbit/client.hpp"

namespace tandrel::commands {

struct NotebookLine {
  std::string flag;
  std::string title;
};

std::expected<std::vector<NotebookLine>, urbit::UrbitError> list_notebooks(
    const settings::AppConfig& config);

// NoSuchNotebook for the first flag in `wanted` that `entries` lacks.
std::optional<urbit::UrbitError> missing_notebook(const std::vector<urbit::NotebookEntry>& entries,
                                                  const std::vector<std::string>& wanted);

// Logs in with the configuration and checks `wanted` against the ship's
// list: NoSuchNotebook when the ship lacks one, any other error when the
// ship could not be asked.
std::expected<void, urbit::UrbitError> check_notebooks(const settings::AppConfig& config,
                                                       const std::vector<std::string>& wanted);

}  // namespace tandrel::commands
