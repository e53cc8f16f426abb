// `tandrel sync`: the engine without the desktop. Connects as the desktop's
// start-up would, writes the log and every activity line (target
// tandrel::activity) to standard output, and keeps both sides in sync until
// SIGINT or SIGTERM, then disconnects.
#pragma once

#include <filesystem>

#include "commands/config.hpp"

namespace tandrel::headless {

// Returns the process's exit code: 0 after a signal, 1 when connecting fails
// (one line on standard error). `config_file` is where a changed selection
// is stored.
int run_sync(const commands::AppConfig& config, const std::filesystem::path& config_file);

}  // namespace tandrel::headless
