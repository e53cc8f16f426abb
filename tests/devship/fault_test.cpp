// Fault switches, prompt shutdown, and the devship program itself.
#include "program.hpp"
#include "support/build_paths.hpp"
#include "wire.hpp"

namespace devship::testing {
namespace {

// Picks the first note that is not a roadmap, whatever its title is now, so it can be called again
// after an earlier rename. Returns null if there is no such note.
Json rename_welcome(const Ship& ship, const std::string& title) {
  for (const auto& n : ship.notes_json("~zod/work"))
    if (n["title"] != "Roadmap" && n["title"] != "roadmap")
      return {{"_flag", "~zod/work"},
              {"rename-note", {{"noteId", n["id"]}, {"notebookId", 1}, {"title", title}}}};
  return nullptr;
}

// Here the switches are called as methods on the ship, so the options need no control paths.
// Channel "f" starts with two events from the subscription.
class FaultTest : public ::testing::Test {
 protected:
  static Options options() {
    Options o = fast_options();
    o.timing.heartbeat = 100ms;
    return o;
  }
  void SetUp() override {
    ASSERT_EQ(owner.login()->status, 200);
    ASSERT_EQ(owner.put("/~/channel/f", Json::array({subscribe(1, "~zod/work")}))->status, 204);
  }
  Ship ship{options()};
  Client owner{ship};
};

TEST_F(FaultTest, DropStreamsCutsTheConnectionButKeepsTheChannel) {
  EventStream s(ship, "f", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  ship.drop_streams();
  ASSERT_TRUE(s.wait_end());
  EXPECT_NE(s.result(), CURLE_OK) << "a cut, not a clean end";
  // The client may see the cut before the ship has let go of the stream, so the count is polled.
  EXPECT_TRUE(eventually([&] { return ship.attached_streams() == 0; }));
  // Events keep queueing and are replayed on the next stream.
  ASSERT_TRUE(ship.act(rename_welcome(ship, "While away")));
  // The new stream gets the two events from the subscription again, then the rename made while
  // nobody was attached, which is why it sits at index 2.
  EventStream again(ship, "f", owner.cookie);
  ASSERT_TRUE(again.wait_events(3));
  EXPECT_EQ(again.events()[2].data["json"]["update"]["title"], "While away");
}

TEST_F(FaultTest, DropAfterNEventsCutsEachStreamThere) {
  // The two queued events count towards the limit. "One" is the third and reaches it, so "Two"
  // stays queued for a later stream.
  ship.drop_streams_after(3);
  EventStream s(ship, "f", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  ASSERT_TRUE(ship.act(rename_welcome(ship, "One")));
  ASSERT_TRUE(ship.act(rename_welcome(ship, "Two")));
  ASSERT_TRUE(s.wait_end());
  EXPECT_EQ(s.events().size(), 3u);
  // 0 lifts the limit; otherwise the next stream would be cut after three events and never reach
  // "Two" at index 3.
  ship.drop_streams_after(0);
  EventStream rest(ship, "f", owner.cookie);
  ASSERT_TRUE(rest.wait_events(4));
  EXPECT_EQ(rest.events()[3].data["json"]["update"]["title"], "Two");
}

TEST_F(FaultTest, StallStopsHeartbeats) {
  EventStream s(ship, "f", owner.cookie);
  // A heartbeat is a line holding only a colon. Waiting for one first proves that beats arrive
  // before they are stalled.
  ASSERT_TRUE(s.wait_for([&] { return s.raw().ends_with(":\n"); }));
  ship.stall_streams(true);
  std::this_thread::sleep_for(300ms);  // a beat may have been on its way
  auto len = s.raw().size();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(s.raw().size(), len);
  ship.stall_streams(false);
  EXPECT_TRUE(s.wait_for([&] { return s.raw().size() > len; }, 1s));
}

TEST_F(FaultTest, FailedPutsRunNothing) {
  ship.fail_puts(503);
  EXPECT_EQ(owner.put("/~/channel/f", Json::array({poke(2, rename_welcome(ship, "No"))}))->status,
            503);
  // The count is read while the fault is on, so it shows that the 503 came instead of the poke and
  // not after it.
  EXPECT_EQ(ship.pokes_handled(), 0u);
  ship.fail_puts(0);
  EXPECT_EQ(owner.put("/~/channel/f", Json::array({poke(3, rename_welcome(ship, "Yes"))}))->status,
            204);
  EXPECT_EQ(ship.pokes_handled(), 1u);
}

TEST_F(FaultTest, NackNextPokeRefusesExactlyOne) {
  // The fault is set once but two pokes follow, so the second shows that it was used up.
  ship.nack_next_poke("line one\nline two");
  owner.put("/~/channel/f", Json::array({poke(2, rename_welcome(ship, "Refused")),
                                         poke(3, rename_welcome(ship, "Accepted"))}));
  // The stream opens after the PUT and replays everything: two events from the subscription, the
  // refusal of 2, the ok for 3, and the update from the accepted rename. The refused poke adds no
  // update.
  EventStream s(ship, "f", owner.cookie);
  ASSERT_TRUE(s.wait_events(5));
  auto ev = s.events();
  EXPECT_EQ(ev[2].data, Json::parse(R"({"err":"line one\nline two","id":2,"response":"poke"})"));
  EXPECT_EQ(ev[3].data, Json::parse(R"({"ok":"ok","id":3,"response":"poke"})"));
  EXPECT_EQ(ev[4].data["json"]["update"]["title"], "Accepted");
}

TEST_F(FaultTest, KickSendsQuitAndStopsFacts) {
  EventStream s(ship, "f", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  // Nothing is subscribed to this flag, so it must add no event; the quit for ~zod/work is still
  // the third.
  ship.kick_subscriptions("~zod/journal");
  ship.kick_subscriptions("~zod/work");
  ASSERT_TRUE(s.wait_events(3));
  EXPECT_EQ(s.events()[2].data, Json::parse(R"({"id":1,"response":"quit"})"));
  ASSERT_TRUE(ship.act(rename_welcome(ship, "Unheard")));
  // An absence can't be waited for, so a short pause gives a stray update time to arrive before
  // counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.events().size(), 3u);
}

TEST_F(FaultTest, ReapNowCutsTheStreamAndTheNextGetIs404) {
  EventStream s(ship, "f", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  EXPECT_TRUE(ship.reap_channel("f"));
  // The second call finds no such channel and says so.
  EXPECT_FALSE(ship.reap_channel("f"));
  ASSERT_TRUE(s.wait_end());
  EXPECT_EQ(owner.get("/~/channel/f")->status, 404);
}

TEST_F(FaultTest, DelayHoldsEveryAnswer) {
  // The delay is long so that an undelayed answer stays under it even on a busy machine.
  ship.delay_responses(1s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(owner.get("/~/host")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ship.delay_responses(0ms);
  start = std::chrono::steady_clock::now();
  owner.get("/~/host");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Four idle streams and a held request must not keep the destructor waiting.
TEST(ShipLifetime, StopsPromptlyWithStreamsAndDelayedRequestsInFlight) {
  Options o = fast_options();
  // With an hour between beats, the shutdown can't count on the next heartbeat to wake a stream.
  o.timing.heartbeat = 1h;
  // The optional lets the test destroy the ship at a chosen moment and time it.
  std::optional<Ship> ship(std::in_place, o);
  Client owner(*ship);
  owner.login();
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 4; ++i) {
    std::string uid = "s" + std::to_string(i);
    owner.put("/~/channel/" + uid, Json::array({subscribe(1, "~zod/work")}));
    streams.push_back(std::make_unique<EventStream>(*ship, uid, owner.cookie));
    ASSERT_TRUE(streams.back()->wait_events(2));
  }
  // Set only after the streams are up, as their setup requests would be held as well.
  ship->delay_responses(1h);
  std::jthread slow([&] { Client(*ship).get("/~/host"); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  // Runs the destructor. Waiting out either the heartbeat or the delay would take an hour, far
  // over the 2s limit.
  ship.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (auto& s : streams) EXPECT_TRUE(s->wait_end(2s));
}

TEST(DevshipProgram, PrintsItsUrlServesAndStopsOnSigterm) {
  // Both signals must lead to the same orderly stop.
  for (int sig : {SIGTERM, SIGINT}) {
    Program p({"--port", "0", "--ship", "~zod", "--code", "secret-code", "--seed",
               tandrel::testing::sample_seed(), "--era", "e23"});
    auto url = p.line();
    ASSERT_TRUE(url);
    EXPECT_THAT(*url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));
    httplib::Client http(*url);
    auto login = http.Post("/~/login", "password=secret-code", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    // The other tests' ships answer a login with 200, so 204 shows that the option changed
    // something.
    EXPECT_EQ(login->status, 204) << "--era e23 was taken";
    p.signal(sig);
    auto status = p.wait_exit(3s);
    ASSERT_TRUE(status) << "still running 3 s after signal " << sig;
    // WIFEXITED is false for a process killed by the signal itself, so this asks for a normal exit
    // with 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

TEST(DevshipProgram, RefusesABadSeedWithAMessage) {
  // A file that surely exists but is not JSON, so the failure comes from its content and not from
  // a missing path.
  Program p({"--port", "0", "--seed", tandrel::testing::source_dir() + "/CMakeLists.txt"});
  auto output = p.rest();
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_NE(output.find("is not JSON"), std::string::npos) << output;
}

}  // namespace
}  // namespace devship::testing
