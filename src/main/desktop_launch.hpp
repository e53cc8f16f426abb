// Starting the tray app from the command-line program. The tray app is a
// program of its own (`tandrel-desktop`, built beside `tandrel`), so the
// headless commands never load Qt and its web engine: `tandrel sync` stays
// small, and a `tandrel notebooks` starts in milliseconds.
#pragma once

#include <string>

namespace tandrel::launch {

// Whether this session can show windows (a display on Linux; always on macOS).
bool display_available();

// The web engine under the desktop app refuses to run as root while its
// sandbox is on, and the app never turns the sandbox off. True when that is
// the case here: running as root, and nobody (a test rig) turned the
// sandbox off through QTWEBENGINE_DISABLE_SANDBOX or --no-sandbox.
bool refused_as_root(int argc, char** argv);

// Replaces this process with the program `name` found beside the running
// one, with the same arguments (argv[0] too, so the windows keep their
// class). Returns only when that fails, with the reason.
std::string exec_beside(const std::string& name, char** argv);

}  // namespace tandrel::launch
