// The tray's state at a glance: which look and which words each status gets,
// and which fact wins when several hold at once.
#include "desktop/glance.hpp"

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

using sync::LinkState;

app::SyncStatus live() { return {.connected = true, .ship = "~zod", .link = LinkState::Live}; }

template <class F>
app::SyncStatus with(F change) {
  app::SyncStatus status = live();
  change(status);
  return status;
}

TEST(Glance, EachStatusInWords) {
  const sync::Waiting retry{.changes = 2, .reason = "the ship did not answer", .retry_at = 9};
  struct Case {
    const char* name;
    app::SyncStatus status;
    Look look;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {"live, nothing waiting", live(), Look::InSync, "Tandrel: in sync"},
      {"never connected", app::SyncStatus{}, Look::Offline, "Tandrel: not connected"},
      {"connecting at start", app::SyncStatus{.syncing = true}, Look::Syncing,
       "Tandrel: connecting"},
      {"first sync after login",
       with([](auto& s) { s.syncing = true, s.link = LinkState::Offline; }), Look::Syncing,
       "Tandrel: syncing"},
      {"connected, nothing chosen", with([](auto& s) { s.link = LinkState::Offline; }),
       Look::Offline, "Tandrel: no notebooks chosen"},
      {"link lost", with([](auto& s) { s.link = LinkState::Reconnecting; }), Look::Offline,
       "Tandrel: offline — retrying"},
      {"changes waiting", with([&](auto& s) { s.waiting = retry; }), Look::Offline,
       "Tandrel: retrying — 2 changes waiting (the ship did not answer)"},
      {"one conflict", with([](auto& s) { s.conflicts = 1; }), Look::Attention,
       "Tandrel: needs attention — 1 conflict"},
      {"conflicts while disconnected", app::SyncStatus{.conflicts = 3}, Look::Attention,
       "Tandrel: needs attention — 3 conflicts"},
      {"deletions held in one notebook", with([](auto& s) {
         s.held = {{"~zod/work", 60}};
       }),
       Look::Attention, "Tandrel: needs attention — 60 deletions held in ~zod/work"},
      {"deletions held in two", with([](auto& s) {
         s.held = {{"~zod/work", 60}, {"~zod/diary", 15}};
       }),
       Look::Attention, "Tandrel: needs attention — 75 deletions held in 2 notebooks"},
      {"refused code", with([](auto& s) { s.link = LinkState::LoginRefused; }), Look::Attention,
       "Tandrel: needs attention — the ship refused the access code"},
      // What the user must do comes first; the lost link is still told.
      {"conflicts and a lost link",
       with([](auto& s) { s.conflicts = 2, s.link = LinkState::Reconnecting; }), Look::Attention,
       "Tandrel: needs attention — 2 conflicts; offline — retrying"},
      {"everything at once", with([](auto& s) {
         s.link = LinkState::LoginRefused, s.conflicts = 1, s.held = {{"~zod/work", 51}};
       }),
       Look::Attention,
       "Tandrel: needs attention — the ship refused the access code, 1 conflict, 51 deletions "
       "held in ~zod/work"},
      // A lost link outranks a sync in progress and changes waiting for it.
      {"lost while syncing", with([&](auto& s) {
         s.link = LinkState::Reconnecting, s.syncing = true, s.waiting = retry;
       }),
       Look::Offline, "Tandrel: offline — retrying"},
      {"syncing with changes waiting", with([&](auto& s) { s.syncing = true, s.waiting = retry; }),
       Look::Syncing, "Tandrel: syncing"},
      // A stale retry after a disconnect is not news.
      {"waiting but disconnected", app::SyncStatus{.waiting = retry}, Look::Offline,
       "Tandrel: not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glance(c.status), (Glance{c.look, c.tooltip}));
  }
}

}  // namespace
}  // namespace tandrel::desktop
