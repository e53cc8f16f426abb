// `tandrel notebooks` and `tandrel select`: what the ship has, and which of
// it to keep in sync.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/control.hpp"
#include "commands/notebooks.hpp"
#include "main/cli/command.hpp"
#include "settings/credentials.hpp"
#include "sync/core/sync_dir_path.hpp"
#include "text/shown.hpp"

namespace tandrel::cli {

namespace {

// Prints one line per notebook on stdout, flag and title split by a tab, so a script can cut it.
// An empty list prints nothing and still exits 0.
int run_notebooks(const ConfigChoice& choice) {
  const auto keyring = settings::desktop_keyring();
  auto config = ready_to_log_in(choice, keyring.get());
  if (!config) return fail(config.error());
  auto lines = commands::list_notebooks(*config);
  if (!lines) {
    fmt::print(stderr, "{}\n", lines.error().display());
    return 1;
  }
  for (const auto& line : *lines) fmt::print("{}\t{}\n", line.flag, line.title);
  return 0;
}

void print_selection(const std::vector<std::string>& flags, const std::filesystem::path& saved_in) {
  if (flags.empty()) {
    fmt::print("No notebooks selected (saved in {})\n", text::shown(saved_in.string(), 4096));
    return;
  }
  fmt::print("Selected notebooks (saved in {}):\n", text::shown(saved_in.string(), 4096));
  for (const auto& flag : flags) fmt::print("  {}\n", flag);
}

// A flag the ship does not have is refused when the ship can be asked;
// without a ship (or while it is away) the choice is kept unchecked. False:
// refused (said on stderr).
bool checked_on_ship(const settings::AppConfig& config) {
  // With `--none` or no ship URL there is nothing to ask, so this passes without a request.
  if (config.ship_url.empty() || config.selected_notebooks.empty()) return true;
  auto checked = commands::check_notebooks(config, config.selected_notebooks);
  // Only this kind refuses the selection. Every other failure, such as a ship that is away, gets
  // the warning below and still returns true.
  if (!checked && checked.error().kind == urbit::UrbitError::Kind::NoSuchNotebook) {
    fmt::print(stderr, "{}\n", checked.error().display());
    return false;
  }
  if (!checked) {
    fmt::print(stderr, "Could not check the notebooks on the ship, saving them unchecked: {}\n",
               checked.error().display());
  }
  return true;
}

int run_select(const ConfigChoice& choice, const std::vector<std::string>& flags) {
  // A faulty file is refused rather than overwritten: it may hold the user's other settings.
  auto config = choice.load(false);
  if (!config) return fail(config.error());
  const auto keyring = settings::desktop_keyring();
  *config = settings::with_code(std::move(*config), keyring.get());
  // The given flags are the whole new list, not an addition, so `--none` leaves it empty.
  config->selected_notebooks.clear();
  for (const auto& flag : flags) {
    // A repeated flag keeps its first place: `~zod/work ~zod/home ~zod/work` becomes `~zod/work
    // ~zod/home`.
    if (std::find(config->selected_notebooks.begin(), config->selected_notebooks.end(), flag) ==
        config->selected_notebooks.end()) {
      config->selected_notebooks.push_back(flag);
    }
  }
  // Stops before a running sync is told or the file is written, so the old selection stays in
  // force.
  if (!checked_on_ship(*config)) return 1;
  // A running sync follows the new selection at once, and saves it itself.
  const auto root =
      config->sync_dir.empty()
          ? std::expected<std::filesystem::path, std::string>(std::unexpected(std::string()))
          : sync::sync_dir_path(config->sync_dir);
  // Without a usable sync directory there is no running sync to look for, and the selection goes
  // straight to the file.
  if (root) {
    auto told = app::ask_select(*root, config->selected_notebooks);
    if (told) {
      // The answer names the file the running sync saved to, which may differ from this command's
      // own. An empty answer falls back to ours.
      print_selection(config->selected_notebooks, told->empty() ? choice.path() : *told);
      fmt::print("The running tandrel syncs {} with this selection now.\n", root->string());
      return 0;
    }
    // Only when nothing runs may this command write the file itself. Any other error ends here
    // with nothing saved.
    if (told.error().kind != app::ControlError::Kind::NotRunning) {
      fmt::print(stderr, "{}\n", told.error().display(*root));
      return 1;
    }
  }
  if (auto saved = settings::save_with_code(*config, choice.path(), keyring.get()); !saved) {
    return fail(saved.error());
  }
  print_selection(config->selected_notebooks, choice.path());
  fmt::print("Nothing syncs {} now; the selection takes effect when the sync starts.\n",
             root ? root->string() : "the sync directory");
  return 0;
}

struct SelectArgs {
  std::vector<std::string> flags;
  bool none = false;
};

}  // namespace

// `choice` is captured by reference because `--config` is parsed only after this returns. It must
// outlive the action.
Action add_notebooks(CLI::App&, const ConfigChoice& choice) {
  return {{}, [&choice] { return run_notebooks(choice); }};
}

Action add_select(CLI::App& sub, const ConfigChoice& choice) {
  // Shared because the parser fills the fields after this function returns. The two lambdas below
  // keep them alive until the command has run.
  auto args = std::make_shared<SelectArgs>();
  auto* flags_option =
      sub.add_option("flags", args->flags, "Notebook flags (~ship/name), in the order to keep")
          ->type_name("FLAG")
          ->check(CLI::Validator(
              [](std::string& flag) {
                // For the parser an empty string means the flag is accepted; other text is the
                // error shown.
                return settings::looks_like_flag(flag)
                           ? std::string()
                           : "not a notebook flag (expected ~ship/name): " + flag;
              },
              "", "flag"));
  sub.add_flag("--none", args->none, "Select no notebooks")->excludes(flags_option);
  // Checked after parsing and before the run. A bare `select` would otherwise reach run_select
  // with no flags and clear the selection, just as `--none` does.
  return {[args] {
            return args->flags.empty() && !args->none
                       ? std::string("select: give the notebooks' flags (~ship/name) or --none")
                       : std::string();
          },
          [args, &choice] { return run_select(choice, args->flags); }};
}

}  // namespace tandrel::cli
