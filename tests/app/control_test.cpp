// What the running program makes of the requests on its control socket.
#include "app/control.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/strict.hpp"
#include "runtime/line_socket.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/engine.hpp"
#include "sync/loop/selection.hpp"
#include "text/utf8.hpp"

namespace tandrel::app {
namespace {

using Flags = std::vector<std::string>;

// parse_select answers in two layers: the outer one is empty when the text isn't a selection
// request, so another handler may take it; the inner one holds either the flags or the reason for
// refusing them.
TEST(ControlSelect, ReadsTheFlagsOrSaysWhatIsWrong) {
  struct Case {
    std::string request;
    bool is_select;
    Flags flags;       // when taken
    std::string says;  // when refused
  };
  // A repeated flag is kept once, at its first place: work, shared, work gives work, shared. A
  // select with a wrong value is still a selection, so it's refused with a reason, while a second
  // key beside select makes the whole request something else. An empty list is a valid selection
  // of nothing.
  const std::vector<Case> cases = {
      {R"({"select": ["~zod/work", "~nec/shared", "~zod/work"]})",
       true,
       {"~zod/work", "~nec/shared"},
       ""},
      {R"({"select": []})", true, {}, ""},
      {R"({"select": "~zod/work"})", true, {}, "a selection is a list of notebook flags"},
      {R"({"select": ["zod/work"]})",
       true,
       {},
       "not a notebook flag (expected ~ship/name): zod/work"},
      {R"({"select": [7]})", true, {}, "not a notebook flag (expected ~ship/name): 7"},
      {R"({"status": null})", false, {}, ""},
      {R"({"select": [], "status": null})", false, {}, ""},
      {"not json", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto parsed = parse_select(c.request);
    ASSERT_EQ(parsed.has_value(), c.is_select);
    // Nothing lies behind an empty outer layer, so looking further would read a value that isn't
    // there.
    if (!parsed) continue;
    if (c.says.empty()) {
      ASSERT_TRUE(*parsed) << parsed->error();
      // The first star opens the outer layer, the second the flags themselves.
      EXPECT_EQ(**parsed, c.flags);
    } else {
      ASSERT_FALSE(*parsed);
      EXPECT_EQ(parsed->error(), c.says);
    }
  }
}

// The selection changes before the engine is asked (which may wait behind a
// first sync), and the answer says where the program saved it.
TEST(ControlSelect, TellsTheSelectionFirstThenTheEngine) {
  // Starts with two notebooks so that the request, which keeps one, makes a visible change.
  sync::Selection selection(Flags{"~zod/work", "~zod/journal"});
  Flags applied;
  Flags seen_then;
  const auto answer = answer_select(R"({"select": ["~zod/work"]})", selection,
                                    "/home/me/.config/tandrel/config.json",
                                    [&](Flags flags) -> std::expected<void, std::string> {
                                      // Read inside the callback: by now the selection must
                                      // already hold the new flags, even though the engine hasn't
                                      // agreed yet.
                                      seen_then = selection.flags();
                                      applied = std::move(flags);
                                      return {};
                                    });
  ASSERT_TRUE(answer);
  EXPECT_EQ(seen_then, Flags{"~zod/work"});
  EXPECT_EQ(applied, Flags{"~zod/work"});
  // Both sides are parsed first, so key order and spacing don't matter here.
  EXPECT_EQ(json::parse_strict(*answer).value(), json::parse_strict(R"({"selected": ["~zod/work"],
                                   "saved_in": "/home/me/.config/tandrel/config.json"})")
                                                     .value());

  // A failure from the callback becomes the whole answer, with no "selected" or "saved_in" beside
  // it.
  const auto refused = answer_select(
      R"({"select": ["~zod/home"]})", selection, "/c.json",
      [](Flags) -> std::expected<void, std::string> { return std::unexpected("Not connected"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"error":"Not connected"})");
  // Any other request gives no answer at all, and no callback is supplied because none should be
  // needed.
  EXPECT_FALSE(answer_select(R"({"held": null})", selection, "/c.json", {}));
}

// Sends `request` as it stands (no line end added) and reads what comes back
// until the program closes; a write the program cut short is fine.
std::string raw_ask(const std::filesystem::path& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Can't be mistaken for a JSON answer, so a failed comparison shows at once that the socket
    // wasn't reachable.
    return "(no connection)";
  }
  // Ten seconds each way: a program that never answers or never closes fails the test instead of
  // hanging it.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (std::size_t sent = 0; sent < request.size();) {
    // Without MSG_NOSIGNAL, writing after the program has closed its end would raise SIGPIPE and
    // kill the whole test run.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Not a failure: an oversized request may be refused before all of it is sent, and the answer
    // is still worth reading.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // Ends on 0, when the program closes, and on -1, such as a timeout; what arrived before is kept.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer;
}

// The program's socket as the apps serve it: a selection first, then the
// engine; the selection's own step here fails on "~boom/now".
class ControlSocket : public ::testing::Test {
 protected:
  ControlSocket() {
    engine_.settings.sync_dir = "/home/me/Caf\xe9 notes";  // a Latin-1 name
    server_ = std::move(
        runtime::LineServer::listen(
            path_,
            [this](const std::string& request) {
              const auto apply =
                  [](std::vector<std::string> flags) -> std::expected<void, std::string> {
                // Carries a broken byte and a line end; the client must see only the fixed
                // "request failed" text, none of this.
                if (flags == Flags{"~boom/now"}) throw std::runtime_error("lost\xff\n");
                // Every other valid selection fails here, with a path that isn't valid UTF-8.
                return std::unexpected("cannot save /home/me/caf\xe9.json");
              };
              // An empty result means the request wasn't a selection, so it falls through to the
              // engine.
              if (auto answer = answer_select(request, *engine_.selection, "/c.json", apply))
                return std::move(*answer);
              return answer_control(engine_, request);
            },
            control_faults())
            .value());
  }

  std::string ask(const std::string& request) { return raw_ask(path_, request + "\n"); }

  testing::TempDir tmp_;
  std::filesystem::path path_ = tmp_.path() / "run" / "control.sock";
  sync::SyncEngine engine_{sync::EngineSettings{}};
  // Declared last so that it's destroyed first: its handler reaches engine_ through `this`, and
  // its socket lies inside tmp_.
  std::unique_ptr<runtime::LineServer> server_;
};

TEST_F(ControlSocket, ABadRequestIsAnsweredWithAnErrorAndTheNextIsAnswered) {
  // Balanced brackets, 300 deep, yet the expected answer is the same as for text that isn't JSON.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string request;  // sent with a line end unless it is too long
    std::string answer;   // without its line end
  };
  // Anything but an object with exactly one key, in valid UTF-8, is "not a request"; a known name
  // with a value of the wrong type is an unknown request. Control characters come back spelled
  // out, ESC as \x1b, so an answer can't drive the terminal that prints it. A lone \xe9 comes back
  // as U+FFFD, the bytes ef bf bd.
  const std::vector<Case> cases = {
      {"not json", R"({"error":"not a request"})"},
      {"[1, 2]", R"({"error":"not a request"})"},
      {R"("held")", R"({"error":"not a request"})"},
      {"{}", R"({"error":"not a request"})"},
      {R"({"held": null, "status": null})", R"({"error":"not a request"})"},
      {R"({"held": null, "held": null})", R"({"error":"not a request"})"},
      {R"({"held": )" + deep + "}", R"({"error":"not a request"})"},
      {"{\"confirm\": \"~zod/caf\xe9\"}", R"({"error":"not a request"})"},
      {"\xff\xfe{}", R"({"error":"not a request"})"},
      {std::string(R"({"confirm": "~zod/a)") + '\0' + "b\"}", R"({"error":"not a request"})"},
      {R"({"confirm": 7})", R"({"error":"unknown request `confirm`"})"},
      {R"({"\u001b[2Jwipe\n": 1})", R"({"error":"unknown request `\\x1b[2Jwipe\\n`"})"},
      {R"({"select": ["~boom/now"]})", R"({"error":"the request failed; see the program's log"})"},
      {R"({"select": ["~zod/work"]})", "{\"error\":\"cannot save /home/me/caf\xef\xbf\xbd.json\"}"},
      {R"({"select": ["\u001b"]})",
       R"({"error":"not a notebook flag (expected ~ship/name): \\x1b"})"},
      {std::string(runtime::kMaxRequest + 1, ' '), R"({"error":"the request is too long"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    // One byte over the limit and no line end: size alone must bring the refusal, without waiting
    // for the line to finish.
    const bool too_long = c.request.size() > runtime::kMaxRequest;
    EXPECT_EQ(too_long ? raw_ask(path_, c.request) : ask(c.request), c.answer + "\n");
    // Asked over a new connection after each bad request, to show that the server outlived it.
    EXPECT_EQ(ask(R"({"held": null})"), "{\"held\":[]}\n");
  }
}

// Texts from files and the ship reach the status answer as they are; the
// answer stays valid UTF-8 whatever they hold.
TEST_F(ControlSocket, AStatusCarryingBrokenTextsIsValidUtf8) {
  engine_.link->set(sync::LinkState::Reconnecting);
  // These are the first two bytes of a three-byte character; together they become one U+FFFD, not
  // two.
  engine_.link->lost("the ship said: \xe2\x80", 100);  // cut inside a character
  engine_.link->set_waiting(
      sync::Waiting{.changes = 1, .reason = "cannot read caf\xe9.md", .retry_at = 108});
  engine_.link->set_held(
      {{.flag = "~zod/caf\xe9", .notes = 3, .here = {.paths = {"Work/caf\xe9.md"}, .count = 3}}});
  const std::string answer = ask(R"({"status": null})");
  ASSERT_TRUE(text::utf8::is_valid(answer)) << answer;
  const auto value = json::parse_strict(answer);
  ASSERT_TRUE(value) << answer;
  EXPECT_EQ((*value)["status"]["outage"]["reason"], "the ship said: \xef\xbf\xbd");
  EXPECT_EQ((*value)["status"]["waiting"]["reason"], "cannot read caf\xef\xbf\xbd.md");
  EXPECT_EQ((*value)["status"]["held"][0]["flag"], "~zod/caf\xef\xbf\xbd");
  EXPECT_EQ((*value)["sync_dir"], "/home/me/Caf\xef\xbf\xbd notes");
  EXPECT_EQ((*value)["status"]["held"][0]["here"]["paths"][0], "Work/caf\xef\xbf\xbd.md");
  // Compared as exact text, so this also fixes the alphabetical key order. The sides left unset,
  // before and ship, still appear with count 0 and no paths, and a count of 3 may stand beside a
  // single path.
  EXPECT_EQ(ask(R"({"held": null})"),
            "{\"held\":[{\"before\":{\"count\":0,\"paths\":[]},\"flag\":\"~zod/caf\xef\xbf\xbd\","
            "\"here\":{\"count\":3,\"paths\":[\"Work/caf\xef\xbf\xbd.md\"]},\"notes\":3,"
            "\"ship\":{\"count\":0,\"paths\":[]}}]}\n");
}

}  // namespace
}  // namespace tandrel::app
