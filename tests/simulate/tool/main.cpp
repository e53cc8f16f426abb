// The simulation from the command line: runs seeds, prints each failing
// seed's trace as readable steps, shrinks it, and prints the shrunk steps
// as a block for the table of traces (tests/simulate/regressions.txt).
//
//   simulate [--from N] [--count K] [--devices D] [--steps S] [--no-shrink]
//            [--quiet-faults] [--replay FILE] [--trace] [--log]
//
// --replay runs the traces of FILE instead of seeds; --trace prints every
// run's steps, failing or not; --log puts the engine's log on stderr.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "world/world.hpp"

namespace {

void print_trace(const tandrel::sim::Outcome& outcome) {
  for (const auto& line : outcome.trace) fmt::print("  {}\n", line);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tandrel::sim;
  std::uint64_t from = 1;
  std::uint64_t count = 100;
  bool shrink_failures = true;
  bool show_trace = false;
  std::string replay;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the current option and moves `i` on to it, so the loop's own step
    // lands on the next option. With `--from 5` at index 1 it returns argument 2 and the loop goes
    // on at 3. An option at the end without its value ends the program with status 2.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--from") {
      from = std::stoull(value());
    } else if (arg == "--count") {
      count = std::stoull(value());
    } else if (arg == "--devices") {
      options.devices = std::stoi(value());
    } else if (arg == "--steps") {
      options.steps = std::stoi(value());
    } else if (arg == "--no-shrink") {
      shrink_failures = false;
    } else if (arg == "--quiet-faults") {
      options.watcher_faults = options.poke_faults = options.crashes = options.streams = false;
    } else if (arg == "--replay") {
      replay = value();
    } else if (arg == "--trace") {
      show_trace = true;
    } else if (arg == "--log") {
      options.engine_log = true;
    } else {
      fmt::print(stderr,
                 "usage: simulate [--from N] [--count K] [--devices D] [--steps S] "
                 "[--no-shrink] [--quiet-faults] [--replay FILE] [--trace] [--log]\n");
      return 2;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::size_t steps_run = 0;
  std::size_t failures = 0;
  std::size_t runs = 0;
  // A replay takes the place of the seeds, so `--from`, `--count` and `--no-shrink` have no effect
  // on it.
  if (!replay.empty()) {
    std::ifstream in(replay);
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& trace : read_traces(text.str())) {
      // Each trace gets its own copy of the options, so its device count does not carry over to
      // the next one, while settings such as `--log` apply to all.
      Options o = options;
      o.devices = trace.devices;
      const auto outcome = run(trace.steps, o, trace.seed);
      ++runs;
      steps_run += outcome.steps;
      fmt::print("{}: {}\n", trace.name, outcome.failure.value_or("passed"));
      if (outcome.failure || show_trace) print_trace(outcome);
      if (outcome.failure) ++failures;
    }
  } else {
    // The upper end is excluded: from 1 with a count of 100 runs seeds 1 to 100.
    for (std::uint64_t seed = from; seed < from + count; ++seed) {
      const auto steps = generate(seed, options);
      // The same seed goes to `generate`, `run` and `shrink`, since a run depends on the seed as
      // well as on the steps.
      const auto outcome = run(steps, options, seed);
      ++runs;
      steps_run += outcome.steps;
      if (show_trace && !outcome.failure) {
        fmt::print("seed {}: passed\n", seed);
        print_trace(outcome);
      }
      if (!outcome.failure) continue;
      ++failures;
      fmt::print("seed {} ({} devices, {} steps) fails: {}\n", seed, options.devices, options.steps,
                 *outcome.failure);
      if (!shrink_failures) {
        print_trace(outcome);
        continue;
      }
      const auto shrunk = shrink(steps, options, seed);
      // The shrunk steps are run again to get their own trace and failure. This run is not added
      // to `runs` or `steps_run`, so the totals count each seed once.
      const auto again = run(shrunk, options, seed);
      fmt::print("shrunk to {} steps: {}\n", shrunk.size(), again.failure.value_or("(passes)"));
      print_trace(again);
      // The device count and the seed are written along with the steps because a replay takes both
      // from the trace.
      fmt::print("{}", write_trace({.name = fmt::format("seed-{}", seed),
                                    .devices = options.devices,
                                    .seed = seed,
                                    .steps = shrunk}));
    }
  }
  // The time includes shrinking and the reruns, although their steps are not counted, so failing
  // seeds lower the printed rate.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("{} runs, {} failed, {} steps in {:.2f} s ({:.0f} steps/s)\n", runs, failures,
             steps_run, seconds, seconds > 0 ? static_cast<double>(steps_run) / seconds : 0.0);
  // Status 1 means at least one run failed; 2 is kept for wrong arguments.
  return failures == 0 ? 0 : 1;
}
