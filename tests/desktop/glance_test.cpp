// The tray at a glance: one look per state of the state model, and its
// summary, read at the time the status was, as the tooltip.
#include "desktop/glance.hpp"

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

using sync::LinkState;

constexpr std::uint64_t kNow = 1'800'000'000;

// The healthy baseline. Its time is part of the status, and glance() takes no other clock, so
// waiting times are measured up to that moment.
app::SyncStatus live() {
  return {.connected = true, .ship = "~zod", .link = LinkState::Live, .at = kNow};
}

// Changes a copy of the baseline, so each case shows only what sets it apart.
template <class F>
app::SyncStatus with(F change) {
  app::SyncStatus status = live();
  change(status);
  return status;
}

TEST(Glance, EachStateHasItsLookAndItsSummary) {
  // The wait began at the very time of the status, so 0 seconds have passed and the tooltip says
  // "under a minute".
  const sync::Waiting failing{
      .changes = 1, .reason = "the ship answered HTTP 502", .retry_at = kNow + 4, .since = kNow};
  struct Case {
    app::SyncStatus status;
    Look look;
    std::string tooltip;
  };
  // The last case fixes the precedence: with a conflict and a failing change together, the look is
  // the conflict's, while the tooltip still tells both. A default status is not connected, hence
  // offline.
  const std::vector<Case> cases = {
      {live(), Look::InSync, "Tandrel: in sync"},
      {app::SyncStatus{}, Look::Offline, "Tandrel: not connected"},
      {with([](auto& s) { s.syncing = true; }), Look::Syncing, "Tandrel: syncing"},
      {with([](auto& s) { s.paused = true; }), Look::Paused, "Tandrel: paused"},
      {with([&](auto& s) { s.waiting = failing; }), Look::Retrying,
       "Tandrel: retrying — 1 change waiting for under a minute: the ship answered HTTP 502"},
      {with([](auto& s) { s.link = LinkState::Reconnecting; }), Look::Offline,
       "Tandrel: offline — retrying: the connection was lost"},
      {with([&](auto& s) { s.conflicts = 1, s.waiting = failing; }), Look::Attention,
       "Tandrel: needs you — 1 conflict; retrying — 1 change waiting for under a minute: the "
       "ship answered HTTP 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    EXPECT_EQ(glance(c.status), (Glance{c.look, c.tooltip}));
  }
}

}  // namespace
}  // namespace tandrel::desktop
