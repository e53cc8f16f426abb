// devship: the simulated ship as a program. Prints its URL once it listens and
// stops cleanly on SIGINT or SIGTERM.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "devship/ship.hpp"

namespace {

// The access code from --code-file or DEVSHIP_CODE, where other local users
// cannot read it in the process list; --code wins over the environment.
std::optional<std::string> access_code(const std::string& file, bool given) {
  // Only the first line counts, and trailing whitespace goes, including the carriage return of a
  // Windows line ending. The file is looked at before the environment, and an empty one gives an
  // empty code, which main() rejects.
  if (!file.empty()) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
  }
  // A variable that is set but empty counts as unset. `given` says whether --code was on the
  // command line.
  if (const char* env = std::getenv("DEVSHIP_CODE"); env && *env && !given) return env;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A simulated Urbit ship running a notes agent"};
  devship::Options opt;
  std::string era = "e25";
  // Plain numbers for the parser, turned into durations after parsing. The defaults are 20
  // seconds, 12 hours (43200 s) and 30 seconds.
  long heartbeat_ms = 20000, reap_s = 12 * 3600, clog_ms = 30000;
  app.add_option("--port", opt.port, "Port to listen on (0: any free port)");
  app.add_option("--bind", opt.bind, "Address to listen on");
  app.add_option("--ship", opt.ship, "Ship name, with ~");
  auto* code = app.add_option("--code", opt.code, "Access code (visible to local users in ps)");
  std::string code_file;
  // Giving this together with --code is a parse error, so the two never compete.
  app.add_option("--code-file", code_file, "Read the access code from this file")
      ->check(CLI::ExistingFile)
      ->excludes(code);
  auto* seed = app.add_option("--seed", opt.seed_file, "JSON fixture with notebooks")
                   ->check(CLI::ExistingFile);
  app.add_option("--generate", opt.generate, "Generate this many notes (benchmarks)")
      ->excludes(seed);
  app.add_flag("--large-ids", opt.large_ids, "Start ids above 2^53");
  app.add_option("--era", era, "Web interface generation")->check(CLI::IsMember({"e23", "e25"}));
  app.add_option("--heartbeat-ms", heartbeat_ms, "Event stream heartbeat period");
  app.add_option("--reap-seconds", reap_s, "Channel lifetime without a stream");
  app.add_option("--clog-timeout-ms", clog_ms,
                 "Time since the last ack after which a burst of unacked facts kicks a "
                 "subscription");
  app.add_flag("--control", opt.control, "Accept POST /~/devship/{switch} from loopback");
  app.add_option("--state", opt.state_file, "Keep the agent's data in this file across restarts");
  app.add_option("--fact-mark", opt.fact_mark, "Add this \"mark\" to every fact");
  std::string pace = "0";
  app.add_option("--pace", pace,
                 "Agent cost: ACTION[,PERKB/kb], e.g. 40ms or 40ms,200us/kb (0: a perfect ship)");
  long remote_ms = 300;
  app.add_option("--remote-latency", remote_ms,
                 "Milliseconds before an action on a notebook hosted elsewhere comes back")
      ->check(CLI::Range(0L, 3'600'000L));
  // Returns from main() on --help or a bad option, so the code below sees only options that passed
  // their checks.
  CLI11_PARSE(app, argc, argv);
  auto parsed_pace = devship::parse_pace(pace);
  if (!parsed_pace) {
    fmt::print(stderr, "devship: {}\n", parsed_pace.error());
    return 1;
  }
  opt.pace = *parsed_pace;
  opt.remote_latency = std::chrono::milliseconds(remote_ms);
  // None leaves opt.code as it was, from --code or its default. The check after it catches an
  // empty code from either source.
  if (auto c = access_code(code_file, code->count() > 0)) opt.code = *c;
  if (opt.code.empty()) {
    fmt::print(stderr, "devship: the access code is empty\n");
    return 1;
  }
  // The parser lets only e23 and e25 through, so anything else here is e25.
  opt.era = era == "e23" ? devship::Era::E23 : devship::Era::E25;
  opt.timing.heartbeat = std::chrono::milliseconds(heartbeat_ms);
  opt.timing.reap = std::chrono::seconds(reap_s);
  opt.timing.clog_timeout = std::chrono::milliseconds(clog_ms);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask. If one had the signals unblocked, their default action would
  // end the process without running ~Ship.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    // Lives inside the try block, so leaving it after the signal runs the destructor, which joins
    // the threads. A failed start, such as a port in use, lands in the handler below and exits
    // with 1.
    devship::Ship ship(opt);
    fmt::print("{}\n", ship.url());
    // Output to a pipe is buffered, so without this a script waiting for the URL would see nothing
    // until exit.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "devship: {}\n", e.what());
    return 1;
  }
  return 0;
}
