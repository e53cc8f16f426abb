// `tandrel sync`: the engine without the desktop. Connects as the desktop's
// start-up would, writes the log and every activity line (target
// tandrel::activity) to standard output, and keeps both sides in sync until
// SIGINT or SIGTERM, then disconnects.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "settings/config.hpp"
#include "settings/secret_store.hpp"

namespace tandrel::headless {

// Timings a test may shorten (hidden options of `tandrel sync`); zero keeps
// the product's value.
struct Tuning {
  std::chrono::milliseconds stall{0};            // a request without a byte
  std::chrono::milliseconds silence{0};          // a stream without a byte
  std::chrono::milliseconds reconnect_first{0};  // the first pause before reconnecting
  std::chrono::milliseconds reconnect_cap{0};    // the longest pause
  std::chrono::milliseconds reack{0};            // re-acknowledging a quiet stream
  std::chrono::milliseconds answer{0};           // waiting for a poke's answer
  std::chrono::milliseconds retry_cap{0};        // the longest pause before a push is retried
  std::chrono::milliseconds check{0};            // between full comparisons
};

// Returns the process's exit code: 0 after a signal, 1 when connecting fails
// (one line on standard error). `config_file` is where a changed selection
// is stored (its code into `keyring` when there is one).
int run_sync(const settings::AppConfig& config, const std::filesystem::path& config_file,
             std::shared_ptr<settings::SecretStore> keyring, const Tuning& tuning = {});

}  // namespace tandrel::headless
