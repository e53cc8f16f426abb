// The program's state at a glance, for the tray icon: one of four looks and
// a tooltip in words, made from the status the page also gets. Pure.
#pragma once

#include <string>

#include "app/status_board.hpp"

namespace tandrel::desktop {

enum class Look {
  InSync,     // both sides agree
  Syncing,    // connecting, or a first sync or catch-up in progress
  Offline,    // not connected, the ship unreachable, or changes waiting for a retry
  Attention,  // the user has something to do: conflicts, held deletions, a refused code
};

struct Glance {
  Look look = Look::Offline;
  std::string tooltip;  // "Tandrel: in sync", "Tandrel: needs attention — 2 conflicts", …
  bool operator==(const Glance&) const = default;
};

// Attention wins over everything, then a lost link, then a sync in
// progress, then changes waiting; what else holds is added after a "; ".
Glance glance(const app::SyncStatus& status);

}  // namespace tandrel::desktop
