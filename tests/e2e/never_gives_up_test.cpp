// `tandrel sync` never stops syncing on its own: every way a request can
// fail (401, 403, 404, 5xx, no answer, a refused poke), in every phase
// (starting, catching up after a lost stream, pushing a local change,
// acknowledging the stream), leads to a known next step, and once the fault
// is gone both sides agree again and later changes on each side still go
// through. A 401 or 403 is an ended session at any moment, at start too: the
// program logs in again. Only a first connect that fails otherwise reports
// it and exits: nothing was synced yet, and whoever started it is there to
// read why.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"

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

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Connecting: the first connect fails and the program exits. Starting: it
// rides through the fault at start and syncs once the fault is gone.
enum class Phase { Connecting, Starting, CatchingUp, Push, Ack };

struct Failure {
  const char* name;
  Phase phase;
  std::function<void(devship::Ship&)> on;
  std::function<void(devship::Ship&)> off;
  const char* next;  // what the program logs on meeting it
};

// The sample notebooks on a ship with quick timings and its switches on.
class Syncing : public testing::Headless {
 protected:
  Syncing() : Headless(tandrel::testing::sample_seed(), quick_ship()) {}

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

class NeverGivesUp : public Syncing, public ::testing::WithParamInterface<Failure> {};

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
  if (f.phase == Phase::Starting) {
    f.on(*ship_);
    std::vector<std::string> args{"sync", "--config", config().string()};
    args.insert(args.end(), kQuick.begin(), kQuick.end());
    Program program(testing::kTandrel, args, {{"TANDREL_LOG", "tandrel=info"}});
    ASSERT_TRUE(program.wait_for(f.next, 20s)) << program.seen();
    std::this_thread::sleep_for(1500ms);  // tries against the fault
    // Backing off between the logins, as between reconnects: not a busy loop.
    EXPECT_LE(count(program.seen(), f.next), 15u) << program.seen();
    f.off(*ship_);
    ASSERT_TRUE(program.wait_for("Sync started", 20s)) << program.seen();
    ASSERT_TRUE(attached(program)) << program.seen();
    still_syncing(program, f.name);
    stop(program);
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
    case Phase::Starting:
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
    {"start_401", Phase::Starting, [](auto& s) { scries_answer(s, 401); },
     [](auto& s) { scries_answer(s, 0); }, "The ship ended our session; logging in again"},
    {"start_403", Phase::Starting, [](auto& s) { puts_answer(s, 403); },
     [](auto& s) { puts_answer(s, 0); }, "The ship ended our session; logging in again"},
    {"connect_503", Phase::Connecting, [](auto& s) { scries_answer(s, 503); }, no_fault,
     "it answered 503 Service Unavailable"},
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

// The ship ends our session at one moment or another: at start (right after
// the login, at the subscription, during the first catch-up, as the stream
// opens), live (at a push's poke, at an acknowledgement), and around a lost
// stream and a push waiting for its answer, in every order. The program logs
// in again at once and carries on: both sides agree again with the changes
// made meanwhile, no push waits out its answer's timeout, and one more change
// on each side still goes through. It runs with the product's timings (the
// quiet stream acknowledged sooner) and prints the time from the expiry until
// both sides agree; TANDREL_SESSION_TRIES=N runs each case N times and prints
// the median and the longest.
struct SessionEnd {
  const char* name;
  // At start: the request kind the ship ends the session at, before the
  // program starts. Live: none, and `live` ends it.
  std::optional<devship::RequestKind> at_start;
  std::size_t skip = 0;
  std::function<void(class SessionEnds&)> live;
};

class SessionEnds : public Syncing, public ::testing::WithParamInterface<SessionEnd> {
 public:
  // A change on each side, for both sides to agree on.
  void change_both(const std::string& tag) {
    theirs_ = fmt::format("theirs, {}\n", tag);
    mine_ = fmt::format("mine, {}\n", tag);
    write_file(work("Meanwhile.md"), mine_);
    ASSERT_TRUE(update("Welcome", theirs_));
  }
  // A create whose answer the ship loses: the push waits for it.
  void push_waiting() {
    ship_->lose_next_poke_answer();
    write_file(work("Waiting.md"), "waiting for its answer\n");
    ASSERT_TRUE(eventually([&] { return ship_has("Waiting", "waiting for its answer\n"); }, 20s));
  }
  devship::Ship& ship() { return *ship_; }

  // The ship's notes and the note files hold the same texts, the changes
  // made meanwhile among them.
  bool agree() {
    if (!mine_.empty() && !ship_has("Meanwhile", mine_)) return false;
    if (!theirs_.empty() && read_file(work("Welcome.md")) != theirs_) return false;
    std::set<std::string> ship_texts;
    for (const auto& n : ship_->notes_json("~zod/work")) ship_texts.insert(n["bodyMd"]);
    std::error_code ec;
    return std::filesystem::is_directory(notes() / "Work", ec) && local_texts() == ship_texts;
  }

  // One try on a fresh ship and sync directory: the time from the expiry
  // until both sides agree.
  std::optional<std::chrono::milliseconds> once(const SessionEnd& c) {
    if (tries_++ > 0) fresh();
    if (c.at_start) ship_->expire_sessions_at(*c.at_start, c.skip);
    Program program(testing::kTandrel, {"sync", "--config", config().string(), "--reack-ms", "400"},
                    {{"TANDREL_LOG", "tandrel=info"}});
    EXPECT_TRUE(attached(program)) << program.seen() << program.rest(100ms);
    if (c.live) c.live(*this);
    std::optional<std::chrono::steady_clock::time_point> agreed;
    const bool both = eventually(
        [&] {
          if (!ship_->sessions_expired_at() || !agree()) return false;
          agreed = std::chrono::steady_clock::now();
          return true;
        },
        30s);
    EXPECT_TRUE(both) << program.seen() << program.rest(100ms);
    EXPECT_EQ(program.seen().find("No answer to poke"), std::string::npos) << program.seen();
    still_syncing(program, c.name);
    stop(program);
    if (!both || !agreed) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*agreed -
                                                                 *ship_->sessions_expired_at());
  }

 private:
  // A new ship and an empty sync directory.
  void fresh() {
    ship_.reset();
    std::filesystem::remove_all(notes());
    restart_ship(quick_ship());
    mine_.clear();
    theirs_.clear();
  }

  std::string mine_, theirs_;
  int tries_ = 0;
};

TEST_P(SessionEnds, ALoginFollowsAtOnceAndBothSidesAgreeSoon) {
  const SessionEnd& c = GetParam();
  int tries = 1;
  if (const char* n = std::getenv("TANDREL_SESSION_TRIES")) tries = std::max(1, std::atoi(n));
  std::vector<long long> took;
  for (int i = 0; i < tries && !HasFailure(); ++i) {
    if (auto ms = once(c)) took.push_back(ms->count());
  }
  if (took.empty()) return;
  std::ranges::sort(took);
  std::printf(
      "[ figures  ] session ended %s: both sides agree %lld ms later (median of %zu), "
      "at most %lld ms\n",
      c.name, took[took.size() / 2], took.size(), took.back());
}

using devship::RequestKind;
const SessionEnd kSessionEnds[] = {
    {"after_login", RequestKind::Name},
    {"at_subscribe", RequestKind::Subscribe},
    {"during_first_catch_up", RequestKind::Scry, 1},
    {"as_the_stream_opens", RequestKind::Stream},
    {"at_a_push",
     {},
     0,
     [](SessionEnds& t) {
       t.ship().expire_sessions_at(RequestKind::Poke);
       t.change_both("a push met the end");
     }},
    {"at_an_ack",
     {},
     0,
     [](SessionEnds& t) {
       t.ship().expire_sessions_at(RequestKind::Ack);  // the quiet stream's next ack
       ASSERT_TRUE(eventually([&] { return t.ship().sessions_expired_at().has_value(); }, 20s));
       t.change_both("an ack met the end");
     }},
    {"expire_then_save",
     {},
     0,
     [](SessionEnds& t) {
       t.ship().expire_sessions();
       t.change_both("saved after the end");
     }},
    {"drop_expire_save",
     {},
     0,
     [](SessionEnds& t) {
       t.ship().drop_streams();
       t.ship().expire_sessions();
       t.change_both("dropped, ended, saved");
     }},
    {"expire_drop_save",
     {},
     0,
     [](SessionEnds& t) {
       t.ship().expire_sessions();
       t.ship().drop_streams();
       t.change_both("ended, dropped, saved");
     }},
    {"drop_save_expire",
     {},
     0,
     [](SessionEnds& t) {
       t.ship().drop_streams();
       t.change_both("dropped, saved, ended");
       t.ship().expire_sessions();
     }},
    {"waiting_push_drop_expire",
     {},
     0,
     [](SessionEnds& t) {
       t.push_waiting();
       t.ship().drop_streams();
       t.ship().expire_sessions();
       t.change_both("a push waited, dropped, ended");
     }},
    {"waiting_push_expire_drop",
     {},
     0,
     [](SessionEnds& t) {
       t.push_waiting();
       t.ship().expire_sessions();
       t.ship().drop_streams();
       t.change_both("a push waited, ended, dropped");
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionEnds, ::testing::ValuesIn(kSessionEnds),
                         [](const auto& info) { return std::string(info.param.name); });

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
