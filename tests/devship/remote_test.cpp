// Notebooks hosted by another ship (the sample's ~nec/shared): our ship acks
// at once and the change comes back after the trip; an unreachable host
// refuses new actions, and actions already on their way wait for it.
#include "program.hpp"
#include "support/build_paths.hpp"
#include "wire.hpp"

namespace devship::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Joins host and flag name with a slash, so "~nec/shared" matches the entry with host "~nec" and
// flagName "shared". When nothing matches it returns 0, which create() would then send as the
// notebook id.
std::uint64_t notebook_id(const Ship& ship, const std::string& flag) {
  for (const auto& e : ship.notebooks_json())
    if (e["host"].get<std::string>() + "/" + e["flagName"].get<std::string>() == flag)
      return e["notebook"]["id"];
  return 0;
}

bool has_title(const Json& notes, const std::string& title) {
  for (const auto& n : notes)
    if (n["title"] == title) return true;
  return false;
}

// Each test starts logged in, with channel "r" open and its subscription sent as action 1, so the
// tests number their pokes from 2.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login comes first because the PUT and the stream both send the cookie it leaves in
    // `owner`. The PUT comes before the stream so that the channel exists when it is read.
    ASSERT_EQ(owner.login()->status, 200);
    ASSERT_EQ(owner.put("/~/channel/r", Json::array({subscribe(1, "~nec/shared")}))->status, 204);
    stream = std::make_unique<EventStream>(ship, "r", owner.cookie);
    ASSERT_TRUE(stream->wait_events(2));  // the watch ack and the snapshot
  }
  // The answer to poke `id`, once it came.
  std::optional<Json> answer(std::uint64_t id) const {
    for (const auto& e : stream->events())
      if (e.data["response"] == "poke" && e.data["id"] == id) return e.data;
    // Callers wait with answered(id) before they dereference the result, since reading an empty
    // optional is undefined.
    return std::nullopt;
  }
  // The updates streamed after the snapshot.
  std::vector<Json> updates() const {
    // The snapshot that SetUp waited for is passed over here because it carries no "update"
    // member.
    std::vector<Json> out;
    for (const auto& e : stream->events())
      if (e.data["response"] == "diff" && e.data["json"].contains("update"))
        out.push_back(e.data["json"]["update"]);
    return out;
  }
  // Builds the action without sending it. The note goes into the first folder listed, and at(0)
  // throws if the notebook has none.
  Json create(const std::string& flag, const std::string& title) const {
    auto root = ship.folders_json(flag).at(0)["id"];
    return {{"_flag", flag},
            {"create-note",
             {{"notebookId", notebook_id(ship, flag)},
              {"folderId", root},
              {"title", title},
              {"bodyMd", "text\n"}}}};
  }
  // Gives the HTTP status of the PUT, which is 204 even for a poke the ship refuses; the poke's
  // own ok or err comes on the stream, through answer(). -1 means no HTTP answer came.
  int put_poke(std::uint64_t id, const Json& action) {
    auto r = owner.put("/~/channel/r", Json::array({poke(id, action)}));
    return r ? r->status : -1;
  }
  // Asks once and does not wait, so tests wrap it in eventually() where a change may still be
  // travelling. A failed request counts as not visible.
  bool visible(const std::string& flag, const std::string& title) {
    auto r = owner.get("/~/scry/notes/v0/notes/" + flag + ".json");
    return r && r->status == 200 && has_title(Json::parse(r->body), title);
  }
  // Uses a new client without a cookie, so the control paths are reached without a login. They are
  // on because the fixture builds its ship with controlled_options().
  int control(const std::string& name) {
    auto r = Client(ship).post("/~/devship/" + name, "", "text/plain");
    return r ? r->status : -1;
  }
  bool answered(std::uint64_t id) {
    return stream->wait_for([&] { return answer(id).has_value(); });
  }

  // Members are destroyed in reverse order, so the stream joins its reading thread before the ship
  // it reads from goes away.
  Ship ship{controlled_options()};
  Client owner{ship};
  std::unique_ptr<EventStream> stream;
};

TEST_F(RemoteTest, TheAckComesAtOnceAndTheChangeAfterTheTrip) {
  EXPECT_EQ(control("remote-latency?ms=1000"), 204);
  EXPECT_EQ(control("remote-latency?ms=soon"), 400);
  // Taken before the PUT, so the time measured below covers the whole trip.
  auto sent = Clock::now();
  ASSERT_EQ(put_poke(2, create("~nec/shared", "Far")), 204);
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answer(2)->value("ok", ""), "ok");
  // Acked, but neither the scry nor the stream has the note yet.
  EXPECT_FALSE(visible("~nec/shared", "Far"));
  EXPECT_TRUE(updates().empty());
  // Everything from the PUT to this check has to finish within the 1000 ms trip, or the note would
  // already have landed.
  EXPECT_EQ(ship.remote_in_flight(), 1u);

  ASSERT_TRUE(stream->wait_for([&] { return !updates().empty(); }));
  // Only a lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(Clock::now() - sent, 1000ms);
  ASSERT_EQ(updates().size(), 1u);
  auto update = updates()[0];
  EXPECT_EQ(update["type"], "note-created");
  EXPECT_EQ(update["note"]["title"], "Far");
  EXPECT_TRUE(visible("~nec/shared", "Far"));
  EXPECT_EQ(ship.remote_in_flight(), 0u);
}

TEST_F(RemoteTest, ActionsArriveInTheOrderSentAndLocalNotebooksStayImmediate) {
  ship.remote_latency(200ms);
  ASSERT_EQ(owner
                .put("/~/channel/r", Json::array({poke(2, create("~nec/shared", "One")),
                                                  poke(3, create("~nec/shared", "Two")),
                                                  poke(4, create("~zod/work", "Here"))}))
                ->status,
            204);
  EXPECT_TRUE(visible("~zod/work", "Here")) << "our own notebook changes in the poke";
  ASSERT_TRUE(eventually([&] { return ship.remote_in_flight() == 0; }));
  // The ship having nothing in flight does not mean the reading thread has the events yet, hence
  // this second wait. "Here" is not counted, because the channel subscribed to ~nec/shared alone.
  ASSERT_TRUE(stream->wait_for([&] { return updates().size() == 2; }));
  std::vector<std::string> created;
  for (const auto& u : updates()) created.push_back(u["note"]["title"]);
  EXPECT_EQ(created, (std::vector<std::string>{"One", "Two"}));
}

TEST_F(RemoteTest, AnUnreachableHostRefusesAndWhatWasOnItsWayWaitsForIt) {
  ship.remote_latency(600ms);
  ASSERT_EQ(put_poke(2, create("~nec/shared", "Sent before")), 204);
  ship.remote_offline(true);  // well within the trip
  ASSERT_TRUE(answered(2));

  // New actions on the far notebook are refused with a trace naming the host;
  // our own notebooks carry on.
  ASSERT_EQ(put_poke(3, create("~nec/shared", "Refused")), 204);
  ASSERT_TRUE(answered(3));
  auto nack = *answer(3);
  ASSERT_TRUE(nack.contains("err")) << nack;
  std::string err = nack["err"];
  // Only the first line of the trace has to name the host, so the text is cut at the first
  // newline.
  EXPECT_THAT(err.substr(0, err.find('\n')), ::testing::HasSubstr("~nec is unreachable"));
  // Three newlines mean a headline and at least two more lines, given that the text also ends in
  // one.
  EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 3) << err;
  EXPECT_TRUE(err.ends_with('\n')) << err;
  ASSERT_EQ(put_poke(4, create("~zod/work", "Local")), 204);
  EXPECT_TRUE(visible("~zod/work", "Local"));

  // The action sent before stays on its way for as long as the host is gone.
  std::this_thread::sleep_for(800ms);
  // The 800 ms sleep is longer than the 600 ms trip, so the note would be here by now if the
  // offline host did not hold it back.
  EXPECT_FALSE(visible("~nec/shared", "Sent before"));
  EXPECT_EQ(ship.remote_in_flight(), 1u);

  EXPECT_EQ(control("remote-online"), 204);
  EXPECT_TRUE(eventually([&] { return visible("~nec/shared", "Sent before"); }));
  // Checked once the held note has landed: a refused action is dropped, not queued for the host's
  // return.
  EXPECT_FALSE(visible("~nec/shared", "Refused"));
  ASSERT_EQ(put_poke(5, create("~nec/shared", "After")), 204);
  EXPECT_TRUE(eventually([&] { return visible("~nec/shared", "After"); }));
}

TEST_F(RemoteTest, WithoutLatencyTheOfflineHostStillRefuses) {
  // The library's default: a far notebook changes in the poke itself.
  ASSERT_EQ(put_poke(2, create("~nec/shared", "Now")), 204);
  // No eventually() here: with no latency set, the change must be there as soon as the PUT is
  // answered.
  EXPECT_TRUE(visible("~nec/shared", "Now"));
  EXPECT_EQ(control("remote-offline"), 204);
  ASSERT_EQ(put_poke(3, create("~nec/shared", "Never")), 204);
  ASSERT_TRUE(answered(3));
  EXPECT_TRUE(answer(3)->contains("err"));
  EXPECT_FALSE(visible("~nec/shared", "Never"));
}

TEST_F(RemoteTest, ARefusalByTheHostChangesNothing) {
  ship.remote_latency(100ms);
  auto id = ship.notes_json("~nec/shared").at(0)["id"];
  // The same seed's first shared note is updated with expectedRevision 0 further down, so 7 does
  // not match and the host turns the update down.
  Json stale = {{"_flag", "~nec/shared"},
                {"update-note",
                 {{"noteId", id},
                  {"notebookId", notebook_id(ship, "~nec/shared")},
                  {"expectedRevision", 7},
                  {"bodyMd", "lost?\n"}}}};
  auto before = ship.notes_json("~nec/shared");
  ASSERT_EQ(put_poke(2, stale), 204);
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answer(2)->value("ok", ""), "ok") << "our ship forwarded it";
  // Without this wait the comparison below could pass merely because the action had not arrived
  // yet.
  ASSERT_TRUE(eventually([&] { return ship.remote_in_flight() == 0; }));
  // Compares the whole records, so a changed revision or time stamp would show as well as a
  // changed body.
  EXPECT_EQ(ship.notes_json("~nec/shared"), before);
  EXPECT_TRUE(updates().empty()) << "no event for a refused action";
}

TEST(DevshipProgram, FarNotebooksTakeAFewHundredMillisecondsByDefault) {
  // Port 0 lets the system choose a free port, so the address has to be read from the line the
  // program prints. No latency is given, which leaves the default in force.
  Program p({"--port", "0", "--seed", tandrel::testing::sample_seed()});
  auto url = p.line();
  ASSERT_TRUE(url);
  OtherUser user(*url, kCode);
  httplib::Client http(*url);
  auto login = http.Post("/~/login", "password=" + kCode, "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  auto cookie = login->get_header_value("Set-Cookie");
  // Keeps the "name=value" part and drops the attributes after the first semicolon.
  httplib::Headers headers{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  // A failed scry gives an empty array, on which the at(0) calls below throw.
  auto notes = [&] {
    auto r = http.Get("/~/scry/notes/v0/notes/~nec/shared.json", headers);
    return r && r->status == 200 ? Json::parse(r->body) : Json::array();
  };
  std::uint64_t shared_id = 0;
  if (auto r = http.Get("/~/scry/notes/v0/notebooks.json", headers); r && r->status == 200)
    for (const auto& e : Json::parse(r->body))
      if (e["host"] == "~nec") shared_id = e["notebook"]["id"];
  ASSERT_NE(shared_id, 0u);
  auto note = notes().at(0)["id"];
  auto start = Clock::now();
  ASSERT_TRUE(user.poke({{"_flag", "~nec/shared"},
                         {"update-note",
                          {{"noteId", note},
                           {"notebookId", shared_id},
                           {"expectedRevision", 0},
                           {"bodyMd", "changed far\n"}}}}));
  ASSERT_TRUE(eventually([&] { return notes().at(0)["bodyMd"] == "changed far\n"; }));
  EXPECT_GE(Clock::now() - start, 300ms);
}

}  // namespace
}  // namespace devship::testing
