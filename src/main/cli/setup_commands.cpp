// `tandrel setup` and `tandrel login`: the configuration and the access
// code, asked on the terminal (or given as options, for scripts).
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "commands/login.hpp"
#include "commands/setup.hpp"
#include "main/cli/command.hpp"
#include "main/terminal_asker.hpp"
#include "settings/credentials.hpp"

namespace tandrel::cli {

namespace {

using settings::AppConfig;
using settings::ConfigError;

// Loads the file directly and not through ConfigChoice::load, which would refuse a missing file
// named with --config; here that may be the very file to be made.
int run_setup(const ConfigChoice& choice, const commands::SetupAnswers& given) {
  // A faulty file is refused as select refuses it; a missing one is made.
  auto current = settings::load_config_checked(choice.path());
  if (!current && current.error().kind != ConfigError::Kind::Missing) return fail(current.error());
  const auto keyring = settings::desktop_keyring();
  terminal::TerminalAsker asker;
  // An existing configuration is the starting point, and the defaults are when the file is
  // missing. The keyring stays owned by this function and is only lent to the calls as a raw
  // pointer.
  auto config = commands::run_setup(
      given, settings::with_code(current.value_or(AppConfig::defaults()), keyring.get()),
      choice.path(), asker, keyring.get());
  if (!config) {
    fmt::print(stderr, "{}\n", config.error().display());
    return 1;
  }
  // The suggested command repeats --config when it was given; without it, sync would look at the
  // default file and not the one just saved.
  fmt::print("Saved the configuration in {}.\nStart syncing with: tandrel sync{}\n",
             choice.path().string(), choice.file.empty() ? "" : " --config " + choice.file);
  return 0;
}

int run_login(const ConfigChoice& choice) {
  // The ship to check the code with comes from the file, which must exist.
  auto config = choice.load(true);
  if (!config) return fail(config.error());
  const auto keyring = settings::desktop_keyring();
  terminal::TerminalAsker asker;
  auto done = commands::run_login(*config, choice.path(), asker, keyring.get());
  if (!done) {
    fmt::print(stderr, "{}\n", done.error().display());
    return 1;
  }
  // A code that could not be checked has still been saved, so this is a notice on stderr and the
  // command goes on to say where the code is and returns 0.
  if (done->unchecked) {
    fmt::print(stderr, "Could not check the access code on the ship, saving it unchecked: {}\n",
               done->unchecked->display());
  } else {
    // The ship's name may be absent from the result; the sentence then says "the ship".
    fmt::print("Logged in to {} at {}.\n", done->ship.value_or("the ship"), config->ship_url);
  }
  if (done->place == settings::CodePlace::Keyring) {
    fmt::print("Saved the access code in {}.\n", done->where);
  } else {
    fmt::print("Saved the access code in {} (readable by you only).\n", done->where);
  }
  return 0;
}

}  // namespace

Action add_setup(CLI::App& sub, const ConfigChoice& choice) {
  auto answers = std::make_shared<commands::SetupAnswers>();
  // The callbacks below hold this plain reference. Only the run lambda shares ownership of the
  // answers, so the returned Action must still exist while the command line is parsed.
  auto& given = *answers;
  // A callback runs only when its option is given, so an answer left out stays as SetupAnswers
  // starts it and is not overwritten with an empty text.
  sub.add_option_function<std::string>(
         "--url", [&given](const std::string& url) { given.url = url; },
         "The ship's URL, such as http://localhost:8080")
      ->type_name("URL");
  sub.add_option_function<std::string>(
         "--code", [&given](const std::string& code) { given.code = code; },
         "The access code (+code in the ship's Dojo); other users can see command lines, so "
         "prefer typing or piping it")
      ->type_name("CODE");
  // Each --notebook takes one value; without allow_extra_args(false) a list option would also
  // swallow the arguments after it. Repeated options are collected, so `--notebook ~a/b --notebook
  // ~c/d` hands the callback both at once.
  auto* notebook_option =
      sub.add_option_function<std::vector<std::string>>(
             "--notebook",
             [&given](const std::vector<std::string>& chosen) { given.notebooks = chosen; },
             "A notebook to sync (~ship/name); repeat for more")
          ->type_name("FLAG")
          ->allow_extra_args(false);
  // emplace() sets the answer to an empty list, which is different from no answer. The flag's
  // count is of no use and is ignored. Excluding --notebook keeps the two from overwriting each
  // other.
  sub.add_flag_function(
         "--no-notebooks", [&given](std::int64_t) { given.notebooks.emplace(); },
         "Sync no notebooks for now (choose later with select)")
      ->excludes(notebook_option);
  sub.add_option_function<std::string>(
         "--dir", [&given](const std::string& dir) { given.dir = dir; },
         "The sync directory (made when missing)")
      ->type_name("DIR");
  // Capturing `answers` by value is what keeps the object behind `given` alive until the command
  // runs.
  return {{}, [answers, &choice] { return run_setup(choice, *answers); }};
}

// Login adds no options of its own, so the parser goes unused and `choice` alone decides which
// file is read and handed on to the login.
Action add_login(CLI::App&, const ConfigChoice& choice) {
  return {{}, [&choice] { return run_login(choice); }};
}

}  // namespace tandrel::cli
