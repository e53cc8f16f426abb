// Process entry: the command line. The sub-commands are the table in
// cli/command.hpp; without one, the desktop app starts.
// Commands whose stdout carries data log to stderr so their output can be piped.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/cli/command.hpp"
#include "main/cli/mistakes.hpp"
#include "main/desktop_launch.hpp"
#include "runtime/log.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "sync/disk/conflicts.hpp"
#include "text/shown.hpp"
#ifdef TANDREL_DESKTOP
#include "main/shell/app_shell.hpp"
#endif

namespace {

using namespace tandrel;
using cli::ConfigChoice;

// Only builds that can start a desktop app print this, hence maybe_unused.
[[maybe_unused]] constexpr std::string_view kNotAsRoot =
    "The desktop app does not run as root. Start it as your own user (not with sudo), "
    "or sync without it: tandrel sync";

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                      ConfigChoice& choice) {
  auto* sub = app.add_subcommand(name, description);
  sub->add_option("--config", choice.file, "Configuration file (default: the path below)")
      ->type_name("FILE");
  sub->footer(cli::help_footer());
  return sub;
}

int run_desktop([[maybe_unused]] int argc, [[maybe_unused]] char** argv,
                [[maybe_unused]] const ConfigChoice& choice,
                [[maybe_unused]] std::chrono::milliseconds page_release) {
#if defined(TANDREL_DESKTOP) || defined(TANDREL_DESKTOP_PROGRAM)
  if (!launch::display_available()) {
    return cli::usage_error("No display for the desktop app: give a sub-command");
  }
  if (launch::refused_as_root(argc, argv)) {
    fmt::print(stderr, "{}\n", kNotAsRoot);
    return 1;
  }
#endif
#if defined(TANDREL_DESKTOP)
  log::write_to(log::Stream::Stdout);
  log::install_from_environment();
  return shell::run_desktop(argc, argv, choice.path(), page_release);
#elif defined(TANDREL_DESKTOP_PROGRAM)
  const std::string why = launch::exec_beside(TANDREL_DESKTOP_PROGRAM, argv);
  fmt::print(stderr, "Cannot start the desktop app: {}\n", why);
  return 1;
#else
  return cli::usage_error("This build has no desktop app: give a sub-command");
#endif
}

// A sub-command in the parser, and what it does once parsed.
struct Added {
  const cli::Command* command;
  CLI::App* sub;
  cli::Action action;
};

int run(int argc, char** argv) {
  CLI::App app{"Tandrel: keeps a folder of Markdown files in sync with an Urbit ship's notes"};
  app.set_version_flag("--version", "tandrel 0.1.0");
  app.require_subcommand(0, 1);
  app.footer(cli::help_footer());

  ConfigChoice choice;
  // Without a sub-command: the desktop app (tray icon and popover).
  app.add_option("--config", choice.file, "Configuration file of the desktop app")
      ->type_name("FILE");
  // How long the hidden popover keeps its page; tests shorten it. Not listed in --help.
  std::chrono::milliseconds page_release{0};
  app.add_option_function<long>(
         "--page-release-ms",
         [&page_release](long ms) { page_release = std::chrono::milliseconds(ms); }, "")
      ->check(CLI::Range(1L, 86'400'000L))
      ->group("");
  std::vector<Added> added;
  for (const auto& command : cli::commands()) {
    auto* sub = add_command(app, std::string(command.name), std::string(command.help), choice);
    if (command.help.empty()) sub->group("");
    added.push_back({&command, sub, command.add(*sub, choice)});
  }

  // A mistyped command or option is named with the nearest real one,
  // before the parser's own words for it.
  const CLI::App* chosen = nullptr;
  if (argc > 1 && argv[1][0] != '-') {
    std::vector<std::string> names;
    for (const auto& [command, sub, action] : added) {
      if (!command->help.empty()) names.emplace_back(command->name);
      if (command->name == argv[1]) chosen = sub;
    }
    if (!chosen) return cli::usage_error(cli::unknown_command(argv[1], names));
    const std::span<char* const> rest(argv + 2, static_cast<std::size_t>(argc - 2));
    if (const auto why = cli::unknown_option(*chosen, rest)) return cli::usage_error(*why);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are successes; every other parse failure is a usage error.
    if (e.get_exit_code() == 0) return app.exit(e);
    return cli::usage_error(cli::parse_words(e, chosen));
  }
  for (const auto& [command, sub, action] : added) {
    if (!sub->parsed()) continue;
    if (action.misuse) {
      if (const auto why = action.misuse(); !why.empty()) return cli::usage_error(why);
    }
    log::write_to(command->logs);
    log::install_from_environment();
    return action.run();
  }
  return run_desktop(argc, argv, choice, page_release);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A fixed threshold: without one glibc raises it to the largest block freed
  // (up to 32 MiB) and keeps such blocks, and twice as much free memory,
  // in the heap afterwards. A ship's long answer would then cost its size
  // again for the rest of the day.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
  // Whatever escapes a command is reported as its failure, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "unexpected failure\n");
  }
  return 1;
}
