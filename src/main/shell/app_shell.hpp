// The desktop application: tray icon, popover with the page, the bridge,
// and the engine's background tasks. Returns the process's exit code (the
// page's Quit gives 0); tasks still running then are not waited for.
// `page_release_after` is how long the popover stays hidden before its page
// is released; zero keeps the product's three minutes (tests shorten it).
#pragma once

#include <chrono>
#include <filesystem>

namespace tandrel::shell {

int run_desktop(int argc, char** argv, const std::filesystem::path& config_file,
                std::chrono::milliseconds page_release_after);

}  // namespace tandrel::shell
