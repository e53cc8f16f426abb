// `tandrel status` in words: each fact of the running program's answer, and
// an answer missing pieces read as unknown.
#include "commands/status_text.hpp"

#include <gtest/gtest.h>

namespace tandrel::commands {
namespace {

using Json = ::tandrel::json::Json;

constexpr std::uint64_t kNow = 1'800'000'000;

// Wraps a status the way the running program answers, with the notebooks and the sync directory
// beside the status and not inside it.
Json answer(Json status) {
  return Json{{"status", std::move(status)},
              {"notebooks", {"~zod/work", "~zod/journal"}},
              {"sync_dir", "/home/u/Notes"}};
}

TEST(StatusText, SaysEachFactInWords) {
  // The numbers are picked to show the rounding. 125 seconds ago reads as 2 min, 3355443 bytes
  // over 1048576 give 3.2 MB, 209715200 give 200.0 MB, and 43008 over 1024 give 42 KB.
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
      {"store", {{"bytes", 3355443}, {"cap", 209715200}, {"file", 43008}}},
      {"sync",
       {{"state", "needs_you"},
        {"lines",
         {"Needs you: 2 conflicts",
          "Retrying: 3 changes not yet on ~zod at http://127.0.0.1:8080; next try in 8 s",
          "Why: the ship did not answer"}}}}};
  // The lines under "sync" come first and word for word; those after them are built from the
  // single fields. The whole list is compared, so a new, missing or moved line fails here.
  EXPECT_EQ(status_lines(answer(live), kNow),
            (std::vector<std::string>{
                "Needs you: 2 conflicts",
                "Retrying: 3 changes not yet on ~zod at http://127.0.0.1:8080; next try in 8 s",
                "Why: the ship did not answer",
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

TEST(StatusText, AnAnswerMissingPiecesReadsAsUnknown) {
  // The status is a number instead of an object, and the notebooks and directory are absent. Lines
  // that are always shown fall back to a default such as "?" or "not yet", while those for held
  // deletions, replaced texts and kept texts are left out. Wrong types must be taken as missing
  // and not throw.
  EXPECT_EQ(
      status_lines(Json{{"status", 7}}, kNow),
      (std::vector<std::string>{"State: unknown (the running program did not say)",
                                "Notebooks: none selected (tandrel select)", "Sync directory: ?",
                                "Last sync: not yet", "Waiting: nothing", "Conflicts: none"}));
}

}  // namespace
}  // namespace tandrel::commands
