// The one state the program is in, made from the engine's facts (the
// status every view gets), and the words each view shows for it: the tray's
// icon and tooltip, the page's header, `tandrel status`'s first lines and
// its --json. Every view takes its words from here, so none can tell a
// better story than the others. Pure.
//
// One state wins, the first that holds of:
//   needs you  conflicts, held deletions, a refused access code, no notebook chosen
//   offline    not connected, or the link to the ship is down (since when)
//   retrying   changes the ship refused or did not answer wait for another
//              try (what, why, since when), or an upload has had no answer
//              for `kUnanswered`
//   syncing    connecting, a first sync or catch-up, or changes on their way (counts)
//   paused     sync held by the user (no operation pauses yet; the state is kept for it)
//   in sync    both sides agree
// What else holds is still said: needs you with a lost link reads "needs
// you — 1 conflict; offline …", never only the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/status_board.hpp"

namespace tandrel::app {

enum class SyncState { InSync, Syncing, Paused, Retrying, Offline, NeedsYou };

// An upload unanswered this long is no longer "on its way".
inline constexpr std::chrono::seconds kUnanswered{10};

struct SyncView {
  SyncState state = SyncState::Offline;
  // The page's status text: "Connected" (in sync), "Syncing 3 changes…",
  // "Retrying…", "Offline", "Disconnected", "Needs you".
  std::string header;
  // The tooltip after "Tandrel: ": no countdown in it, so it changes only
  // when the state does (or each minute of a long outage).
  std::string summary;
  // The page's line under the header (what, why, since when and the next
  // try); empty while in sync.
  std::string detail;
  // `tandrel status`'s first lines: the state, then why on a line of its own.
  std::vector<std::string> lines;
  bool operator==(const SyncView&) const = default;
};

// "in_sync", "syncing", "paused", "retrying", "offline", "needs_you".
const char* state_name(SyncState state);

// The view of `status` at `now` (wall seconds).
SyncView sync_view(const SyncStatus& status, std::uint64_t now);

}  // namespace tandrel::app
