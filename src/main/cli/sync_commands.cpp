// `tandrel sync` (the engine without the desktop) and `tandrel ship-url`
// (for scripts).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "main/cli/command.hpp"
#include "main/headless.hpp"
#include "settings/credentials.hpp"

namespace tandrel::cli {

namespace {

using settings::ConfigError;

int run_sync(const ConfigChoice& choice, const headless::Tuning& tuning) {
  std::shared_ptr<settings::SecretStore> keyring = settings::desktop_keyring();
  auto config = ready_to_log_in(choice, keyring.get());
  if (!config) return fail(config.error());
  if (config->sync_dir.empty()) return fail({ConfigError::Kind::NoSyncDir, choice.path(), {}});
  return headless::run_sync(*config, choice.path(), std::move(keyring), tuning);
}

// Exit 1: no ship configured (no file at the default path, or an empty
// URL); exit 3: the file is faulty.
int run_ship_url(const ConfigChoice& choice) {
  auto config = choice.load(false);
  if (!config) {
    fail(config.error());
    return 3;
  }
  if (config->ship_url.empty()) return 1;
  fmt::print("{}\n", config->ship_url);
  return 0;
}

}  // namespace

Action add_sync(CLI::App& sub, const ConfigChoice& choice) {
  // Timings the tests shorten; not listed in --help.
  auto tuning = std::make_shared<headless::Tuning>();
  auto add_ms = [&sub](const std::string& name, std::chrono::milliseconds& field) {
    sub.add_option_function<long>(
           name, [&field](long ms) { field = std::chrono::milliseconds(ms); }, "")
        ->check(CLI::Range(1L, 3'600'000L))
        ->group("");
  };
  add_ms("--stall-ms", tuning->stall);
  add_ms("--silence-ms", tuning->silence);
  add_ms("--reconnect-ms", tuning->reconnect_first);
  add_ms("--reconnect-cap-ms", tuning->reconnect_cap);
  add_ms("--reack-ms", tuning->reack);
  add_ms("--answer-ms", tuning->answer);
  add_ms("--retry-cap-ms", tuning->retry_cap);
  add_ms("--check-ms", tuning->check);
  return {{}, [tuning, &choice] { return run_sync(choice, *tuning); }};
}

Action add_ship_url(CLI::App&, const ConfigChoice& choice) {
  return {{}, [&choice] { return run_ship_url(choice); }};
}

}  // namespace tandrel::cli
