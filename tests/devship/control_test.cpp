// Faults switched from outside the process, restarts of the ship and of the
// program, and starting the program safely.
#include <future>

#include "program.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "wire.hpp"

namespace devship::testing {
namespace {

using tandrel::testing::TempDir;
using tandrel::testing::write_file;

// Looks the note up by title each time, as its id is given by the ship. Once a rename has gone
// through there is no "Welcome" left and the result is null, so a test can rename it only once,
// and can use the null as proof that the rename happened.
Json rename_welcome(const Ship& ship, const std::string& title) {
  for (const auto& n : ship.notes_json("~zod/work"))
    if (n["title"] == "Welcome")
      return {{"_flag", "~zod/work"},
              {"rename-note", {{"noteId", n["id"]}, {"notebookId", 1}, {"title", title}}}};
  return nullptr;
}

// Each test gets its own ship with the control paths on, a logged-in owner, and channel "c" with
// one subscription of id 1. The tests switch faults through control() and watch their effect
// through the owner.
class ControlTest : public ::testing::Test {
 protected:
  static Options options() {
    Options o = controlled_options();
    // Short enough that the stalled stream test can tell silence from a pause between two beats.
    o.timing.heartbeat = 100ms;
    return o;
  }
  void SetUp() override {
    // The login has to come first: the channel request below needs its cookie.
    ASSERT_EQ(owner.login()->status, 200);
    ASSERT_EQ(owner.put("/~/channel/c", Json::array({subscribe(1, "~zod/work")}))->status, 204);
  }
  // A switch as an outside script flips it: no cookie.
  int control(const std::string& name, const std::string& body = "") {
    // A new client for each call carries no session, so the switches keep working after the
    // sessions have ended. No response at all gives -1, which matches no expected status.
    auto r = Client(ship).post("/~/devship/" + name, body, "text/plain");
    return r ? r->status : -1;
  }
  // Goes through the owner's session, so it shows both a scry fault and an ended session, the
  // latter as 401.
  int scry_status() { return owner.get("/~/scry/notes/v0/notebooks.json")->status; }

  // The ship is declared before the client that is built from it, and so also outlives it.
  Ship ship{options()};
  Client owner{ship};
};

TEST(ControlPaths, AreUnknownWithoutTheOption) {
  Ship ship(fast_options());
  auto r = Client(ship).post("/~/devship/restart", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(ControlTest, RequestFaultsSwitchOnAndOff) {
  EXPECT_EQ(control("fail-scries?status=502"), 204);
  EXPECT_EQ(scry_status(), 502);
  // A status of 0 switches the fault off again.
  EXPECT_EQ(control("fail-scries?status=0"), 204);
  EXPECT_EQ(scry_status(), 200);

  EXPECT_EQ(control("fail-puts?status=503"), 204);
  // The refused request must not take effect. The next rename still finds "Welcome", and only one
  // poke is counted as handled in the end.
  EXPECT_EQ(owner.put("/~/channel/c", Json::array({poke(2, rename_welcome(ship, "No"))}))->status,
            503);
  EXPECT_EQ(control("fail-puts?status=0"), 204);
  EXPECT_EQ(owner.put("/~/channel/c", Json::array({poke(3, rename_welcome(ship, "Yes"))}))->status,
            204);
  EXPECT_EQ(ship.pokes_handled(), 1u);

  // The delay holds back ordinary answers by 400 ms, so the first request has to take at least
  // that long.
  EXPECT_EQ(control("delay?ms=400"), 204);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(owner.get("/~/host")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(control("delay?ms=0"), 204) << "the switch itself is not delayed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  start = std::chrono::steady_clock::now();
  owner.get("/~/host");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(ControlTest, StreamSwitches) {
  {
    EventStream s(ship, "c", owner.cookie);
    // The two events are there from the subscription made in the setup, so the next one comes from
    // the poke below.
    ASSERT_TRUE(s.wait_events(2));
    EXPECT_EQ(control("nack-next-poke", "held back\nby a test\n"), 204);
    owner.put("/~/channel/c", Json::array({poke(2, rename_welcome(ship, "Refused"))}));
    ASSERT_TRUE(s.wait_events(3));
    // The body of the switch is the refusal text, passed on unchanged with its line breaks.
    EXPECT_EQ(s.events()[2].data["err"], "held back\nby a test\n");

    EXPECT_EQ(control("kick-subscriptions?flag=~zod/work"), 204);
    ASSERT_TRUE(s.wait_events(4));
    // The id is that of the subscription made in the setup, so the client can tell which one has
    // ended.
    EXPECT_EQ(s.events()[3].data, Json::parse(R"({"id":1,"response":"quit"})"));

    EXPECT_EQ(control("stall-streams"), 204);
    std::this_thread::sleep_for(300ms);  // a beat may have been on its way
    auto len = s.raw().size();
    // At one beat per 100 ms, about three would arrive in this time if the stream were not
    // stalled.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(s.raw().size(), len) << "no heartbeats while stalled";
    EXPECT_EQ(control("unstall-streams"), 204);
    EXPECT_TRUE(s.wait_for([&] { return s.raw().size() > len; }, 2s));

    EXPECT_EQ(control("drop-streams"), 204);
    ASSERT_TRUE(s.wait_end());
    EXPECT_NE(s.result(), CURLE_OK) << "a cut, not a clean end";
  }
  EXPECT_EQ(ship.channels(), std::vector<std::string>{"c"}) << "the channel outlives its stream";
  // Channels and sessions end separately. After the reaping the owner is still logged in and gets
  // 404 for the channel; 401 comes only once the sessions are expired too.
  EXPECT_EQ(control("reap-channels"), 204);
  EXPECT_EQ(owner.get("/~/channel/c")->status, 404);
  EXPECT_EQ(control("expire-sessions"), 204);
  EXPECT_EQ(owner.get("/~/name")->status, 401);
}

// Sessions end at the request aimed at, not before: the skipped ones and
// every other kind pass, the aimed one meets the ended session, and a new
// login is not ended again.
TEST_F(ControlTest, SessionsEndAtTheAimedRequest) {
  EXPECT_FALSE(ship.sessions_expired_at());
  // Arms the fault for the second scry: one is let through, the next finds its session ended.
  EXPECT_EQ(control("expire-sessions-at?on=scry&skip=1"), 204);
  // Neither this request nor the subscription after it is a scry, so they pass and do not use up
  // the skip.
  EXPECT_EQ(owner.get("/~/name")->status, 200);
  EXPECT_EQ(owner.put("/~/channel/c", Json::array({subscribe(2, "~zod/journal")}))->status, 204);
  EXPECT_EQ(scry_status(), 200) << "skipped";
  EXPECT_FALSE(ship.sessions_expired_at());
  EXPECT_EQ(scry_status(), 401);
  EXPECT_TRUE(ship.sessions_expired_at());
  ASSERT_EQ(owner.login()->status, 200);
  EXPECT_EQ(scry_status(), 200) << "once only";

  EXPECT_EQ(control("expire-sessions-at?on=subscribe"), 204);
  // A poke goes through the same kind of request as a subscription, yet it passes: the fault looks
  // at the action inside, not at the path.
  EXPECT_EQ(
      owner.put("/~/channel/d", Json::array({poke(1, rename_welcome(ship, "Poked"))}))->status,
      204);
  EXPECT_EQ(owner.put("/~/channel/d", Json::array({subscribe(2, "~zod/work")}))->status, 401);
  // The session itself has ended, so requests of other kinds fail as well, not just the one aimed
  // at.
  EXPECT_EQ(owner.get("/~/name")->status, 401);

  // Refused are a missing kind, an unknown kind, and a skip that is not a number.
  for (const char* bad :
       {"expire-sessions-at", "expire-sessions-at?on=login", "expire-sessions-at?on=poke&skip=x"}) {
    EXPECT_EQ(control(bad), 400) << bad;
  }
}

TEST_F(ControlTest, BadCallsAreRefused) {
  struct Case {
    std::string method, path;
    // An unknown switch is 404, a missing or unusable value 400, and a wrong method 405. The
    // values tried are a word, a negative delay, and 42, which is not accepted as a status.
    int status;
  } cases[] = {
      {"POST", "/~/devship/no-such-switch", 404},      {"POST", "/~/devship/delay", 400},
      {"POST", "/~/devship/delay?ms=soon", 400},       {"POST", "/~/devship/delay?ms=-5", 400},
      {"POST", "/~/devship/fail-puts?status=42", 400}, {"GET", "/~/devship/restart", 405},
  };
  for (const auto& c : cases) {
    Client client(ship);
    auto r = c.method == "GET" ? client.get(c.path) : client.post(c.path, "", "text/plain");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(scry_status(), 200) << "nothing was switched";
}

TEST_F(ControlTest, ActsAsAnotherUser) {
  const Json rename = rename_welcome(ship, "Hello");
  // The actor is named in the query and the body is the plain action, so no login as that user is
  // needed.
  EXPECT_EQ(control("act?actor=~nec", rename.dump()), 204);
  EXPECT_EQ(rename_welcome(ship, "x"), nullptr) << "Welcome is now Hello";
  // The agent's refusal, and a body that is no action, are the caller's fault.
  const Json missing = {{"_flag", "~zod/work"},
                        {"delete-note", {{"noteId", 999999}, {"notebookId", 1}}}};
  EXPECT_EQ(control("act", missing.dump()), 400);
  // The body is valid JSON but an array, so parsing alone does not make it an action.
  EXPECT_EQ(control("act", "[1, 2]"), 400);
}

TEST_F(ControlTest, RestartCutsEveryConnectionAndKeepsSessionsChannelsAndQueues) {
  EventStream s(ship, "c", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  EXPECT_EQ(control("restart"), 204) << "the caller's own connection is answered";
  ASSERT_TRUE(s.wait_end());
  EXPECT_NE(s.result(), CURLE_OK);

  // A request held in flight is cut too, not answered late.
  ship.delay_responses(1h);
  // Runs on its own thread because the request would block for the hour. Only a cut connection can
  // end it sooner, and then it has no response, hence false.
  auto slow = std::async(std::launch::async, [&] { return bool(Client(ship).get("/~/host")); });
  // Gives the request time to reach the ship; a restart before that would have nothing in flight
  // to cut.
  std::this_thread::sleep_for(100ms);
  ship.restart();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(slow.get());
  // Lifted before the requests below, which would otherwise wait for the hour as well.
  ship.delay_responses(0ms);

  auto name = owner.get("/~/name");
  EXPECT_EQ(name->status, 200) << "the session survives";
  EXPECT_EQ(name->body, "~zod");
  EventStream again(ship, "c", owner.cookie);
  ASSERT_TRUE(again.wait_events(2)) << "the channel and its unacked events survive";
  // The first stream acknowledged nothing, so the new one is sent the queue again from event 0.
  EXPECT_EQ(again.events()[0].id, 0u);
}

TEST(StateFile, TheShipsDataOutlivesTheShip) {
  TempDir dir;
  Options o = fast_options();
  o.state_file = (dir / "ship.json").string();
  Json notes, notebooks;
  // The highest note id handed out by the first ship, against which the second ship's new id is
  // checked.
  std::uint64_t created = 0;
  {
    // The inner block ends the first ship before the second one opens the same state file.
    Ship first(o);
    ASSERT_TRUE(first.act(rename_welcome(first, "Kept")));
    Json create = {
        {"_flag", "~zod/work"},
        {"create-note", {{"notebookId", 1}, {"folderId", 2}, {"title", "New"}, {"bodyMd", "b"}}}};
    ASSERT_TRUE(first.act(create));
    notes = first.notes_json("~zod/work");
    notebooks = first.notebooks_json();
    for (const auto& n : notes) created = std::max(created, n["id"].get<std::uint64_t>());
  }
  Ship second(o);  // the seed is named again, but the state file wins
  EXPECT_EQ(second.notes_json("~zod/work"), notes);
  EXPECT_EQ(second.notebooks_json(), notebooks);
  Json another = {
      {"_flag", "~zod/work"},
      {"create-note", {{"notebookId", 1}, {"folderId", 2}, {"title", "Later"}, {"bodyMd", ""}}}};
  ASSERT_TRUE(second.act(another));
  for (const auto& n : second.notes_json("~zod/work")) {
    if (n["title"] == "Later") {
      // If the counter started over after loading, a new note could get the id of an existing one.
      EXPECT_GT(n["id"].get<std::uint64_t>(), created) << "ids go on";
    }
  }

  write_file(dir / "bad.json", "{not json");
  o.state_file = (dir / "bad.json").string();
  try {
    // The constructor must throw on a file it cannot parse and not quietly fall back to the seed,
    // so reaching the next line is the failure.
    Ship broken(o);
    ADD_FAILURE() << "a broken state file was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("is not JSON"));
  }
}

// Logs in and scries the notes of ~zod/work over plain HTTP.
Json scry_work_notes(const std::string& url, const std::string& code) {
  httplib::Client http(url);
  http.set_read_timeout(10s);
  auto login = http.Post("/~/login", "password=" + code, "text/plain");
  if (!login || login->status != 200) return nullptr;
  auto cookie = login->get_header_value("Set-Cookie");
  // Only the part of the cookie before the first semicolon goes back to the server; what follows
  // are attributes meant for the client. Any failed step gives null instead of an array.
  auto r = http.Get("/~/scry/notes/v0/notes/~zod/work.json",
                    {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  return r && r->status == 200 ? Json::parse(r->body) : Json(nullptr);
}

TEST(DevshipProgram, KeepsItsDataAcrossAKill) {
  TempDir dir;
  // Port 0 lets the system pick a free one, so the address has to be read from the program's first
  // line. The second start gets the same arguments, seed included, and must still prefer the saved
  // state.
  std::vector<std::string> args = {"--port",  "0",
                                   "--state", (dir / "ship.json").string(),
                                   "--seed",  tandrel::testing::sample_seed()};
  Json before;
  {
    Program p(args);
    auto url = p.line();
    ASSERT_TRUE(url);
    OtherUser user(*url, kCode);
    auto notes = scry_work_notes(*url, kCode);
    ASSERT_TRUE(notes.is_array());
    std::uint64_t welcome = 0;
    for (const auto& n : notes)
      if (n["title"] == "Welcome") welcome = n["id"];
    ASSERT_TRUE(
        user.poke({{"_flag", "~zod/work"},
                   {"rename-note", {{"noteId", welcome}, {"notebookId", 1}, {"title", "Kept"}}}}));
    before = scry_work_notes(*url, kCode);
    // SIGKILL cannot be caught, so nothing is saved on the way out: the rename has to be in the
    // state file already.
    p.signal(SIGKILL);
    // The first process must be gone before another one uses its state file.
    ASSERT_TRUE(p.wait_exit());
  }
  Program again(args);
  auto url = again.line();
  ASSERT_TRUE(url);
  EXPECT_EQ(scry_work_notes(*url, kCode), before);
}

TEST(DevshipProgram, TakesTheAccessCodeFromAFileOrTheEnvironment) {
  TempDir dir;
  // The file ends in a line break and the login below sends none, so the break must not count as
  // part of the code.
  write_file(dir / "code", "sampel-code\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"--code-file", (dir / "code").string()}, {}},
      {{}, {{"DEVSHIP_CODE", "sampel-code"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(args, c.env);
    auto url = p.line();
    ASSERT_TRUE(url);
    httplib::Client http(*url);
    http.set_read_timeout(10s);
    EXPECT_EQ(http.Post("/~/login", "password=sampel-code", "text/plain")->status, 200);
    // This is the code that works when none is given. It must be refused here, which shows that
    // the given code replaces it and is not merely added.
    EXPECT_EQ(http.Post("/~/login", "password=" + kCode, "text/plain")->status, 400);
  }
}

TEST(DevshipProgram, RefusesAPortThatIsTaken) {
  // Holds its port for the whole test, so both attempts below meet one that is in use.
  Ship taken(fast_options());
  Program p({"--port", std::to_string(taken.port())});
  auto output = p.rest();
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  // The wait status packs more than the exit code, so the code is taken out with the macro.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_THAT(output, ::testing::HasSubstr("is already in use")) << output;

  Options o = fast_options();
  o.port = taken.port();
  // Within one process the same conflict surfaces as an exception from the constructor.
  EXPECT_THROW(Ship second(o), std::runtime_error);
}

}  // namespace
}  // namespace devship::testing
