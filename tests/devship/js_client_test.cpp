// The simulated ship against the official Urbit JS client (@urbit/http-api),
// installed by scripts/install-deps. Skipped where node or the package is
// missing.
#include <filesystem>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "wire.hpp"

namespace devship::testing {
namespace {

const std::string kJsDir = tandrel::testing::source_dir() + "/tools/devship/js";

// The status stays -1 unless node's shell command exits normally.
struct NodeRun {
  int status = -1;
  std::string output;
};

NodeRun run_check(const Ship& ship, const std::string& mode) {
  // The check gives up by itself after 20 s; `timeout` bounds a node that hangs.
  std::string cmd = "cd '" + kJsDir + "' && timeout 60 node check.mjs '" + ship.url() + "' '" +
                    kCode + "' " + mode;
  auto run = tandrel::testing::run_shell(cmd);
  return {run.exit_code, std::move(run.out)};
}

// A skip raised in SetUp keeps the test body from running, so no ship is started without node and
// the package.
class JsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(kJsDir + "/node_modules/@urbit/http-api/package.json"))
      GTEST_SKIP() << "@urbit/http-api is not installed (scripts/install-deps)";
  }
};

TEST_F(JsClientTest, SubscribesPokesAndAcksThroughTheOfficialClient) {
  Ship ship(fast_options());
  NodeRun r = run_check(ship, "main");
  ASSERT_EQ(r.status, 0) << r.output;
  for (auto step : {"ok login", "ok scry", "ok subscribe", "ok poke", "ok nack", "ok acks", "done"})
    EXPECT_NE(r.output.find(step), std::string::npos) << step << "\n" << r.output;
  // 55 events (0..54); the client acked after 20 and 41 by itself.
  auto uid_at = r.output.find("uid ");
  ASSERT_NE(uid_at, std::string::npos);
  // The uid is chosen on the client's side, so it is read from the output: the text after the four
  // characters "uid " up to the end of that line.
  std::string uid = r.output.substr(uid_at + 4, r.output.find('\n', uid_at) - uid_at - 4);
  // The last ack, 41, clears events 0 to 41 and leaves 42 to 54, which is 13.
  EXPECT_EQ(ship.queued_events(uid), std::optional<std::size_t>(13)) << uid;
}

TEST_F(JsClientTest, AuthenticateOpensItsChannelWithAHoodHi) {
  Ship ship(fast_options());
  NodeRun r = run_check(ship, "authenticate");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok authenticate"), std::string::npos) << r.output;
  EXPECT_EQ(ship.pokes_handled(), 0u) << "hood's hi is not a notes poke";
}

TEST_F(JsClientTest, ClogReachesTheClientAsAQuit) {
  Options o = fast_options();
  // Such a low threshold with no grace time makes the ship clog after a few unacked events, so the
  // quit comes quickly.
  o.timing.clog_threshold = 2;
  o.timing.clog_timeout = 0ms;
  Ship ship(o);
  NodeRun r = run_check(ship, "quit");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("ok quit"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace devship::testing
