// What the running program makes of a "select" request on its control socket.
#include "commands/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/strict.hpp"
#include "sync/loop/selection.hpp"

namespace tandrel::commands {
namespace {

using Flags = std::vector<std::string>;

// The parsed request has two layers. The outer one is empty when the text is not a select request
// at all. The inner one holds either the flags or the reason a select was refused.
TEST(ControlSelect, ReadsTheFlagsOrSaysWhatIsWrong) {
  struct Case {
    std::string request;
    bool is_select;
    Flags flags;       // when taken
    std::string says;  // when refused
  };
  // Three flags go in and two come out in the first case, because a repeated flag is dropped and
  // the rest keep their order. An empty list is a valid selection of nothing. A second key beside
  // "select" makes the request something else, even if the list itself is good.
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
    if (!parsed) continue;
    // An empty reason marks a case that must be taken, so the case with no flags and no reason
    // expects an empty selection, not a refusal.
    if (c.says.empty()) {
      ASSERT_TRUE(*parsed) << parsed->error();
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
  sync::Selection selection(Flags{"~zod/work", "~zod/journal"});
  Flags applied;
  Flags seen_then;
  const auto answer = answer_select(R"({"select": ["~zod/work"]})", selection,
                                    "/home/me/.config/tandrel/config.json",
                                    [&](Flags flags) -> std::expected<void, std::string> {
                                      // The selection is read from inside the engine's callback.
                                      // Reading it after answer_select returned could not tell
                                      // which of the two changed first.
                                      seen_then = selection.flags();
                                      applied = std::move(flags);
                                      return {};
                                    });
  ASSERT_TRUE(answer);
  EXPECT_EQ(seen_then, Flags{"~zod/work"});
  EXPECT_EQ(applied, Flags{"~zod/work"});
  // Both sides are parsed before they are compared, so the spacing of the answer does not matter.
  EXPECT_EQ(json::parse_strict(*answer).value(), json::parse_strict(R"({"selected": ["~zod/work"],
                                   "saved_in": "/home/me/.config/tandrel/config.json"})")
                                                     .value());

  // An engine failure is still an answer to the caller: the outer value is present and the
  // engine's words sit under "error".
  const auto refused = answer_select(
      R"({"select": ["~zod/home"]})", selection, "/c.json",
      [](Flags) -> std::expected<void, std::string> { return std::unexpected("Not connected"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"error":"Not connected"})");
  // This is no select request, so there is no answer and the empty callback is not needed.
  EXPECT_FALSE(answer_select(R"({"held": null})", selection, "/c.json", {}));
}

}  // namespace
}  // namespace tandrel::commands
