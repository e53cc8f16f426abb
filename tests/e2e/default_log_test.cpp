// The log a user sees without TANDREL_LOG: one line per thing that
// happened, in the activity's words, and none of the program's inner
// workings (scry paths, subscription ids, ship ids, the same event twice).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Headless;
using testing::write_file;

std::size_t lines_with(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(Headless, DefaultLogTellsEachThingOnceInTheActivitysWords) {
  auto started = testing::Program::with_env(
      testing::kTandrel, {"sync", "--config", config().string()}, {{"TANDREL_LOG", std::nullopt}});
  testing::Program& program = *started;
  ASSERT_TRUE(program.wait_for("Connected to ~zod/work", 30s)) << program.seen();
  ASSERT_TRUE(update("Welcome", "changed on the ship\n"));
  ASSERT_TRUE(program.wait_for("Updated Welcome", 20s)) << program.seen();
  write_file(work("Fresh.md"), "new here\n");
  ASSERT_TRUE(eventually([&] { return ship_has("Fresh", "new here\n"); })) << program.seen();
  write_file(work("Welcome.md"), "changed here\n");
  ASSERT_TRUE(eventually([&] { return ship_has("Welcome", "changed here\n"); }));
  stop(program);
  const std::string log = program.seen() + program.rest();

  for (const char* inner :
       {"Scrying", "Got 7 notes", "sub_id", "real ID", "Pushed update for note",
        "Created note on ship", "File not tracked", "Loading sync state", "State has",
        "Received snapshot", "FS watcher", "Sync loop", "SSE stream", "Comparing", " debug "}) {
    EXPECT_EQ(lines_with(log, inner), 0u) << inner << " in:\n" << log;
  }
  // Each thing that happened is one line, the activity's.
  for (const char* happened : {"Sync started", "Connected to ~zod/work", "\u2193 Updated Welcome",
                               "\u2191 Updated Fresh.md", "\u2191 Updated Welcome.md"}) {
    EXPECT_EQ(lines_with(log, happened), 1u) << happened << " in:\n" << log;
  }
  EXPECT_EQ(lines_with(log, "Authenticated as ~zod"), 1u) << log;
  EXPECT_EQ(lines_with(log, "Disconnected"), 1u) << log;
}

}  // namespace
}  // namespace tandrel
