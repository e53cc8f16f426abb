// A slow ship: agent work runs one piece at a time and costs time per action
// and per KB, while everything behind it waits.
#include <future>

#include "program.hpp"
#include "support/build_paths.hpp"
#include "wire.hpp"

namespace devship::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Each text either gives the expected pace or is refused with an error that quotes it.
TEST(PaceText, ReadsWhatTheOptionTakes) {
  struct Case {
    std::string text;
    std::optional<Pace> pace;  // none: refused
  } cases[] = {
      {"0", Pace{}},
      {"off", Pace{}},
      {"40ms", Pace{40ms, 0us}},
      {"250us", Pace{250us, 0us}},
      {"40ms,200us/kb", Pace{40ms, 200us}},
      {"0,2ms/kb", Pace{0us, 2ms}},
      {"", std::nullopt},
      {"40", std::nullopt},  // a unit is needed but for 0
      {"40s", std::nullopt},
      {"-5ms", std::nullopt},
      {"ms", std::nullopt},
      {"40ms,200us", std::nullopt},  // the per-KB part says so
      {"40ms,/kb", std::nullopt},
      {"40ms,200us/kb,1ms", std::nullopt},
      {"99999999999ms", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_pace(c.text);
    if (c.pace) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.pace) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().find(c.text), std::string::npos) << got.error();
    }
  }
}

// The cost example adds up as 2 actions at 40ms, 80ms, plus 512 of 1024 bytes at 1000us, 500us.
TEST(PaceText, DescribesTheShipForPrintouts) {
  EXPECT_EQ(describe(Pace{}), "perfect ship");
  EXPECT_EQ(describe(Pace{40ms, 200us}), "paced ship (40ms an action, 200us/KB)");
  EXPECT_EQ(describe(Pace{0us, 1500us}), "paced ship (0ms an action, 1500us/KB)");
  // Bytes are charged pro rata: half a KB costs half the per-KB price.
  EXPECT_EQ(cost(Pace{40ms, 1000us}, 2, 512), 80ms + 500us);
  // With a zero pace neither ten actions nor a whole megabyte costs anything.
  EXPECT_EQ(cost(Pace{}, 10, 1 << 20), 0us);
}

// Picks the note by its position, so two calls with different positions rename different notes.
// at() throws if there are too few.
Json rename(const Ship& ship, const std::string& flag, std::uint64_t notebook_id, std::size_t nth,
            const std::string& title) {
  auto notes = ship.notes_json(flag);
  return {{"_flag", flag},
          {"rename-note",
           {{"noteId", notes.at(nth)["id"]}, {"notebookId", notebook_id}, {"title", title}}}};
}

// Two clients with sessions of their own send requests at the same time; the ship's record of
// agent work then shows how those were lined up.
class PaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.login()->status, 200);
    ASSERT_EQ(b.login()->status, 200);
  }
  // The worker's turns taken since `from` (an earlier agent_work().size()).
  std::vector<WorkSpan> turns_since(std::size_t from) const {
    // Skipping the first `from` entries leaves out work done before the part under test.
    auto all = ship.agent_work();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
  // Each turn must last at least `each` and must not start before the previous one ended. The
  // turns are taken in the order the ship recorded them.
  static void expect_one_at_a_time(const std::vector<WorkSpan>& turns, Clock::duration each) {
    for (std::size_t i = 0; i < turns.size(); ++i) {
      EXPECT_GE(turns[i].end - turns[i].start, each) << "turn " << i;
      if (i > 0) {
        EXPECT_GE(turns[i].start, turns[i - 1].end) << "turns " << i - 1 << " and " << i;
      }
    }
  }
  int control(const std::string& name) {
    auto r = Client(ship).post("/~/devship/" + name, "", "text/plain");
    return r ? r->status : -1;
  }

  Ship ship{controlled_options()};
  Client a{ship}, b{ship};
};

TEST_F(PaceTest, ConcurrentPokesTakeTheirTurnsOneAfterTheOther) {
  ship.pace(Pace{150ms, 0us});
  // Taken before the requests start, so only their turns are counted.
  auto from = ship.agent_work().size();
  auto start = Clock::now();
  auto first = std::async(std::launch::async, [&] {
    return a.put("/~/channel/a", Json::array({poke(1, rename(ship, "~zod/work", 1, 0, "A"))}));
  });
  auto second = std::async(std::launch::async, [&] {
    return b.put("/~/channel/b", Json::array({poke(1, rename(ship, "~zod/work", 1, 1, "B"))}));
  });
  // Both answers are awaited before the time is taken. Two turns of 150ms that can't overlap need
  // at least 300ms.
  auto r1 = first.get(), r2 = second.get();
  auto took = Clock::now() - start;
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 204);
  EXPECT_EQ(r2->status, 204);
  EXPECT_GE(took, 300ms);
  auto turns = turns_since(from);
  ASSERT_EQ(turns.size(), 2u);
  expect_one_at_a_time(turns, 150ms);
  EXPECT_EQ(ship.pokes_handled(), 2u);
}

TEST_F(PaceTest, ALargeScryCostsByItsSizeAndPokesWaitBehindIt) {
  // The answer's size sets its cost: about 400 ms (a little less once renamed).
  auto bytes = ship.notes_json("~zod/work").dump().size();
  // Solves bytes / 1024 * per_kb = 400ms for the price. An answer of 2048 bytes would give
  // 200000us per KB, and its 2 KB then cost 400ms.
  auto per_kb = microseconds(400'000 * 1024 / bytes);
  ship.pace(Pace{0us, per_kb});
  auto from = ship.agent_work().size();
  auto start = Clock::now();
  auto scry = std::async(std::launch::async,
                         [&] { return a.get("/~/scry/notes/v0/notes/~zod/work.json"); });
  auto pokes = std::async(std::launch::async, [&] {
    return b.put("/~/channel/b", Json::array({poke(1, rename(ship, "~zod/work", 1, 0, "X")),
                                              poke(2, rename(ship, "~zod/work", 1, 1, "Y"))}));
  });
  auto answer = scry.get();
  auto put = pokes.get();
  ASSERT_TRUE(answer && put);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(put->status, 204);
  // The bound is 350ms, not 400, because shorter titles make the answer a little smaller.
  EXPECT_GE(Clock::now() - start, 350ms);
  auto turns = turns_since(from);
  ASSERT_EQ(turns.size(), 2u) << "a PUT's pokes are one turn";
  // A minimum of 0ms checks only that the turns don't overlap; their lengths differ too much for
  // one bound.
  expect_one_at_a_time(turns, 0ms);
  // Either request may have gone first, so the scry's turn is found as the longer of the two.
  auto longest = std::max(turns[0].end - turns[0].start, turns[1].end - turns[1].start);
  EXPECT_GE(longest, 350ms);
  // Whichever went first, the scry's answer is all of one state: both or neither rename.
  auto titles = Json::parse(answer->body).dump();
  // The quotes are part of the search, so an X inside a longer title does not match.
  bool x = titles.find("\"X\"") != std::string::npos, y = titles.find("\"Y\"") != std::string::npos;
  EXPECT_EQ(x, y) << titles;
}

TEST_F(PaceTest, TheSwitchSetsAndEndsThePace) {
  EXPECT_EQ(control("pace?action_ms=200&kb_us=50"), 204);
  // The extra parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(ship.pace(), (Pace{200ms, 50us}));
  auto start = Clock::now();
  EXPECT_EQ(a.get("/~/scry/notes/v0/notebooks.json")->status, 200);
  EXPECT_GE(Clock::now() - start, 200ms);
  // Only the per-KB part is named, yet the action cost of 200ms ends too: a part left out counts
  // as zero.
  EXPECT_EQ(control("pace?kb_us=0"), 204);
  EXPECT_EQ(ship.pace(), Pace{});
  // No parameter at all, a word, a negative number and a fraction. The check after the loop shows
  // that none of them changed the pace.
  for (auto bad : {"pace", "pace?action_ms=x", "pace?action_ms=-1", "pace?kb_us=1.5"})
    EXPECT_EQ(control(bad), 400) << bad;
  EXPECT_EQ(ship.pace(), Pace{});
}

// With an hour per action, one request is being worked on and another waits behind it when the
// ship is destroyed.
TEST(PacedShipLifetime, StopsWithoutPayingForWorkInProgressOrQueued) {
  Options o = fast_options();
  o.pace = Pace{1h, 0us};
  std::optional<Ship> ship(std::in_place, o);
  Client a(*ship), b(*ship);
  // The logins return in spite of the pace, as they are not agent work.
  ASSERT_EQ(a.login()->status, 200);
  ASSERT_EQ(b.login()->status, 200);
  std::jthread busy([&] { a.get("/~/scry/notes/v0/notebooks.json"); });
  std::jthread queued([&] { b.put("/~/channel/q", Json::array({subscribe(1, "~zod/work")})); });
  // Lets both requests reach the ship before it goes.
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  ship.reset();
  // Far below the hour that even one turn would cost.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(DevshipProgram, TakesAPaceAndRefusesABadOne) {
  {
    Program p({"--port", "0", "--pace", "300ms", "--seed", tandrel::testing::sample_seed()});
    auto url = p.line();
    ASSERT_TRUE(url);
    OtherUser user(*url, kCode);
    // The clock starts once the user exists, so only the poke is timed.
    auto start = Clock::now();
    ASSERT_TRUE(user.poke(
        {{"_flag", "~zod/work"}, {"rename-notebook", {{"notebookId", 1}, {"title", "Slow"}}}}));
    EXPECT_GE(Clock::now() - start, 300ms);
  }
  // The refused value is quoted in the message, and the program exits with 1 instead of running
  // unpaced.
  Program bad({"--port", "0", "--pace", "fast"});
  auto output = bad.rest();
  auto status = bad.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(output.find("bad pace \"fast\""), std::string::npos) << output;
}

}  // namespace
}  // namespace devship::testing
