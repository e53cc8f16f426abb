// Runs the built tandrel program as a user would, with its stdout and stderr
// kept apart. The run has a deadline; a program still running then is killed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"

namespace tandrel::testing {

// `env`: variables to set; a value of std::nullopt removes the variable.
// `input` is the program's standard input (a file, so never a terminal).
inline ProgramRun run_tandrel(const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              const std::string& input = {}) {
  static const std::string kBinary = tandrel::testing::built("tandrel");
  return run_program(kBinary, args, env, input);
}

// HOME points at `home`, so the default configuration path lies below it;
// no display, so no sub-command is a usage error rather than the desktop app;
// no keyring, so the code stays in the test's file.
inline std::map<std::string, std::optional<std::string>> home_env(
    const std::filesystem::path& home) {
  return {{"HOME", home.string()},           {"XDG_CONFIG_HOME", std::nullopt},
          {"TANDREL_LOG", std::nullopt},     {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}, {"TANDREL_KEYRING", "off"}};
}

}  // namespace tandrel::testing
