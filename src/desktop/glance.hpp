// The program's state at a glance, for the tray icon: one look per state of
// the one state model (app/sync_view.hpp) and its summary as the tooltip,
// made from the status the page also gets. Pure.
#pragma once

#include <string>

#include "app/status_board.hpp"

namespace tandrel::desktop {

enum class Look {
  InSync,     // both sides agree
  Syncing,    // connecting, a first sync or catch-up, or changes on their way
  Paused,     // sync held by the user
  Retrying,   // changes wait for another try, or the ship does not answer
  Offline,    // not connected, or the link to the ship is down
  Attention,  // the user has something to do: conflicts, held deletions, a refused code
};

struct Glance {
  Look look = Look::Offline;
  std::string tooltip;  // "Tandrel: in sync", "Tandrel: needs you — 2 conflicts", …
  bool operator==(const Glance&) const = default;
};

// The look of the status's state and "Tandrel: " with its summary, at the
// time the status was read.
Glance glance(const app::SyncStatus& status);

}  // namespace tandrel::desktop
