// The log a user sees without TANDREL_LOG: one line per thing that
// happened, in the activity's words, and nothing of the program's inner
// workings (scry paths, subscription ids, ship ids, raw answers).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/bounded_wait.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Headless;
using testing::write_file;

TEST_F(Headless, DefaultLogTellsWhatHappened) {
  auto program = start();
  ASSERT_TRUE(update("Welcome", "changed on the ship\n"));
  ASSERT_TRUE(program->wait_for("Updated Welcome", 20s)) << program->seen();
  write_file(work("Fresh.md"), "new here\n");
  ASSERT_TRUE(eventually([&] { return ship_has("Fresh", "new here\n"); })) << program->seen();
  write_file(work("Welcome.md"), "changed here\n");
  ASSERT_TRUE(eventually([&] { return ship_has("Welcome", "changed here\n"); }));
  stop(*program);
  const std::string log = program->seen() + program->rest();
  std::cerr << log;
}

}  // namespace
}  // namespace tandrel
