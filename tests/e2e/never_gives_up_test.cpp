// `tandrel sync` never stops syncing on its own: every way a request can
// fail (401, 403, 404, 5xx, no answer, a refused poke), in every phase
// (connecting, catching up after a lost stream, pushing a local change,
// acknowledging the stream), leads to a known next step, and once the fault
// is gone both sides agree again and later changes on each side still go
// through. Only the first connect reports a failure and exits: nothing was
// synced yet, and whoever started it is there to read why.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "e2e/headless_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;

using testing::attached;
using testing::quick_ship;

// The quick link timings, and a poke's answer and a push's retry shortened alike.
std::vector<std::string> quick() {
  auto args = testing::quick_timings();
  args.insert(args.end(), {"--answer-ms", "1000", "--retry-cap-ms", "1000"});
  return args;
}
const std::vector<std::string> kQuick = quick();

enum class Phase { Connecting, CatchingUp, Push, Ack };

struct Failure {
  const char* name;
  Phase phase;
  std::function<void(devship::Ship&)> on;
  std::function<void(devship::Ship&)> off;
  const char* next;  // what the program logs on meeting it
};

class NeverGivesUp : public testing::Headless, public ::testing::WithParamInterface<Failure> {
 protected:
  NeverGivesUp() : Headless(tandrel::testing::sample_seed(), quick_ship()) {}

  // One more change on each side must arrive: the program is still syncing.
  void still_syncing(Program& program, const std::string& tag) {
    const std::string theirs = fmt::format("theirs after {}\n", tag);
    const std::string mine = fmt::format("mine after {}\n", tag);
    ASSERT_TRUE(update("Welcome", theirs));
    write_file(work("Afterwards.md"), mine);
    EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == theirs; }, 20s))
        << program.seen();
    EXPECT_TRUE(eventually([&] { return ship_has("Afterwards", mine); }, 20s)) << program.seen();
    EXPECT_FALSE(program.wait_exit(0ms)) << "the program ended";
  }
};

TEST_P(NeverGivesUp, TheNextStepIsKnownAndSyncGoesOnOnceTheFaultIsGone) {
  const Failure& f = GetParam();
  if (f.phase == Phase::Connecting) {
    f.on(*ship_);
    Program program(testing::kTandrel,
                    {"sync", "--config", config().string(), "--stall-ms", "1500"},
                    {{"TANDREL_LOG", "tandrel=info"}});
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status) << program.rest(100ms);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(program.rest(1s).find(f.next), std::string::npos);
    return;
  }

  auto program = start(kQuick);
  ASSERT_TRUE(attached(*program)) << program->seen();
  const std::string mine = fmt::format("written during {}\n", f.name);
  const std::string theirs = fmt::format("changed on the ship during {}\n", f.name);
  f.on(*ship_);
  switch (f.phase) {
    case Phase::CatchingUp:
      ship_->drop_streams();
      break;
    case Phase::Push:
      write_file(work("During.md"), mine);
      break;
    case Phase::Ack:
      // The stream is acknowledged again after a quiet 400 ms.
      ASSERT_TRUE(update("Welcome", theirs));
      break;
    case Phase::Connecting:
      break;
  }
  ASSERT_TRUE(program->wait_for(f.next, 20s)) << program->seen();
  std::this_thread::sleep_for(500ms);  // a few more tries against the fault
  f.off(*ship_);

  if (f.phase == Phase::Push) {
    EXPECT_TRUE(eventually([&] { return ship_has("During", mine); }, 20s)) << program->seen();
  }
  if (f.phase == Phase::Ack) {
    EXPECT_TRUE(eventually([&] { return read_file(work("Welcome.md")) == theirs; }, 20s));
  }
  still_syncing(*program, f.name);
  stop(*program);
}

void no_fault(devship::Ship&) {}
void puts_answer(devship::Ship& s, int status) { s.fail_puts(status); }
void scries_answer(devship::Ship& s, int status) { s.fail_scries(status); }

const Failure kFailures[] = {
    {"connect_401", Phase::Connecting, [](auto& s) { scries_answer(s, 401); }, no_fault,
     "HTTP 401"},
    {"connect_503", Phase::Connecting, [](auto& s) { scries_answer(s, 503); }, no_fault,
     "HTTP 503"},
    {"catchup_403", Phase::CatchingUp, [](auto& s) { scries_answer(s, 403); },
     [](auto& s) { scries_answer(s, 0); }, "Reconnect failed"},
    {"catchup_503", Phase::CatchingUp, [](auto& s) { scries_answer(s, 503); },
     [](auto& s) { scries_answer(s, 0); }, "Reconnect failed"},
    {"push_401", Phase::Push, [](auto& s) { puts_answer(s, 401); },
     [](auto& s) { puts_answer(s, 0); }, "The ship ended our session; logging in again"},
    {"push_403", Phase::Push, [](auto& s) { puts_answer(s, 403); },
     [](auto& s) { puts_answer(s, 0); }, "The ship ended our session; logging in again"},
    {"push_404", Phase::Push, [](auto& s) { puts_answer(s, 404); },
     [](auto& s) { puts_answer(s, 0); }, "Retrying in 1 s: the ship answered 404 Not Found"},
    {"push_502", Phase::Push, [](auto& s) { puts_answer(s, 502); },
     [](auto& s) { puts_answer(s, 0); }, "Retrying in 1 s: the ship answered 502 Bad Gateway"},
    {"push_unanswered", Phase::Push, [](auto& s) { s.lose_next_poke_answer(); }, no_fault,
     "the ship did not answer"},
    {"push_refused_thrice", Phase::Push, [](auto& s) { s.nack_pokes(3, "busy"); }, no_fault,
     "Retrying in 1 s: the ship refused it: busy"},
    {"ack_401", Phase::Ack, [](auto& s) { puts_answer(s, 401); },
     [](auto& s) { puts_answer(s, 0); }, "The ship ended our session; logging in again"},
    {"ack_502", Phase::Ack, [](auto& s) { puts_answer(s, 502); },
     [](auto& s) { puts_answer(s, 0); }, "Failed to ack event"},
};

INSTANTIATE_TEST_SUITE_P(Table, NeverGivesUp, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A session the ship ends (a login lapsed) while changes wait on both sides:
// with the product's own timings both sides agree again within seconds, not
// after the stream's 45 s of silence.
TEST_F(NeverGivesUp, AnEndedSessionIsReplacedAtOnce) {
  auto program = start();
  ASSERT_TRUE(attached(*program)) << program->seen();
  const auto expired = std::chrono::steady_clock::now();
  ship_->expire_sessions();
  ASSERT_TRUE(update("Welcome", "theirs, while the session ended\n"));
  write_file(work("While expired.md"), "mine, while the session ended\n");
  EXPECT_TRUE(eventually(
      [&] {
        return read_file(work("Welcome.md")) == "theirs, while the session ended\n" &&
               ship_has("While expired", "mine, while the session ended\n");
      },
      20s))
      << program->seen() << program->rest(100ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - expired);
  std::printf("[ figures  ] session ended: both sides agree %lld ms later\n",
              static_cast<long long>(took.count()));
  still_syncing(*program, "the session ended");
  stop(*program);
}

// The periodic comparison (here every second) catches up without a word to
// the user and without disturbing what goes on.
TEST_F(NeverGivesUp, ThePeriodicCatchUpIsQuiet) {
  std::vector<std::string> args = kQuick;
  args.insert(args.end(), {"--check-ms", "1000"});
  auto program = start(args);
  ASSERT_TRUE(attached(*program)) << program->seen();
  ASSERT_TRUE(program->wait_for("Caught up with the ship", 20s)) << program->seen();
  ASSERT_TRUE(program->wait_for("Caught up with the ship", 20s)) << program->seen();
  still_syncing(*program, "two comparisons");
  EXPECT_EQ(program->seen().find("Connection lost"), std::string::npos) << program->seen();
  stop(*program);
}

// A new access code on the ship: the one failure that ends the program,
// with a line that says so.
TEST_F(NeverGivesUp, ARefusedAccessCodeEndsTheProgramAndSaysWhy) {
  auto program = start(kQuick);
  ASSERT_TRUE(attached(*program)) << program->seen();
  ship_->change_code("dozzod-dozzod-dozzod-dozzod");
  const auto status = program->wait_exit(20s);
  ASSERT_TRUE(status) << program->seen() << program->rest(100ms);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(program->rest(1s).find("The ship refused the access code"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
