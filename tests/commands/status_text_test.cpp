// `tandrel status` in words: each fact of the running program's answer, and
// an answer missing pieces read as unknown.
#include "commands/status_text.hpp"

#include <gtest/gtest.h>

namespace tandrel::commands {
namespace {

using Json = ::tandrel::json::Json;

constexpr std::uint64_t kNow = 1'800'000'000;

Json answer(Json status) {
  return Json{{"status", std::move(status)},
              {"notebooks", {"~zod/work", "~zod/journal"}},
              {"sync_dir", "/home/u/Notes"}};
}

TEST(StatusText, SaysEachFactInWords) {
  const Json live = {
      {"connected", true},
      {"ship", "~zod"},
      {"url", "http://127.0.0.1:8080"},
      {"last_sync", kNow - 125},
      {"conflicts", 2},
      {"state", "live"},
      {"waiting", {{"changes", 3}, {"reason", "the ship did not answer"}, {"retry_at", kNow + 8}}},
      {"held", {{{"flag", "~zod/work"}, {"notes", 60}}}},
      {"versions",
       {{"reason", ".tandrel/versions.db cannot be used: a directory is in its place"}}},
      {"store", {{"bytes", 3355443}, {"cap", 209715200}, {"file", 43008}}}};
  EXPECT_EQ(status_lines(answer(live), kNow),
            (std::vector<std::string>{
                "Syncing with ~zod at http://127.0.0.1:8080",
                "Notebooks: ~zod/work, ~zod/journal",
                "Sync directory: /home/u/Notes",
                "Last sync: 2 min ago",
                "Waiting: 3 changes, next try in 8 s: the ship did not answer",
                "Holding 60 deletions in ~zod/work: tandrel deletions --confirm or --restore",
                "Replaced texts: not kept now, .tandrel/versions.db cannot be used: a directory is "
                "in its place (tried again as texts are replaced)",
                "Kept texts: 3.2 MB of 200.0 MB (42 KB on disk)",
                "Conflicts: 2 (tandrel conflicts lists them)",
            }));
}

TEST(StatusText, TheLinkLinesFollowTheState) {
  struct Case {
    Json status;
    std::vector<std::string> first;  // the lines before "Notebooks: …"
  };
  const Json down = {{"state", "reconnecting"}, {"ship", "~zod"}, {"url", "http://s"}};
  const auto with_outage = [&](Json outage) {
    Json status = down;
    status["outage"] = std::move(outage);
    return status;
  };
  const Case cases[] = {
      {with_outage({{"reason", "HTTP error: cannot reach the ship"},
                    {"since", kNow - 125},
                    {"retry_at", kNow + 4}}),
       {"Not connected to ~zod at http://s for 2 min; retrying in 4 s",
        "Why: HTTP error: cannot reach the ship"}},
      // A try is running (or its time just passed).
      {with_outage(
           {{"reason", "the ship closed the event stream"}, {"since", kNow - 3}, {"retry_at", 0}}),
       {"Not connected to ~zod at http://s for 3 s; retrying now",
        "Why: the ship closed the event stream"}},
      {down, {"Not connected to ~zod at http://s; retrying", "Why: the connection was lost"}},
      {{{"state", "login_refused"}},
       {"Stopped: the ship refused the access code (get the current one with +code in the ship's "
        "Dojo, then tandrel setup)"}},
      {{{"state", "offline"}, {"connected", true}, {"ship", "~zod"}, {"url", "http://s"}},
       {"Connected to ~zod at http://s; syncing has not started"}},
      {{{"state", "offline"}, {"connected", false}}, {"Not connected to the ship"}},
  };
  for (const auto& c : cases) {
    const auto lines = status_lines(answer(c.status), kNow);
    ASSERT_GT(lines.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.first.size()), c.first);
    EXPECT_EQ(lines[c.first.size()], "Notebooks: ~zod/work, ~zod/journal");
  }
}

TEST(StatusText, AnAnswerMissingPiecesReadsAsUnknown) {
  EXPECT_EQ(status_lines(Json{{"status", 7}}, kNow),
            (std::vector<std::string>{
                "Not connected to the ship", "Notebooks: none selected (tandrel select)",
                "Sync directory: ?", "Last sync: not yet", "Waiting: nothing", "Conflicts: none"}));
}

}  // namespace
}  // namespace tandrel::commands
