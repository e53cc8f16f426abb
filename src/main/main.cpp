// Process entry: logging set-up and the command line. Each sub-command is a
// small function so the desktop shell and headless sync slot in beside them.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands/config.hpp"
#include "commands/notebooks.hpp"
#include "runtime/log.hpp"

namespace {

using namespace tandrel;

int run_notebooks(const std::string& config_file) {
  const auto config =
      config_file.empty() ? commands::load_config() : commands::load_config(config_file);
  auto lines = commands::list_notebooks(config);
  if (!lines) {
    fmt::print(stderr, "{}\n", lines.error().display());
    return 1;
  }
  for (const auto& line : *lines) fmt::print("{}\t{}\n", line.flag, line.title);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::install_from_environment();

  CLI::App app{"Tandrel: keeps a folder of Markdown files in sync with an Urbit ship's notes"};
  app.set_version_flag("--version", "tandrel 0.1.0");
  app.require_subcommand(1);

  std::string config_file;
  auto* notebooks = app.add_subcommand("notebooks", "Log in and list the ship's notebooks");
  notebooks->add_option("--config", config_file,
                        "Configuration file (default: the user's config.json)");

  CLI11_PARSE(app, argc, argv);
  if (notebooks->parsed()) return run_notebooks(config_file);
  return 0;
}
