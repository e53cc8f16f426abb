// The deterministic simulation: a fixed budget of seeds on three devices,
// every trace of the regression table, the open faults' traces, and the
// replay being exact.
//
// TANDREL_SIM_SEEDS=N (from TANDREL_SIM_FROM, TANDREL_SIM_STEPS steps each)
// runs N seeds instead of the budget: the local soak. TANDREL_SIM_STRICT=1
// fails the budget on the open faults' kinds too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/build_paths.hpp"
#include "world/world.hpp"

namespace tandrel::sim {
namespace {

// The kinds of failure open_faults.txt shows and nothing mends yet: the
// budget reports them, and fails on any other.
constexpr std::array<std::string_view, 2> kOpenKinds = {"the world never came to rest",
                                                        "duplicate notes at rest"};

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::stoull(v) : fallback;
}

std::vector<Trace> table(const std::string& file) {
  std::ifstream in(testing::source_dir() + "/tests/simulate/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return read_traces(text.str());
}

std::string steps_of(const Outcome& outcome) {
  std::string out;
  for (const auto& line : outcome.trace) out += "  " + line + "\n";
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kBudget = 40;
#else
constexpr std::uint64_t kBudget = 300;
#endif

TEST(Simulation, SeedsOnThreeDevices) {
  Options options;
  options.devices = 3;
  options.steps = static_cast<int>(env_or("TANDREL_SIM_STEPS", 100));
  const std::uint64_t from = env_or("TANDREL_SIM_FROM", 1);
  const std::uint64_t count = env_or("TANDREL_SIM_SEEDS", kBudget);
  const bool strict = env_or("TANDREL_SIM_STRICT", 0) != 0;
  std::size_t open = 0;
  for (std::uint64_t seed = from; seed < from + count; ++seed) {
    const auto steps = generate(seed, options);
    const auto outcome = run(steps, options, seed);
    if (!outcome.failure) continue;
    const bool known = std::ranges::any_of(
        kOpenKinds, [&](std::string_view kind) { return outcome.failure->starts_with(kind); });
    if (known && !strict) {
      ++open;
      continue;
    }
    const auto shrunk = shrink(steps, options, seed);
    ADD_FAILURE() << fmt::format("seed {} fails: {}\n", seed, *outcome.failure)
                  << steps_of(run(shrunk, options, seed))
                  << write_trace({.name = fmt::format("seed-{}", seed),
                                  .devices = options.devices,
                                  .seed = seed,
                                  .steps = shrunk});
    return;
  }
  std::cout << fmt::format("{} of {} seeds met an open fault (open_faults.txt)\n", open, count);
}

// Every trace once shrunk from a failure.
TEST(Simulation, RegressionTable) {
  const auto traces = table("regressions.txt");
  EXPECT_FALSE(traces.empty());
  for (const auto& trace : traces) {
    Options options;
    options.devices = trace.devices;
    const auto outcome = run(trace.steps, options, trace.seed);
    EXPECT_FALSE(outcome.failure) << trace.name << ": " << outcome.failure.value_or("") << "\n"
                                  << steps_of(outcome);
  }
}

// The faults found and not mended still show; one that no longer does
// belongs in the regression table.
TEST(Simulation, OpenFaultsStillShow) {
  const auto traces = table("open_faults.txt");
  for (const auto& trace : traces) {
    Options options;
    options.devices = trace.devices;
    const auto outcome = run(trace.steps, options, trace.seed);
    EXPECT_TRUE(outcome.failure) << trace.name << " passes now: move it to regressions.txt\n"
                                 << steps_of(outcome);
  }
}

TEST(Simulation, ASeedReplaysExactly) {
  Options options;
  options.steps = 150;
  const auto steps = generate(7, options);
  EXPECT_EQ(steps, generate(7, options));
  EXPECT_NE(steps, generate(8, options));
  const auto first = run(steps, options, 7);
  const auto second = run(steps, options, 7);
  EXPECT_EQ(first.trace, second.trace);
  EXPECT_EQ(first.failure, second.failure);
  EXPECT_EQ(first.steps, steps.size());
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

// A failing seed shrinks to fewer steps that still fail the same way (the
// first failing seed on two devices; while open faults remain there is one).
TEST(Simulation, AFailureShrinksToWhatStillFails) {
  Options options;
  options.devices = 2;
  // Seeds until one fails; the shrunk steps must be fewer and fail alike.
  for (std::uint64_t seed = 1; seed < 200; ++seed) {
    options.steps = 100;
    const auto steps = generate(seed, options);
    const auto outcome = run(steps, options, seed);
    if (!outcome.failure) continue;
    const auto shrunk = shrink(steps, options, seed);
    EXPECT_LT(shrunk.size(), steps.size());
    const auto again = run(shrunk, options, seed);
    ASSERT_TRUE(again.failure);
    EXPECT_EQ(again.failure->substr(0, 20), outcome.failure->substr(0, 20));
    return;
  }
  GTEST_SKIP() << "no seed of 1-199 fails on two devices: nothing to shrink";
}

}  // namespace
}  // namespace tandrel::sim
