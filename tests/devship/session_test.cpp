// Login, cookies, sessions, name/host and scry: what a real ship accepts and
// what it refuses, in both eras.
#include "wire.hpp"

namespace devship::testing {
namespace {

// Holds no state: the parameter is the era, and each test builds its own ship from it, so one
// test's sessions cannot reach another.
class SessionTest : public ::testing::TestWithParam<Era> {};

// The lambda names the instances, so a failure reads "E23" or "E25" rather than an index.
INSTANTIATE_TEST_SUITE_P(Eras, SessionTest, ::testing::Values(Era::E23, Era::E25),
                         [](const auto& info) { return info.param == Era::E23 ? "E23" : "E25"; });

TEST_P(SessionTest, LoginAnswersPerEraAndSetsTheCookie) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  auto r = c.login();
  ASSERT_TRUE(r);
  auto cookie = r->get_header_value("Set-Cookie");
  // The pattern must match the whole header. A token is "0v", one to five characters, then one or
  // more dotted groups of exactly five, as in 0v1.abcde.fghij.
  EXPECT_THAT(cookie,
              ::testing::MatchesRegex(
                  R"(urbauth-~zod=0v[0-9a-v]{1,5}(\.[0-9a-v]{5})+; Path=/; Max-Age=[0-9]+)"));
  if (GetParam() == Era::E25) {
    EXPECT_EQ(r->status, 200);
    // The newer era repeats the token in the body: the cookie pair without its name.
    EXPECT_EQ(r->body, c.cookie.substr(std::string("urbauth-~zod=").size()));
    // 2592000 seconds are 30 days; the older era's 604800 below are 7.
    EXPECT_NE(cookie.find("Max-Age=2592000"), std::string::npos);
  } else {
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos);
  }
  auto name = c.get("/~/name");
  EXPECT_EQ(name->status, 200);
  EXPECT_EQ(name->body, "~zod");
}

TEST_P(SessionTest, LoginRefusesWhatARealShipRefuses) {
  Ship ship(fast_options(GetParam()));
  struct Case {
    std::string method, body;
    int status;
    // Set for a wrong password and not for a missing one, although both answer 400.
    bool incorrect_notice;
  } cases[] = {
      {"POST", "password=wrong-code", 400, true}, {"POST", "", 400, false},
      {"POST", "code=" + kCode, 400, false},      {"GET", "", 200, false},
      {"PUT", "password=" + kCode, 405, false},   {"DELETE", "", 405, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.body);
    httplib::Client http(ship.url());
    // The request is built by hand so that one loop can send any method, PUT and DELETE included.
    httplib::Request req;
    req.method = k.method;
    req.path = "/~/login";
    req.body = k.body;
    auto r = http.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    // Compares two booleans, so the notice must also be absent where it is not expected.
    EXPECT_EQ(r->body.find("Key is incorrect") != std::string::npos, k.incorrect_notice);
    // No owner session came of it.
    Client after(ship);
    // If the answer set no cookie, this is an empty string and `after` sends no Cookie header at
    // all.
    after.cookie =
        r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
    // Holds for a guest's name and for an error body alike, so the check serves both eras.
    EXPECT_NE(after.get("/~/name")->body, "~zod");
  }
}

TEST_P(SessionTest, LoginBodyIsAFormWhateverItsContentType) {
  Options o = fast_options(GetParam());
  // Holds every character that a form treats specially: the separators, the plus sign, the percent
  // sign and a space.
  o.code = "a&b=c+d%e f";
  Ship ship(o);
  Client plain(ship);
  // The JS client sends text/plain; the body is still read as a form.
  auto r = plain.post("/~/login", "password=a%26b%3Dc%2Bd%25e+f", "text/plain;charset=UTF-8");
  ASSERT_TRUE(r);
  // Below 300 covers both eras' answers to a login, 200 and 204.
  EXPECT_LT(r->status, 300);
  EXPECT_EQ(plain.get("/~/name")->body, "~zod");
  // Sent raw, the same code is split at "&" and refused.
  Client raw(ship);
  // The password ends at the "&", so the ship compares just "a" with the code.
  EXPECT_EQ(
      raw.post("/~/login", "password=a&b=c+d%e f", "application/x-www-form-urlencoded")->status,
      400);
}

TEST_P(SessionTest, LoginWithRedirectAnswers303) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  auto r = c.post("/~/login", "password=" + kCode + "&redirect=/apps/notes",
                  "application/x-www-form-urlencoded");
  // The HTTP client does not follow redirects by default, so the 303 itself is seen here.
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/apps/notes");
  // The redirect answer carried the session cookie too, or this would name a guest.
  EXPECT_EQ(c.get("/~/name")->body, "~zod");
}

TEST_P(SessionTest, CookieWithExtraPairsIsAcceptedAndRefreshedOnEveryAnswer) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  c.login();
  // Copied because the client replaces its cookie from the answers it gets.
  std::string token = c.cookie;
  // Older JS clients send the whole set-cookie value back.
  c.cookie = "theme=dark; " + token + "; Path=/; Max-Age=604800";
  // This answer's cookie replaces the long value in the client, so the requests below send the
  // plain pair again.
  auto r = c.get("/~/name");
  EXPECT_EQ(r->body, "~zod");
  // The refreshed cookie starts with the very same pair: the token is renewed, not exchanged for
  // another.
  EXPECT_EQ(r->get_header_value("Set-Cookie").substr(0, token.size()), token);
  // Refreshed on a scry and on a 404 too.
  EXPECT_EQ(c.get("/~/scry/notes/v0/notebooks.json")
                ->get_header_value("Set-Cookie")
                .substr(0, token.size()),
            token);
  EXPECT_EQ(c.get("/no/such/page")->get_header_value("Set-Cookie").substr(0, token.size()), token);
}

TEST_P(SessionTest, UnknownOrExpiredTokenIs401InE25AndAGuestInE23) {
  Ship ship(fast_options(GetParam()));
  Client owner(ship);
  owner.login();
  // Has the form of a real token but was never issued, so it is refused for being unknown and not
  // for its shape.
  std::string stale = "urbauth-~zod=0v1.abcde.fghij";
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expired session" : "never-issued token");
    Client c(ship);
    if (expire) {
      ship.expire_sessions();
      // The owner's client made no request since the expiry, so it still holds the token from its
      // login.
      c.cookie = owner.cookie;
    } else {
      c.cookie = stale;
    }
    std::string sent = c.cookie.substr(c.cookie.find('=') + 1);
    // One client serves all three paths. In the newer era it goes on sending the same token, since
    // it ignores a cookie set with Max-Age=0.
    for (std::string path : {"/~/name", "/~/scry/notes/v0/notebooks.json", "/~/host"}) {
      SCOPED_TRACE(path);
      auto r = c.get(path);
      if (GetParam() == Era::E25) {
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body, "bad session auth");
        // The refused token comes back with Max-Age=0, which tells a browser to drop the cookie.
        EXPECT_EQ(r->get_header_value("Set-Cookie"),
                  "urbauth-~zod=" + sent + "; Path=/; Max-Age=0");
      } else if (path == "/~/name") {
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body, "~zod");  // a guest now
      }
    }
  }
}

TEST_P(SessionTest, BearerTokenIsReadOnlyByNewerShips) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  c.login();
  std::string token = c.cookie.substr(c.cookie.find('=') + 1);
  // A bare HTTP client, so that no cookie goes along and the bearer token alone decides.
  httplib::Client http(ship.url());
  auto r = http.Get("/~/name", {{"Authorization", "Bearer " + token}});
  // Both sides are booleans: the newer era must know the owner, and the older one must not.
  EXPECT_EQ(r->body == "~zod", GetParam() == Era::E25);
}

TEST_P(SessionTest, HeadersAreReadExactlyAsStrictlyAsTheShipReadsThem) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  c.login();
  const std::string pair = c.cookie, token = pair.substr(pair.find('=') + 1);
  const bool e25 = GetParam() == Era::E25;
  // In order: a foreign or unusable Authorization header does not hide a good cookie; a quoted
  // value is accepted; pairs joined by ";" without a space are not split; a second Cookie header
  // is read in the newer era alone.
  struct Case {
    httplib::Headers headers;
    bool owner;
  } cases[] = {
      {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"Cookie", pair}}, true},
      {{{"Authorization", "Bearer not-a-token"}, {"Cookie", pair}}, true},
      {{{"Cookie", "urbauth-~zod=\"" + token + "\""}}, true},
      {{{"Cookie", "theme=dark;" + pair}}, false},
      {{{"Cookie", "theme=dark"}, {"Cookie", pair}}, e25},
  };
  for (const auto& k : cases) {
    httplib::Client http(ship.url());
    auto r = http.Get("/~/name", k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body == "~zod", k.owner) << k.headers.begin()->second;
  }

  // Last-Event-ID acks only as plain decimal digits; any size is a number.
  c.put("/~/channel/l", Json::array({subscribe(1, "~zod/work")}));
  // The channel holds two events, the watch ack and the snapshot. Reading "+1" or "1x" as 1 would
  // ack some of them and shorten the queue below 2.
  for (std::string id : {"+1", "-1", "1x"}) {
    // Passed as a raw header line because the reader's own last_event_id parameter takes nothing
    // but a number.
    EventStream s(ship, "l", c.cookie, std::nullopt, {"Last-Event-ID: " + id});
    ASSERT_TRUE(s.wait_events(2));
    EXPECT_EQ(ship.queued_events("l"), std::optional<std::size_t>(2)) << id;
  }
  // Thirty digits do not fit in 64 bits, yet the value must count as later than both events and so
  // empty the queue.
  EventStream s(ship, "l", c.cookie, std::nullopt,
                {"Last-Event-ID: 123456789012345678901234567890"});
  ASSERT_TRUE(s.wait_events(2));
  EXPECT_EQ(ship.queued_events("l"), std::optional<std::size_t>(0));
}

TEST_P(SessionTest, NameAndHost) {
  Ship ship(fast_options(GetParam()));
  Client guest(ship);
  // A guest's name is eight groups of six letters, four on each side of the double hyphen.
  auto name = guest.get("/~/name");
  EXPECT_EQ(name->status, 200);
  EXPECT_EQ(name->get_header_value("Content-Type"), "text/plain");
  // A comet-length guest identity.
  EXPECT_THAT(name->body,
              ::testing::MatchesRegex(R"(~[a-z]{6}(-[a-z]{6}){3}--[a-z]{6}(-[a-z]{6}){3})"));
  // The client sends back any cookie the first answer set, so the ship can recognise the same
  // guest.
  EXPECT_EQ(guest.get("/~/name")->body, name->body) << "a guest keeps its identity";
  // The host is the ship itself whoever asks, unlike the name, which belongs to the session.
  EXPECT_EQ(guest.get("/~/host")->body, "~zod");
  EXPECT_EQ(guest.post("/~/host", "", "text/plain")->body, "~zod");
  EXPECT_EQ(guest.post("/~/name", "", "text/plain")->status, 405);
}

TEST_P(SessionTest, LogoutEndsTheSession) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  c.login();
  std::string token = c.cookie;
  auto r = c.post("/~/logout", "", "text/plain");
  EXPECT_EQ(r->status, 303);
  EXPECT_NE(r->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // Puts the ended session's cookie back, so the next request shows what the ship makes of it and
  // not of a missing cookie.
  c.cookie = token;
  // The older era answers 200 because an unknown token makes the caller a guest there.
  EXPECT_EQ(c.get("/~/name")->status, GetParam() == Era::E25 ? 401 : 200);
}

TEST_P(SessionTest, ChangingTheCodeEndsOwnerSessions) {
  Ship ship(fast_options(GetParam()));
  Client c(ship);
  c.login();
  ship.change_code("new-code");
  // The old cookie gives an error body in one era and a guest's name in the other; neither is the
  // owner's.
  EXPECT_NE(c.get("/~/name")->body, "~zod");
  Client old(ship);
  EXPECT_EQ(old.login(kCode)->status, 400);
  Client fresh(ship);
  EXPECT_LT(fresh.login("new-code")->status, 300);
}

// Runs in the newer era alone, the default of fast_options().
class ScryTest : public ::testing::Test {
 protected:
  Ship ship{fast_options()};
  Client owner{ship};
  // Scries need the owner's session; a guest gets 403.
  void SetUp() override { ASSERT_EQ(owner.login()->status, 200); }
  // Takes the path without ".json" and adds it. The two checks do not stop the test, but a body
  // that is not JSON makes parse throw.
  Json scry(const std::string& path) {
    auto r = owner.get("/~/scry/notes" + path + ".json");
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return Json::parse(r->body);
  }
};

TEST_F(ScryTest, RecordsHaveTheAgentsShapes) {
  Json notebooks = scry("/v0/notebooks");
  ASSERT_EQ(notebooks.size(), 3u);
  std::set<std::string> flags;
  for (const auto& e : notebooks) {
    flags.insert(e["host"].get<std::string>() + "/" + e["flagName"].get<std::string>());
    for (auto key : {"id", "title", "createdBy", "createdAt", "updatedAt"})
      EXPECT_TRUE(e["notebook"].contains(key)) << key;
  }
  EXPECT_EQ(flags, (std::set<std::string>{"~zod/work", "~zod/journal", "~nec/shared"}));

  Json folders = scry("/v0/folders/~zod/work");
  std::map<std::string, Json> by_name;
  for (const auto& f : folders) by_name[f["name"]] = f;
  ASSERT_TRUE(by_name.contains("/"));
  EXPECT_TRUE(by_name["/"]["parentFolderId"].is_null());
  // The folders nest as "/", Projects, Archive/2024, Deep. The slash in "Archive/2024" is part of
  // one folder's name and does not make two levels.
  EXPECT_EQ(by_name["Projects"]["parentFolderId"], by_name["/"]["id"]);
  EXPECT_EQ(by_name["Archive/2024"]["parentFolderId"], by_name["Projects"]["id"]);
  EXPECT_EQ(by_name["Deep"]["parentFolderId"], by_name["Archive/2024"]["id"]);

  Json notes = scry("/v0/notes/~zod/work");
  std::set<std::string> titles;
  for (const auto& n : notes) {
    titles.insert(n["title"]);
    for (auto key : {"id", "notebookId", "folderId", "title", "bodyMd", "createdBy", "createdAt",
                     "updatedBy", "updatedAt", "revision"})
      EXPECT_TRUE(n.contains(key)) << key;
    // The parser gives this type to whole numbers without a minus sign, so a revision written as
    // 1.0 or as a string would fail.
    EXPECT_TRUE(n["revision"].is_number_unsigned());
  }
  // The two titles differ in case alone, and both must be kept.
  EXPECT_TRUE(titles.contains("Roadmap") && titles.contains("roadmap"));
  EXPECT_TRUE(titles.contains("Plans: Q3/Q4?"));

  Json journal = scry("/v0/notes/~zod/journal");
  EXPECT_EQ(journal[0]["title"], "Café über Straße");
  EXPECT_EQ(scry("/v0/notes/~nec/shared").size(), 2u);
}

TEST_F(ScryTest, RefusalsAndFailures) {
  // The 404 cases are an unknown notebook, an unknown host, an unknown path, a missing ".json" and
  // an unknown app; a scry that names nothing is a 400.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/~/scry/notes/v0/notes/~zod/nope.json", 404},
      {"/~/scry/notes/v0/notes/~bus/work.json", 404},
      {"/~/scry/notes/v0/whatever.json", 404},
      {"/~/scry/notes/v0/notebooks", 404},
      {"/~/scry/other/v0/notebooks.json", 404},
      {"/~/scry/", 400},
  };
  for (const auto& k : cases) {
    auto r = owner.get(k.path);
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html") << k.path;
  }
  EXPECT_EQ(owner.post("/~/scry/notes/v0/notebooks.json", "", "text/plain")->status, 405);

  Client guest(ship);
  // A caller without a cookie is a guest and gets 403, whereas a stale token gets 401 in this era.
  EXPECT_EQ(guest.get("/~/scry/notes/v0/notebooks.json")->status, 403);

  ship.fail_scries(500);
  EXPECT_EQ(owner.get("/~/scry/notes/v0/notebooks.json")->status, 500);
  // 0 switches the failure off again; until then the scry answers with the given status.
  ship.fail_scries(0);
  EXPECT_EQ(owner.get("/~/scry/notes/v0/notebooks.json")->status, 200);
}

TEST_F(ScryTest, OverridesReplaceOneAnswerUntilCleared) {
  ship.override_response("GET", "/~/scry/notes/v0/notebooks.json", 200, "application/json",
                         "{\"a\":1}");
  // The extra newline tells this answer apart from the ship's own, which is checked after the
  // overrides are cleared.
  ship.override_response("GET", "/~/name", 200, "text/plain", "~zod\n");
  EXPECT_EQ(owner.get("/~/scry/notes/v0/notebooks.json")->body, "{\"a\":1}");
  EXPECT_EQ(owner.get("/~/name")->body, "~zod\n");
  EXPECT_EQ(owner.get("/~/scry/notes/v0/folders/~zod/work.json")->status, 200) << "only that path";
  ship.clear_overrides();
  EXPECT_EQ(owner.get("/~/name")->body, "~zod");
}

TEST(ScryIds, LargeIdsSurviveExactly) {
  Options o = fast_options();
  // With no seed file the ship's content is generated, here as the notebook ~zod/bench with 250
  // notes.
  o.seed_file.clear();
  o.generate = 250;
  o.large_ids = true;
  Ship ship(o);
  Client c(ship);
  c.login();
  auto notes = Json::parse(c.get("/~/scry/notes/v0/notes/~zod/bench.json")->body);
  ASSERT_EQ(notes.size(), 250u);
  std::set<std::uint64_t> ids;
  for (const auto& n : notes) {
    // Above 2^53 a double cannot hold every whole number: 9007199254740993 would become
    // 9007199254740992. A reader that goes through doubles could therefore merge two ids.
    EXPECT_GT(n["id"].get<std::uint64_t>(), std::uint64_t{1} << 53);
    ids.insert(n["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(ids.size(), 250u) << "ids above 2^53 must stay distinct";
  auto folders = Json::parse(c.get("/~/scry/notes/v0/folders/~zod/bench.json")->body);
  EXPECT_GT(folders.size(), 2u);
}

TEST(ShipOptions, BadSeedsAndNamesAreRefusedAtStart) {
  Options o = fast_options();
  // The name lacks its leading "~".
  o.ship = "zod";
  EXPECT_THROW(Ship{o}, std::runtime_error);
  // Starts from good options again, so the second refusal can come from the seed path alone.
  o = fast_options();
  o.seed_file = "/nonexistent/seed.json";
  EXPECT_THROW(Ship{o}, std::runtime_error);
}

}  // namespace
}  // namespace devship::testing
