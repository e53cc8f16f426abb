// Listing the ship's notebooks: log in with the configuration's credentials
// and read the notebook listing.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "commands/config.hpp"
#include "urbit/client.hpp"

namespace tandrel::commands {

struct NotebookLine {
  std::string flag;
  std::string title;
};

std::expected<std::vector<NotebookLine>, urbit::UrbitError> list_notebooks(const AppConfig& config);

}  // namespace tandrel::commands
