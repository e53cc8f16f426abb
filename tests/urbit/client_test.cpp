// The ship session against the simulated ship over real loopback HTTP.
#include "urbit/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <devship/ship.hpp>

#include "support/build_paths.hpp"
#include "support/note_tables.hpp"

namespace tandrel::urbit {
namespace {

using testing::parse_notes;

// Each TEST_P here runs twice, once for every era listed in the suite below, and builds its own
// ship, so overrides and expired sessions never carry over from one test to another.
class ClientTest : public ::testing::TestWithParam<devship::Era> {
 protected:
  // GetParam() only has a value while a TEST_P is running, so a plain TEST cannot call this. The
  // code is a parameter because one test needs a ship with an unusual one.
  static devship::Options options(std::string code = "lidlut-tabwed-pillex-ridrup") {
    devship::Options o;
    o.code = std::move(code);
    o.era = GetParam();
    o.seed_file = tandrel::testing::sample_seed();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Eras, ClientTest, ::testing::Values(devship::Era::E23, devship::Era::E25),
                         [](const auto& info) {
                           // The string becomes a suffix of the test name, and gtest requires
                           // suffixes to be unique. A third era would fall into the "E25" arm and
                           // clash, so extend this together with the list of values.
                           return info.param == devship::Era::E23 ? "E23" : "E25";
                         });

TEST_P(ClientTest, LogsInLearnsTheNameAndReadsEveryRecordKind) {
  devship::Ship ship(options());
  // Three slashes, so that stripping only one would leave a base URL that differs from the ship's
  // own.
  UrbitClient client(ship.url() + "///");
  EXPECT_EQ(client.base_url(), ship.url());
  ASSERT_TRUE(client.login(ship.code())) << client.login(ship.code()).error().display();
  EXPECT_EQ(client.ship_name(), "~zod");

  auto notebooks = client.get_notebooks();
  ASSERT_TRUE(notebooks) << notebooks.error().display();
  // The expected value is the ship's own JSON put through the parser, so this compares what
  // travelled over HTTP with what the ship holds. It does not check the parser independently.
  EXPECT_EQ(*notebooks, *parse_notebook_entries(ship.notebooks_json()));
  // Without a notebook the loop below would pass having checked no folders or notes.
  ASSERT_FALSE(notebooks->empty());
  for (const auto& entry : *notebooks) {
    auto folders = client.get_folders(entry.flag());
    ASSERT_TRUE(folders) << folders.error().display();
    EXPECT_EQ(*folders, *parse_folders(ship.folders_json(entry.flag())));
    auto notes = client.get_notes(entry.flag());
    ASSERT_TRUE(notes) << notes.error().display();
    EXPECT_EQ(*notes, *parse_notes(ship.notes_json(entry.flag())));
  }
}

TEST_P(ClientTest, WrongCodeFailsWithTheStatusAndItsPhrase) {
  devship::Ship ship(options());
  UrbitClient client(ship.url());
  auto result = client.login("wrong-code");
  ASSERT_FALSE(result);
  // Only the status and its phrase are pinned; whatever text follows them may change freely.
  EXPECT_THAT(result.error().display(),
              ::testing::StartsWith("Authentication failed: 400 Bad Request. "));
  EXPECT_EQ(client.ship_name(), std::nullopt);
}

TEST_P(ClientTest, AccessCodeWithFormCharactersStillLogsIn) {
  // Each of these characters means something in a form body. Sent unescaped, the value would end
  // at "a", the "+" would be read as a space and "%e " would be a broken escape, so login succeeds
  // only if the code is encoded.
  devship::Ship ship(options("a&b=c+d%e f"));
  UrbitClient client(ship.url());
  auto result = client.login("a&b=c+d%e f");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(client.ship_name(), "~zod");
}

TEST_P(ClientTest, NameAnswerIsTrimmedAndA404LeavesItUnset) {
  devship::Ship ship(options());
  ship.override_response("GET", "/~/name", 200, "text/plain", "~zod\n");
  UrbitClient trimmed(ship.url());
  ASSERT_TRUE(trimmed.login(ship.code()));
  EXPECT_EQ(trimmed.ship_name(), "~zod");

  // The name is optional: a 404 for it must not turn a good login into a failed one. A new client
  // is used because the first one already holds a name.
  ship.override_response("GET", "/~/name", 404, "text/html", "<html>404</html>");
  UrbitClient old_ship(ship.url());
  ASSERT_TRUE(old_ship.login(ship.code()));
  EXPECT_EQ(old_ship.ship_name(), std::nullopt);
}

TEST_P(ClientTest, ScryFailuresNameThePathAndStatus) {
  devship::Ship ship(options());
  UrbitClient client(ship.url());
  ASSERT_TRUE(client.login(ship.code()));

  // The error shows the scry path alone, without the "/~/scry/notes" prefix and the ".json" suffix
  // that the request URL carries.
  auto missing = client.get_folders("~zod/no-such-notebook");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Scry failed for /v0/folders/~zod/no-such-notebook: HTTP 404");

  // This client never logs in, so it has no session to send, and the answer is 403 in both eras.
  // An expired session is different: there the status depends on the era.
  UrbitClient guest(ship.url());
  auto forbidden = guest.get_notebooks();
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().display(), "Scry failed for /v0/notebooks: HTTP 403");

  ship.fail_scries(500);
  auto failed = client.get_notebooks();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Scry failed for /v0/notebooks: HTTP 500");
}

TEST_P(ClientTest, BodiesOfTheWrongShape) {
  devship::Ship ship(options());
  UrbitClient client(ship.url());
  ASSERT_TRUE(client.login(ship.code()));
  const std::string path = "/~/scry/notes/v0/notebooks.json";

  // A body that is not JSON at all is reported as an HTTP decoding error. The Json kind is kept
  // for well-formed JSON of the wrong shape, as in the next case.
  ship.override_response("GET", path, 200, "text/html", "<html>not json</html>");
  auto not_json = client.get_notebooks();
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().display(), "HTTP error: error decoding response body");

  ship.override_response("GET", path, 200, "application/json", R"({"notebooks":[]})");
  auto object = client.get_notebooks();
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().kind, UrbitError::Kind::Json);
  EXPECT_EQ(object.error().display(), "JSON parse error: invalid type: map, expected a sequence");

  ship.override_response("GET", path, 200, "application/json", "[]");
  auto empty = client.get_notebooks();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The most of a scry's answer read is the client's limit, as configured.
TEST_P(ClientTest, AScryAnswerPastTheConfiguredCapFails) {
  devship::Ship ship(options());
  // Padding with spaces keeps this a valid empty array of 2,097,154 bytes, so size is the only
  // possible ground for refusal. The roomy client below reads the same body successfully.
  const std::string answer = "[" + std::string(std::size_t{2} << 20, ' ') + "]";
  ship.override_response("GET", "/~/scry/notes/v0/notebooks.json", 200, "application/json", answer);
  UrbitClient capped(ship.url(), HttpLimits{.max_answer = std::size_t{1} << 20});
  ASSERT_TRUE(capped.login(ship.code()));
  auto refused = capped.get_notebooks();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "HTTP error: the ship's answer to /~/scry/notes/v0/notebooks.json is larger than 1 "
            "MiB; is ship_url (" +
                ship.url() + ") the ship?");
  UrbitClient roomy(ship.url());  // 64 MiB
  ASSERT_TRUE(roomy.login(ship.code()));
  EXPECT_TRUE(roomy.get_notebooks());
}

// The notes answer is read as it streams in; what it says when it is not
// a list of notes is what a whole read says.
TEST_P(ClientTest, StreamedNotesFailAsAWholeReadWould) {
  devship::Ship ship(options());
  UrbitClient client(ship.url());
  ASSERT_TRUE(client.login(ship.code()));
  auto notebooks = client.get_notebooks();
  ASSERT_TRUE(notebooks && !notebooks->empty());
  // The flag has to come from the ship, since it forms part of the path that is overridden below.
  const std::string flag = notebooks->front().flag();
  const std::string path = "/~/scry/notes/v0/notes/" + flag + ".json";
  const std::string good = R"({"id":1,"notebookId":1,"folderId":1,"title":"A","bodyMd":"a",)"
                           R"("createdBy":"~zod","createdAt":1,"updatedBy":"~zod","updatedAt":1,)"
                           R"("revision":1})";
  struct Case {
    std::string body;
    std::string error;  // empty: read
  };
  // The truncated case stops 40 characters into the second note, inside the key "title", so the
  // input ends in mid-value and counts as undecodable. In the last case the repeated key is
  // reported even though other required fields are missing too.
  const std::vector<Case> cases = {
      {"[" + good + "]", ""},
      {"<html>not json</html>", "HTTP error: error decoding response body"},
      {R"({"notes":[]})", "JSON parse error: invalid type: map, expected a sequence"},
      {"[" + good + "," + good.substr(0, 40), "HTTP error: error decoding response body"},
      {"[" + good + R"(,{"id":2}])", "JSON parse error: missing field `notebookId`"},
      {R"([{"id":1,"id":2}])", "JSON parse error: duplicate field `id`"},
  };
  for (const auto& c : cases) {
    ship.override_response("GET", path, 200, "application/json", c.body);
    std::vector<std::uint64_t> seen;
    // Returning true asks for the next note. What was seen is compared only on success, so a
    // failing body may have handed over good notes before its error.
    auto streamed = client.stream_notes(flag, [&](Note&& note) {
      seen.push_back(note.id);
      return true;
    });
    if (c.error.empty()) {
      ASSERT_TRUE(streamed) << streamed.error().display();
      EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
    } else {
      ASSERT_FALSE(streamed) << c.body;
      EXPECT_EQ(streamed.error().display(), c.error) << c.body;
    }
    // A successful read maps to the empty string, the same marker the table uses, so one
    // comparison covers both outcomes.
    auto whole = client.get_notes(flag);
    EXPECT_EQ(whole ? std::string() : whole.error().display(), c.error) << c.body;
  }
  // A handler that has what it needs stops the read early.
  ship.override_response("GET", path, 200, "application/json", "[" + good + "," + good + "]");
  int calls = 0;
  // The first call makes calls 1, and 1 < 1 is false, so the second note is never delivered.
  // Stopping this way counts as success, not as an error.
  EXPECT_TRUE(client.stream_notes(flag, [&](Note&&) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
}

TEST_P(ClientTest, ClientsOfOneConnectionShareTheLogin) {
  devship::Ship ship(options());
  UrbitClient first(ship.url());
  ASSERT_TRUE(first.login(ship.code()));
  // The session lives in the shared HTTP client, so the second client can read at once. The name
  // is not shared: it is learned during login, which this client never performed.
  auto second = UrbitClient::from_existing(ship.url() + "/", first.client());
  EXPECT_EQ(second.ship_name(), std::nullopt);
  EXPECT_TRUE(second.get_notebooks());

  // The control case: a client with its own connection is refused, which shows that the read above
  // depended on the shared login.
  UrbitClient stranger(ship.url());
  EXPECT_FALSE(stranger.get_notebooks());
}

TEST_P(ClientTest, ExpiredSessionIsRefused) {
  devship::Ship ship(options());
  UrbitClient client(ship.url());
  ASSERT_TRUE(client.login(ship.code()));
  // Sessions end on the ship's side only; the client is not told and learns of it from the next
  // answer.
  ship.expire_sessions();
  auto result = client.get_notebooks();
  ASSERT_FALSE(result);
  // A real ship answers a stale cookie with 401 (newer) or as a guest, 403 (older).
  EXPECT_EQ(result.error().status, GetParam() == devship::Era::E25 ? 401 : 403);
}

TEST(Client, UnreachableOrEmptyUrlIsATransportError) {
  // Stripping every trailing slash leaves nothing, so login has no host to reach and must report a
  // transport error.
  UrbitClient only_slashes("///");
  EXPECT_EQ(only_slashes.base_url(), "");
  auto empty = only_slashes.login("code");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, UrbitError::Kind::Transport);

  // Nothing is expected to listen on loopback port 1, so the connection is refused. Only the
  // prefix is checked, not the wording of the cause.
  UrbitClient closed("http://127.0.0.1:1");
  auto refused = closed.get_notebooks();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("HTTP error: ")) << refused.error().display();
}

TEST(Client, StatusTextsComeFromTheTable) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // 599 has no registered phrase, so it shows the fallback, which still keeps the number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tandrel::urbit
