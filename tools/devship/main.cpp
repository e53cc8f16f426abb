// devship: the simulated ship as a program. Prints its URL once it listens and
// stops cleanly on SIGINT or SIGTERM.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "devship/ship.hpp"

int main(int argc, char** argv) {
  CLI::App app{"A simulated Urbit ship running a notes agent"};
  devship::Options opt;
  std::string era = "e25";
  long heartbeat_ms = 20000, reap_s = 12 * 3600;
  app.add_option("--port", opt.port, "Port to listen on (0: any free port)");
  app.add_option("--bind", opt.bind, "Address to listen on");
  app.add_option("--ship", opt.ship, "Ship name, with ~");
  app.add_option("--code", opt.code, "Access code");
  auto* seed = app.add_option("--seed", opt.seed_file, "JSON fixture with notebooks")
                   ->check(CLI::ExistingFile);
  app.add_option("--generate", opt.generate, "Generate this many notes (benchmarks)")
      ->excludes(seed);
  app.add_flag("--large-ids", opt.large_ids, "Start ids above 2^53");
  app.add_option("--era", era, "Web interface generation")->check(CLI::IsMember({"e23", "e25"}));
  app.add_option("--heartbeat-ms", heartbeat_ms, "Event stream heartbeat period");
  app.add_option("--reap-seconds", reap_s, "Channel lifetime without a stream");
  CLI11_PARSE(app, argc, argv);
  opt.era = era == "e23" ? devship::Era::E23 : devship::Era::E25;
  opt.timing.heartbeat = std::chrono::milliseconds(heartbeat_ms);
  opt.timing.reap = std::chrono::seconds(reap_s);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    devship::Ship ship(opt);
    fmt::print("{}\n", ship.url());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "devship: {}\n", e.what());
    return 1;
  }
  return 0;
}
