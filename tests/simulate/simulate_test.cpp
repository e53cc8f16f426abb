// The deterministic simulation: a fixed budget of seeds on three devices,
// every trace of the regression table, and the replay being exact.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/build_paths.hpp"
#include "world/world.hpp"

namespace tandrel::sim {
namespace {

std::string failure_report(std::uint64_t seed, const Options& options, const Outcome& outcome) {
  std::string out = fmt::format("seed {} fails: {}\n", seed, outcome.failure.value_or(""));
  for (const auto& line : outcome.trace) out += "  " + line + "\n";
  const auto shrunk = shrink(generate(seed, options), options, seed);
  out += write_trace({.name = fmt::format("seed-{}", seed),
                      .devices = options.devices,
                      .seed = seed,
                      .steps = shrunk});
  return out;
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::stoull(v) : fallback;
}

// TANDREL_SIM_SEEDS=N runs N seeds (from TANDREL_SIM_FROM) instead of the
// budget: the local soak.
TEST(Simulation, SeedsOnThreeDevices) {
  Options options;
  options.devices = 3;
  options.steps = static_cast<int>(env_or("TANDREL_SIM_STEPS", 120));
  const std::uint64_t from = env_or("TANDREL_SIM_FROM", 1);
  const std::uint64_t count = env_or("TANDREL_SIM_SEEDS", 200);
  for (std::uint64_t seed = from; seed < from + count; ++seed) {
    const auto outcome = run(generate(seed, options), options, seed);
    if (outcome.failure) {
      ADD_FAILURE() << failure_report(seed, options, outcome);
      return;
    }
  }
}

TEST(Simulation, ASeedReplaysExactly) {
  Options options;
  options.steps = 150;
  const auto steps = generate(7, options);
  EXPECT_EQ(steps, generate(7, options));
  const auto first = run(steps, options, 7);
  const auto second = run(steps, options, 7);
  EXPECT_EQ(first.trace, second.trace);
  EXPECT_EQ(first.failure, second.failure);
  EXPECT_GT(first.trace.size(), steps.size() / 2);
}

TEST(Simulation, StepsReadBackAsWritten) {
  Trace trace{.name = "t", .devices = 2, .seed = 5, .steps = generate(3, {})};
  const auto back = read_traces("# a comment\n" + write_trace(trace));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "t");
  EXPECT_EQ(back[0].devices, 2);
  EXPECT_EQ(back[0].seed, 5u);
  EXPECT_EQ(back[0].steps, trace.steps);
}

// Every trace once shrunk from a failure, run in every build.
TEST(Simulation, RegressionTable) {
  std::ifstream in(testing::source_dir() + "/tests/simulate/regressions.txt");
  ASSERT_TRUE(in) << "no table of traces";
  std::stringstream text;
  text << in.rdbuf();
  const auto traces = read_traces(text.str());
  for (const auto& trace : traces) {
    Options options;
    options.devices = trace.devices;
    const auto outcome = run(trace.steps, options, trace.seed);
    if (outcome.failure) {
      std::string steps;
      for (const auto& line : outcome.trace) steps += "  " + line + "\n";
      ADD_FAILURE() << trace.name << ": " << *outcome.failure << "\n" << steps;
    }
  }
}

}  // namespace
}  // namespace tandrel::sim
