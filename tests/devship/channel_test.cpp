// Channels: PUT validation, the event stream's framing, replay and acks,
// clog and reap.
#include "wire.hpp"

namespace devship::testing {
namespace {

// Exercises the ship's channels over HTTP: a PUT carries pokes, subscriptions and acks, and a GET
// streams the numbered events queued for that channel. The fixture builds a ship with short
// timings and a logged-in owner, and a test that needs other timings or another era calls start()
// again. Tests usually PUT first and open the EventStream afterwards, relying on unacked events
// being kept and replayed. Event numbers belong to the channel, while the id inside an event's
// data is that of the request it answers.
Json rename_note(std::uint64_t note, std::string title) {
  return {{"_flag", "~zod/work"},
          {"rename-note", {{"noteId", note}, {"notebookId", 1}, {"title", std::move(title)}}}};
}

// Gives each test a fresh ship and a logged-in owner, with a heartbeat short enough to be seen
// within a test.
class ChannelTest : public ::testing::Test {
 protected:
  Options options() {
    Options o = fast_options();
    o.timing.heartbeat = 200ms;
    return o;
  }
  // Can be called again within a test: emplace destroys the previous ship, and the client is then
  // rebuilt against the new one. Streams on the old ship should be closed by then.
  void start(Options o) {
    ship.emplace(std::move(o));
    owner.emplace(*ship);
    ASSERT_LT(owner->login()->status, 300);
  }
  void SetUp() override { start(options()); }
  // The id of the work notebook's note titled `title`.
  std::uint64_t note_id(const std::string& title) {
    for (const auto& n : ship->notes_json("~zod/work"))
      if (n["title"] == title) return n["id"];
    // Marks the test as failed but does not stop it, so a value still has to be returned.
    ADD_FAILURE() << "no note " << title;
    return 0;
  }
  // Optional, so that start() can replace both. The client is declared second and is thus
  // destroyed first at teardown.
  std::optional<Ship> ship;
  std::optional<Client> owner;
};

TEST_F(ChannelTest, StreamFramingMatchesTheShipByteForByte) {
  auto welcome = note_id("Welcome");
  // The rename runs before the subscription exists, so it yields an ack but no fact on this
  // channel; its effect is already in the snapshot.
  ASSERT_EQ(owner
                ->put("/~/channel/c1", Json::array({poke(0, rename_note(welcome, "Hello")),
                                                    subscribe(1, "~zod/work")}))
                ->status,
            204);
  EventStream s(*ship, "c1", owner->cookie);
  ASSERT_TRUE(s.wait_events(3));
  std::string raw = s.raw();
  std::string expected_start =
      "id: 0\ndata: {\"ok\":\"ok\",\"id\":0,\"response\":\"poke\"}\n\n"
      "id: 1\ndata: {\"ok\":\"ok\",\"id\":1,\"response\":\"subscribe\"}\n\n"
      "id: 2\ndata: {\"json\":";
  // Just the start is compared as bytes, up to the snapshot's content, which is then checked as
  // JSON.
  EXPECT_EQ(raw.substr(0, expected_start.size()), expected_start);
  auto snapshot = s.events()[2].data;
  EXPECT_EQ(snapshot["response"], "diff");
  // Event number 2 has data id 1, the id of the subscribe request.
  EXPECT_EQ(snapshot["id"], 1);
  EXPECT_EQ(snapshot["json"]["response"], "snapshot");
  EXPECT_EQ(snapshot["json"]["host"], "~zod");
  EXPECT_EQ(snapshot["json"]["flagName"], "work");

  // A fact while attached arrives as the next id; a heartbeat is the bare ":\n".
  ASSERT_EQ(
      owner->put("/~/channel/c1", Json::array({poke(2, rename_note(welcome, "Again"))}))->status,
      204);
  // The second PUT adds two events to the first three: the poke's ack and the fact it caused.
  ASSERT_TRUE(s.wait_events(5));
  auto ev = s.events();
  EXPECT_EQ(ev[3].id, 3u);
  EXPECT_EQ(ev[3].data, Json::parse(R"({"ok":"ok","id":2,"response":"poke"})"));
  EXPECT_EQ(ev[4].id, 4u);
  EXPECT_EQ(ev[4].data["response"], "diff");
  EXPECT_EQ(ev[4].data["json"]["update"]["type"], "note-renamed");
  // The blank line that ends the last event, then a heartbeat. It is due after 200 ms, so 2 s
  // leaves ample room.
  ASSERT_TRUE(s.wait_for([&] { return s.raw().ends_with("\n\n:\n"); }, 2s)) << s.raw();
  EXPECT_EQ(s.raw().find("event:"), std::string::npos);
  EXPECT_EQ(s.raw().find("retry:"), std::string::npos);
}

TEST_F(ChannelTest, StreamHeaders) {
  owner->put("/~/channel/h", Json::array());
  httplib::Client http(ship->url());
  std::optional<httplib::Headers> headers;
  // The headers are captured before any body arrives. The content receiver then returns false to
  // end the request, since the stream would otherwise stay open.
  http.Get(
      "/~/channel/h", {{"Cookie", owner->cookie}},
      [&](const httplib::Response& r) {
        headers = r.headers;
        return true;
      },
      [](const char*, std::size_t) { return false; });
  ASSERT_TRUE(headers);
  // An absent header reads as an empty string, so the checks fail plainly instead of dereferencing
  // end().
  auto value = [&](const char* k) {
    auto it = headers->find(k);
    return it == headers->end() ? std::string() : it->second;
  };
  EXPECT_EQ(value("Content-Type"), "text/event-stream");
  EXPECT_EQ(value("Cache-Control"), "no-cache");
  EXPECT_EQ(value("Transfer-Encoding"), "chunked");
  EXPECT_NE(value("Set-Cookie").find(owner->cookie), std::string::npos);
}

TEST_F(ChannelTest, EmptyQueueStartsWithAHeartbeatInE25Only) {
  // The stream is local to the loop body and so is closed before the next round replaces the ship.
  for (Era era : {Era::E25, Era::E23}) {
    Options o = options();
    o.era = era;
    // With the regular heartbeat 10 s away, a ":\n" seen within this test has to be the one sent
    // on opening.
    o.timing.heartbeat = 10s;
    start(o);
    ASSERT_EQ(owner->put("/~/channel/e", Json::array())->status, era == Era::E25 ? 204 : 400);
    if (era == Era::E23) {
      // E23 refuses an empty array, so an ack opens the channel there: it creates the channel but
      // queues no event.
      ASSERT_EQ(owner->put("/~/channel/e", Json::array({ack(0)}))->status, 204);
    }
    EventStream s(*ship, "e", owner->cookie);
    // An E23 stream sends nothing at first, so the ship is asked whether the stream is attached.
    ASSERT_TRUE(eventually([&] { return ship->attached_streams() == 1; }));
    if (era == Era::E25) {
      EXPECT_TRUE(s.wait_for([&] { return s.raw() == ":\n"; })) << s.raw();
    }
    // Leaves time for surplus bytes, which the exact comparison below would catch.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.raw(), era == Era::E25 ? ":\n" : "");
  }
}

TEST_F(ChannelTest, BadPutBodiesAreRejectedWholeAndRunNothing) {
  // Valid by itself, so if it ran, Welcome would be renamed and the poke counter would rise.
  auto welcome = note_id("Welcome");
  Json good = poke(1, rename_note(welcome, "Changed"));
  struct Case {
    const char* what;
    std::string body;
    std::string detail;
  } cases[] = {
      {"no body", "", "no put body"},
      {"not json", "[{\"action\":", "put body not json"},
      {"object, not array", good.dump(), "invalid channel json"},
      {"unknown action", R"([{"action":"frob","id":2}])", "invalid channel json"},
      {"missing id",
       R"([{"action":"poke","ship":"zod","app":"notes","mark":"notes-action","json":1}])",
       "invalid channel json"},
      {"missing json",
       R"([{"action":"poke","id":2,"ship":"zod","app":"notes","mark":"notes-action"}])",
       "invalid channel json"},
      {"id as string",
       R"([{"action":"poke","id":"2","ship":"zod","app":"notes","mark":"notes-action","json":1}])",
       "invalid channel json"},
      {"negative id",
       R"([{"action":"poke","id":-2,"ship":"zod","app":"notes","mark":"notes-action","json":1}])",
       "invalid channel json"},
      {"fractional id",
       R"([{"action":"poke","id":2.5,"ship":"zod","app":"notes","mark":"notes-action","json":1}])",
       "invalid channel json"},
      {"ship with sig",
       R"([{"action":"poke","id":2,"ship":"~zod","app":"notes","mark":"notes-action","json":1}])",
       "invalid channel json"},
      {"not a ship",
       R"([{"action":"poke","id":2,"ship":"zzz","app":"notes","mark":"notes-action","json":1}])",
       "invalid channel json"},
      {"bad mark",
       R"([{"action":"poke","id":2,"ship":"zod","app":"notes","mark":"Notes","json":1}])",
       "invalid channel json"},
      {"path without slash",
       R"([{"action":"subscribe","id":2,"ship":"zod","app":"notes","path":"v0/x"}])",
       "invalid channel json"},
      {"path trailing slash",
       R"([{"action":"subscribe","id":2,"ship":"zod","app":"notes","path":"/v0/x/"}])",
       "invalid channel json"},
      {"path upper case",
       R"([{"action":"subscribe","id":2,"ship":"zod","app":"notes","path":"/V0"}])",
       "invalid channel json"},
      {"ack without event-id", R"([{"action":"ack","id":3}])", "invalid channel json"},
      {"unsubscribe without subscription", R"([{"action":"unsubscribe","id":3}])",
       "invalid channel json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A good poke goes first: it must not run either.
    std::string body = k.body;
    // Array bodies get the good poke spliced in as their first element: [{bad}] becomes
    // [{good},{bad}]. The empty, cut-off and object bodies are sent as they are, as splicing would
    // change what they test.
    if (body.starts_with("[{") && body.ends_with("}]"))
      body = "[" + good.dump() + "," + body.substr(1);
    auto r = owner->put("/~/channel/bad", body);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("<code>" + k.detail + "</code>"), std::string::npos) << r->body;
  }
  EXPECT_EQ(ship->pokes_handled(), 0u);
  EXPECT_TRUE(ship->channels().empty()) << "a rejected PUT creates no channel";
  // The lookup goes by title, so finding Welcome again shows that the rename did not run.
  EXPECT_EQ(note_id("Welcome"), welcome);
}

TEST_F(ChannelTest, ChannelUrlsMethodsAndOwnership) {
  EXPECT_EQ(owner->get("/~/channel/never-put")->status, 404) << "GET never creates";
  EXPECT_TRUE(ship->channels().empty());
  // A channel name is a single path segment: a further slash or an empty name is refused.
  EXPECT_EQ(owner->put("/~/channel/a/b", Json::array())->status, 400);
  EXPECT_EQ(owner->put("/~/channel/", Json::array())->status, 400);
  ASSERT_EQ(owner->put("/~/channel/mine", Json::array())->status, 204);
  EXPECT_EQ(owner->post("/~/channel/mine", "[]", "text/plain")->status, 204) << "POST is PUT";
  EXPECT_EQ(owner->send("DELETE", "/~/channel/mine")->status, 405);
  EXPECT_EQ(owner->send("PATCH", "/~/channel/mine")->status, 405);

  // Another owner session may use it; a guest may not.
  Client second(*ship);
  second.login();
  EXPECT_EQ(second.put("/~/channel/mine", Json::array())->status, 204);
  // This client does not log in, which makes it a guest.
  Client guest(*ship);
  EXPECT_EQ(guest.put("/~/channel/mine", Json::array())->status, 403);
  EXPECT_EQ(guest.get("/~/channel/mine")->status, 403);
  // Guests may open their own channel but not act on another ship.
  auto r = guest.put("/~/channel/theirs", Json::array({{{"action", "poke"},
                                                        {"id", 7},
                                                        {"ship", "nec"},
                                                        {"app", "notes"},
                                                        {"mark", "notes-action"},
                                                        {"json", 1}}}));
  // The refusal names the id of the offending request, 7, and comes in the PUT's own answer rather
  // than on a stream.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "7: non-local operation<br/>");
}

TEST_F(ChannelTest, ReplayAfterReconnectAndCumulativeAcks) {
  auto welcome = note_id("Welcome");
  owner->put("/~/channel/r", Json::array({subscribe(1, "~zod/work")}));
  for (int i = 0; i < 3; ++i)
    owner->put("/~/channel/r",
               Json::array({poke(2 + i, rename_note(welcome, "T" + std::to_string(i)))}));
  // Events 0..1: watch ack, snapshot; then per poke an ack and a fact: 2..7.
  {
    // Inner blocks close a stream before the next one opens, so each reconnects to the channel
    // instead of replacing a live stream.
    EventStream s(*ship, "r", owner->cookie);
    ASSERT_TRUE(s.wait_events(8));
    EXPECT_EQ(s.events().back().id, 7u);
  }
  // Not acked: all replayed in order with their ids.
  {
    EventStream s(*ship, "r", owner->cookie);
    ASSERT_TRUE(s.wait_events(8));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.events()[i].id, i);
  }
  // Last-Event-ID acks, but that response still replays what it acked.
  {
    // The last argument is the Last-Event-ID. It acks events 0 to 4, yet all eight are still sent
    // this time.
    EventStream s(*ship, "r", owner->cookie, 4);
    ASSERT_TRUE(s.wait_events(8));
  }
  {
    // Now the earlier ack shows: 5, 6 and 7 are left.
    EventStream s(*ship, "r", owner->cookie);
    ASSERT_TRUE(s.wait_events(3));
    // A pause before counting, so that a surplus event would have arrived.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(s.events().size(), 3u);
    EXPECT_EQ(s.events().front().id, 5u);
  }
  // Acking 6 also drops 5, which leaves 7 alone.
  owner->put("/~/channel/r", Json::array({ack(6)}));
  EventStream s(*ship, "r", owner->cookie);
  ASSERT_TRUE(s.wait_events(1));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(s.events().size(), 1u);
  EXPECT_EQ(s.events()[0].id, 7u);
  // New events continue the numbering.
  owner->put("/~/channel/r", Json::array({poke(9, rename_note(welcome, "Later"))}));
  // Event 7 again, then the new poke's ack as 8 and its fact as 9.
  ASSERT_TRUE(s.wait_events(3));
  EXPECT_EQ(s.events()[1].id, 8u);
  EXPECT_EQ(s.events()[2].id, 9u);
}

TEST_F(ChannelTest, ASecondStreamReplacesTheFirst) {
  owner->put("/~/channel/two", Json::array({subscribe(1, "~zod/work")}));
  EventStream first(*ship, "two", owner->cookie);
  ASSERT_TRUE(first.wait_events(2));
  EventStream second(*ship, "two", owner->cookie);
  // Nothing was acked, so the new stream gets both events again.
  ASSERT_TRUE(second.wait_events(2));
  EXPECT_TRUE(first.wait_end()) << "the earlier response is closed";
  // Polled, because the ship may take a moment to let go of the first stream.
  EXPECT_TRUE(eventually([&] { return ship->attached_streams() == 1; }));
  ASSERT_TRUE(ship->act(rename_note(note_id("Welcome"), "Seen once")));
  // The channel lives on through the switch: the new fact reaches the second stream as its third
  // event.
  ASSERT_TRUE(second.wait_events(3));
}

TEST_F(ChannelTest, UnsubscribeStopsFactsAndUnknownIdsAreIgnored) {
  owner->put("/~/channel/u", Json::array({subscribe(1, "~zod/work")}));
  // Subscription 99 does not exist, but the PUT still succeeds.
  EXPECT_EQ(owner
                ->put("/~/channel/u",
                      Json::array({{{"action", "unsubscribe"}, {"id", 2}, {"subscription", 1}},
                                   {{"action", "unsubscribe"}, {"id", 3}, {"subscription", 99}}}))
                ->status,
            204);
  ASSERT_TRUE(ship->act(rename_note(note_id("Welcome"), "Unseen")));
  EventStream s(*ship, "u", owner->cookie);
  ASSERT_TRUE(s.wait_events(2));
  std::this_thread::sleep_for(100ms);
  // The count also shows that the two unsubscribes queue no answer of their own.
  EXPECT_EQ(s.events().size(), 2u) << "only the watch ack and the snapshot";
}

TEST_F(ChannelTest, SubscriptionRefusals) {
  // Four well-formed requests, each refused for its own reason: unknown notebook, unknown path,
  // unknown app and wrong mark. The refusals therefore come as events and not as a 400.
  owner->put(
      "/~/channel/n",
      Json::array(
          {subscribe(1, "~zod/nope"),
           {{"action", "subscribe"},
            {"id", 2},
            {"ship", "zod"},
            {"app", "notes"},
            {"path", "/v0/other"}},
           {{"action", "subscribe"}, {"id", 3}, {"ship", "zod"}, {"app", "chat"}, {"path", "/x"}},
           poke(4, rename_note(1, "x"), "json")}));
  EventStream s(*ship, "n", owner->cookie);
  ASSERT_TRUE(s.wait_events(4));
  auto ev = s.events();
  // Refusals keep the order of the requests, so event i answers id i + 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].data["response"], "subscribe");
    EXPECT_EQ(ev[i].data["id"], i + 1);
    EXPECT_TRUE(ev[i].data["err"].is_string());
  }
  EXPECT_EQ(ev[3].data["response"], "poke");
  EXPECT_TRUE(ev[3].data["err"].is_string()) << "wrong mark is refused";
}

TEST_F(ChannelTest, ClogQuitsASubscriptionThatNeverAcks) {
  Options o = options();
  o.timing.clog_threshold = 3;
  // With no waiting time, the number of unacked facts alone decides when the subscription is
  // ended.
  o.timing.clog_timeout = 0ms;
  start(o);
  auto welcome = note_id("Welcome");
  owner->put("/~/channel/clog", Json::array({subscribe(1, "~zod/work")}));
  // The snapshot is fact 1; two more reach the threshold of 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ship->act(rename_note(welcome, "A" + std::to_string(i))));
  // Lets the clock move on from the last fact, so that even a zero timeout has passed.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ship->act(rename_note(welcome, "Fourth")));
  // Sent after the subscription was ended, so no event may come of it.
  ASSERT_TRUE(ship->act(rename_note(welcome, "Dropped")));
  EventStream s(*ship, "clog", owner->cookie);
  // Watch ack, snapshot, A0, A1, Fourth and the quit make six events, numbered 0 to 5.
  ASSERT_TRUE(s.wait_events(6));
  std::this_thread::sleep_for(50ms);
  auto ev = s.events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[4].data["json"]["update"]["title"], "Fourth") << "the clogging fact is still sent";
  EXPECT_EQ(ev[5].data, Json::parse(R"({"id":1,"response":"quit"})"));
}

TEST_F(ChannelTest, AckingInTimeKeepsTheSubscription) {
  Options o = options();
  o.timing.clog_threshold = 2;
  o.timing.clog_timeout = 10s;  // acks are recent, so no clog however many facts
  start(o);
  auto welcome = note_id("Welcome");
  owner->put("/~/channel/ok", Json::array({subscribe(1, "~zod/work")}));
  // With the snapshot this makes six unacked facts against a threshold of 2; they do not clog
  // because 10 s have not gone by.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ship->act(rename_note(welcome, "B" + std::to_string(i))));
  EventStream s(*ship, "ok", owner->cookie);
  // The watch ack and six facts, which covers the last rename, so a quit caused by an earlier one
  // would be among them.
  ASSERT_TRUE(s.wait_events(7));
  for (const auto& e : s.events()) EXPECT_NE(e.data["response"], "quit");
}

TEST_F(ChannelTest, ReapRemovesAChannelWithoutAStream) {
  Options o = options();
  o.timing.reap = 150ms;
  start(o);
  owner->put("/~/channel/old", Json::array({subscribe(1, "~zod/work")}));
  {
    EventStream s(*ship, "old", owner->cookie);
    ASSERT_TRUE(s.wait_events(2));
    // Twice the reap time, so a channel reaped in spite of its stream would be gone by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ship->channels().size(), 1u) << "no reap while a stream is attached";
  }
  // Leaving the block closed the stream, and with no stream attached the channel may now be
  // reaped.
  EXPECT_TRUE(eventually([&] { return ship->channels().empty(); }, 2s));
  EXPECT_EQ(owner->get("/~/channel/old")->status, 404);
  // The same uid makes a fresh channel, numbered from 0 again.
  owner->put("/~/channel/old", Json::array({subscribe(5, "~zod/work")}));
  EventStream s(*ship, "old", owner->cookie);
  ASSERT_TRUE(s.wait_events(1));
  EXPECT_EQ(s.events()[0].id, 0u);
  // The old channel's subscription had id 1, so a 5 shows that none of its events were carried
  // over.
  EXPECT_EQ(s.events()[0].data["id"], 5);
}

TEST_F(ChannelTest, DeleteDiscardsTheChannel) {
  owner->put("/~/channel/d", Json::array({subscribe(1, "~zod/work")}));
  // Deleting is an action inside the body; the HTTP method DELETE is refused with 405.
  EXPECT_EQ(owner->post("/~/channel/d", R"([{"id":2,"action":"delete"}])", "text/plain")->status,
            204);
  EXPECT_TRUE(ship->channels().empty());
  EXPECT_EQ(owner->get("/~/channel/d")->status, 404);
}

TEST_F(ChannelTest, ExpiredSessionTakesItsStreamedChannelsAlong) {
  owner->put("/~/channel/s", Json::array({subscribe(1, "~zod/work")}));
  // Created by the same session but never read, to contrast with the channel that had a stream.
  owner->put("/~/channel/never-streamed", Json::array());
  {
    EventStream s(*ship, "s", owner->cookie);
    ASSERT_TRUE(s.wait_events(2));
  }
  ship->expire_sessions();
  // A past stream is enough to tie a channel to the session, as the one on "s" was closed before
  // the expiry.
  EXPECT_EQ(ship->channels(), std::vector<std::string>{"never-streamed"});
}

// The hazard a sync client meets: a quiet spell longer than the clog timeout,
// then one recursive folder delete of 60 notes. Facts 2..52, then the quit.
TEST(ClogHazard, ABurstAfterAQuietSpellQuitsAtEvent53) {
  Options o = fast_options();
  o.timing.clog_timeout = 200ms;  // stands for the ship's 30 s
  Ship ship(o);
  ASSERT_TRUE(ship.act(
      {{"_flag", "~zod/work"},
       {"create-folder", {{"notebookId", 1}, {"parentFolderId", nullptr}, {"name", "Burst"}}}}));
  std::uint64_t folder = 0;
  for (const auto& f : ship.folders_json("~zod/work"))
    if (f["name"] == "Burst") folder = f["id"];
  // The notes are made before anyone subscribes, so their creation shows in the snapshot and not
  // as 60 facts.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(ship.act({{"_flag", "~zod/work"},
                          {"create-note",
                           {{"notebookId", 1},
                            {"folderId", folder},
                            {"title", "n" + std::to_string(i)},
                            {"bodyMd", ""}}}}));
  }
  Client owner(ship);
  owner.login();
  owner.put("/~/channel/b", Json::array({subscribe(1, "~zod/work")}));
  EventStream s(ship, "b", owner.cookie);
  ASSERT_TRUE(s.wait_events(2));
  // Acks the watch ack and the snapshot, so no unacked fact is left when the burst begins.
  owner.put("/~/channel/b", Json::array({ack(1)}));
  // Longer than the 200 ms clog timeout, so the ack above is already too old when the first fact
  // of the burst arrives.
  std::this_thread::sleep_for(300ms);
  // Would give 61 facts, 60 notes and the folder, which is more than the subscription survives
  // without an ack.
  ASSERT_TRUE(ship.act(
      {{"_flag", "~zod/work"},
       {"delete-folder", {{"notebookId", 1}, {"folderId", folder}, {"recursive", true}}}}));
  // Events 0 and 1, then 51 facts as 2 to 52, and the quit as 53. The 51st unacked fact is still
  // delivered, and the other ten are not.
  ASSERT_TRUE(s.wait_events(54));
  std::this_thread::sleep_for(100ms);
  auto events = s.events();
  ASSERT_EQ(events.size(), 54u) << "nothing after the quit";
  EXPECT_EQ(events[52].data["response"], "diff");
  EXPECT_EQ(events[53].id, 53u);
  EXPECT_EQ(events[53].data, Json::parse(R"({"id":1,"response":"quit"})"));
}

}  // namespace
}  // namespace devship::testing
