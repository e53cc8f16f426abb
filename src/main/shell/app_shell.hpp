// The desktop application: tray icon, popover with the page, the bridge,
// and the engine's background tasks. Returns the process's exit code (the
// page's Quit gives 0); tasks still running then are not waited for.
#pragma once

#include <filesystem>

namespace tandrel::shell {

int run_desktop(int argc, char** argv, const std::filesystem::path& config_file);

}  // namespace tandrel::shell
