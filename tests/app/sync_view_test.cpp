// The one state model: which state each set of facts gives, and the words
// every view takes from it (the page's header and line, the tooltip,
// `tandrel status`'s first lines). The facts that flattered before (a push
// refused on every try, an upload the ship never answers, a conflict beside
// a retry) are rows of their own.
#include "app/sync_view.hpp"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

using sync::LinkState;

// A fixed clock: each time below is an offset from it, so the expected durations are exact and no
// test depends on when it runs.
constexpr std::uint64_t kNow = 1'800'000'000;

// The healthy baseline: connected, link live, nothing sending, waiting, held or in conflict. Rows
// built from it differ only in what they change.
SyncStatus live() {
  return {
      .connected = true, .ship = "~zod", .url = "http://s", .link = LinkState::Live, .at = kNow};
}

// Applies `change` to a fresh baseline and returns the result, so no row can leak facts into
// another.
template <class F>
SyncStatus with(F change) {
  SyncStatus status = live();
  change(status);
  return status;
}

// Runs every row through sync_view at the same moment and checks the state and all four texts
// together, since a right state with wrong words would still mislead the user.
TEST(SyncView, EachSetOfFactsGivesOneStateAndItsWords) {
  // Waiting for 185 s, which is told as "3 min" (185 / 60, rounded down), with the next try 8 s
  // ahead.
  const sync::Waiting failing{.changes = 2,
                              .reason = "the ship answered HTTP 502 Bad Gateway",
                              .retry_at = kNow + 8,
                              .since = kNow - 185};
  // Down for 125 s, told as "2 min", with the next try 4 s ahead.
  const sync::Outage down{
      .reason = "HTTP error: cannot reach the ship", .since = kNow - 125, .retry_at = kNow + 4};
  // The summary gives durations only coarsely and has no countdown; the detail and the lines may
  // count seconds. An empty detail means there is nothing to add to the header.
  struct Case {
    const char* name;
    SyncStatus facts;
    SyncState state;
    std::string header;
    std::string summary;
    std::string detail;
    std::vector<std::string> lines;
  };
  // When several facts hold on a connected ship, the rows rank them: what needs the user, then a
  // lost link, then retries, then syncing. NeedsYou doesn't hide the rest: its summary and lines
  // go on with the state beneath. An upload alone moves from Syncing to Retrying with age: sent 2
  // s ago it is on its way, sent 15 s ago it counts as unanswered. In that last row the summary
  // says "under a minute" while the detail says "15 s". Without a connection, only a connect under
  // way or a connect error changes the words.
  const std::vector<Case> cases = {
      {"live, nothing waiting",
       live(),
       SyncState::InSync,
       "Connected",
       "in sync",
       "",
       {"In sync with ~zod at http://s"}},
      {"never connected",
       SyncStatus{},
       SyncState::Offline,
       "Disconnected",
       "not connected",
       "",
       {"Not connected to the ship"}},
      {"the connect at start failed",
       SyncStatus{.connect_error = "The desktop keyring is locked: unlock it"},
       SyncState::Offline,
       "Disconnected",
       "not connected: The desktop keyring is locked: unlock it",
       "",
       {"Not connected to the ship", "Why: The desktop keyring is locked: unlock it"}},
      {"connecting at start",
       SyncStatus{.syncing = true},
       SyncState::Syncing,
       "Connecting…",
       "connecting",
       "",
       {"Connecting to the ship"}},
      {"a catch-up under way",
       with([](auto& s) { s.syncing = true; }),
       SyncState::Syncing,
       "Syncing…",
       "syncing",
       "",
       {"Syncing with ~zod at http://s"}},
      {"uploads on their way",
       with([](auto& s) { s.sending = sync::Sending{.changes = 3, .since = kNow - 2}; }),
       SyncState::Syncing,
       "Syncing 3 changes…",
       "syncing 3 changes",
       "3 changes on the way",
       {"Syncing with ~zod at http://s: 3 changes on the way"}},
      // Every PUT answered 502: never "Connected".
      {"uploads refused again and again",
       with([&](auto& s) { s.waiting = failing; }),
       SyncState::Retrying,
       "Retrying…",
       "retrying — 2 changes waiting for 3 min: the ship answered HTTP 502 Bad Gateway",
       "2 changes waiting for 3 min · retrying in 8 s: the ship answered HTTP 502 Bad Gateway",
       {"Retrying: 2 changes not yet on ~zod at http://s for 3 min; next try in 8 s",
        "Why: the ship answered HTTP 502 Bad Gateway"}},
      {"a retry just failed (since not known yet)",
       with([&](auto& s) {
         // The commas run left to right, so the copy of `failing` is in place before its fields
         // are edited, and `failing` itself stays intact for later rows. A `since` of 0 means
         // unknown and drops the "for ..." part; read as a time, it would give a wait of decades.
         // A `retry_at` one second in the past reads "now": an unsigned subtraction would wrap to
         // a huge number. A single change also takes the singular.
         s.waiting = failing, s.waiting->since = 0, s.waiting->changes = 1,
         s.waiting->retry_at = kNow - 1;
       }),
       SyncState::Retrying,
       "Retrying…",
       "retrying — 1 change waiting: the ship answered HTTP 502 Bad Gateway",
       "1 change waiting · retrying now: the ship answered HTTP 502 Bad Gateway",
       {"Retrying: 1 change not yet on ~zod at http://s; next try now",
        "Why: the ship answered HTTP 502 Bad Gateway"}},
      // A frozen ship: the upload sent long ago has no answer yet.
      {"an upload unanswered",
       with([](auto& s) { s.sending = sync::Sending{.changes = 1, .since = kNow - 15}; }),
       SyncState::Retrying,
       "Waiting for the ship…",
       "retrying — the ship has not answered for under a minute (1 change on the way)",
       "1 change sent, no answer for 15 s",
       {"Retrying: ~zod at http://s has not answered for 15 s (1 change on the way)",
        "Why: the ship is slow or not answering; an upload it never answers is sent again"}},
      {"the link down",
       with([&](auto& s) { s.link = LinkState::Reconnecting, s.outage = down; }),
       SyncState::Offline,
       "Offline",
       "offline for 2 min — retrying: HTTP error: cannot reach the ship",
       "Not connected for 2 min · retrying in 4 s: HTTP error: cannot reach the ship",
       {"Not connected to ~zod at http://s for 2 min; retrying in 4 s",
        "Why: HTTP error: cannot reach the ship"}},
      {"the link down, nothing known of it",
       with([](auto& s) { s.link = LinkState::Reconnecting; }),
       SyncState::Offline,
       "Offline",
       "offline — retrying: the connection was lost",
       "Not connected · retrying: the connection was lost",
       {"Not connected to ~zod at http://s; retrying", "Why: the connection was lost"}},
      // A lost link outranks changes waiting for it and a catch-up.
      {"the link down with changes waiting",
       with([&](auto& s) {
         // Four facts at once, yet each expected text equals that of the row with only the link
         // down: neither the two waiting changes nor the catch-up may show.
         s.link = LinkState::Reconnecting, s.outage = down, s.waiting = failing, s.syncing = true;
       }),
       SyncState::Offline,
       "Offline",
       "offline for 2 min — retrying: HTTP error: cannot reach the ship",
       "Not connected for 2 min · retrying in 4 s: HTTP error: cannot reach the ship",
       {"Not connected to ~zod at http://s for 2 min; retrying in 4 s",
        "Why: HTTP error: cannot reach the ship"}},
      {"retrying outranks syncing",
       with([&](auto& s) { s.syncing = true, s.waiting = failing; }),
       SyncState::Retrying,
       "Retrying…",
       "retrying — 2 changes waiting for 3 min: the ship answered HTTP 502 Bad Gateway",
       "2 changes waiting for 3 min · retrying in 8 s: the ship answered HTTP 502 Bad Gateway",
       {"Retrying: 2 changes not yet on ~zod at http://s for 3 min; next try in 8 s",
        "Why: the ship answered HTTP 502 Bad Gateway"}},
      {"paused",
       with([](auto& s) { s.paused = true; }),
       SyncState::Paused,
       "Paused",
       "paused",
       "",
       {"Paused: nothing goes to or comes from ~zod at http://s"}},
      {"one conflict",
       with([](auto& s) { s.conflicts = 1; }),
       SyncState::NeedsYou,
       "Needs you",
       "needs you — 1 conflict",
       "",
       {"Needs you: 1 conflict", "In sync with ~zod at http://s"}},
      // What the user must do comes first; the retry is still told.
      {"a conflict and a retry",
       with([&](auto& s) { s.conflicts = 1, s.waiting = failing; }),
       SyncState::NeedsYou,
       "Needs you",
       "needs you — 1 conflict; retrying — 2 changes waiting for 3 min: the ship answered HTTP "
       "502 Bad Gateway",
       "2 changes waiting for 3 min · retrying in 8 s: the ship answered HTTP 502 Bad Gateway",
       {"Needs you: 1 conflict",
        "Retrying: 2 changes not yet on ~zod at http://s for 3 min; next try in 8 s",
        "Why: the ship answered HTTP 502 Bad Gateway"}},
      {"held deletions and a lost link",
       with([&](auto& s) {
         // Deletions are summed over the notebooks, 60 + 15 = 75 in 2, and no notebook is named.
         // The outage then follows after the semicolon in the summary and fills the detail, as it
         // would alone.
         s.held = {{"~zod/work", 60}, {"~zod/diary", 15}}, s.link = LinkState::Reconnecting,
         s.outage = down;
       }),
       SyncState::NeedsYou,
       "Needs you",
       "needs you — 75 deletions held in 2 notebooks; offline for 2 min — retrying: HTTP error: "
       "cannot reach the ship",
       "Not connected for 2 min · retrying in 4 s: HTTP error: cannot reach the ship",
       {"Needs you: 75 deletions held in 2 notebooks",
        "Not connected to ~zod at http://s for 2 min; retrying in 4 s",
        "Why: HTTP error: cannot reach the ship"}},
      {"a refused code and a conflict",
       with([](auto& s) { s.link = LinkState::LoginRefused, s.conflicts = 2; }),
       SyncState::NeedsYou,
       "Needs you",
       "needs you — the ship refused the access code, 2 conflicts",
       "The ship refused the access code",
       {"Needs you: the ship refused the access code, 2 conflicts",
        "Stopped: the ship refused the access code (get the current one with +code in the "
        "ship's Dojo, then tandrel setup)"}},
      {"connected, nothing chosen",
       with([](auto& s) { s.link = LinkState::Offline; }),
       SyncState::NeedsYou,
       "Needs you",
       "needs you — no notebooks chosen",
       "Choose the notebooks to sync in the settings",
       {"Needs you: no notebooks chosen",
        "Connected to ~zod at http://s; syncing has not started"}},
      // A stale retry after a disconnect is not news.
      {"waiting but disconnected",
       SyncStatus{.waiting = failing},
       SyncState::Offline,
       "Disconnected",
       "not connected",
       "",
       {"Not connected to the ship"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the loop goes on after a mismatch, so one run reports
    // every wrong row.
    SCOPED_TRACE(c.name);
    // Takes the same kNow the facts were built from; any other moment would shift the minutes and
    // seconds in the expected texts.
    const SyncView view = sync_view(c.facts, kNow);
    // Compared by name so that a failure prints a readable state; the std::string makes this a
    // comparison of text, not of pointers.
    EXPECT_EQ(state_name(view.state), std::string(state_name(c.state)));
    EXPECT_EQ(view.header, c.header);
    EXPECT_EQ(view.summary, c.summary);
    EXPECT_EQ(view.detail, c.detail);
    // The whole list is compared, so a missing, extra or reordered line fails too.
    EXPECT_EQ(view.lines, c.lines);
  }
}

// The tooltip changes with the state, not with every poll: an outage's
// words stay the same within its first minute.
TEST(SyncView, TheSummaryHasNoCountdown) {
  // The outage is the same on every call and only the moment of looking at it moves, so any
  // difference in the summary comes from the clock.
  const auto down_at = [](std::uint64_t now) {
    SyncStatus s = live();
    s.link = LinkState::Reconnecting;
    // The next try is 5 s ahead at kNow + 3 and long past at kNow + 50, so a countdown in the
    // summary would make the two differ.
    s.outage = sync::Outage{.reason = "x", .since = kNow, .retry_at = kNow + 8};
    return sync_view(s, now).summary;
  };
  EXPECT_EQ(down_at(kNow + 3), down_at(kNow + 50));
  // After 130 s the outage is told as 2 min, so the summary must change; without this check, one
  // that left out the duration would pass as well.
  EXPECT_NE(down_at(kNow + 50), down_at(kNow + 130));
}

}  // namespace
}  // namespace tandrel::app
