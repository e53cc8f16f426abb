/*
 * Builds one view from the status at the time it was read and takes both look and tooltip from it,
 * so the two cannot disagree.
 */
#include "desktop/glance.hpp"

#include "app/sync_view.hpp"

namespace tandrel::desktop {

namespace {

Look look_of(app::SyncState state) {
  switch (state) {
    case app::SyncState::InSync:
      return Look::InSync;
    case app::SyncState::Syncing:
      return Look::Syncing;
    case app::SyncState::Paused:
      return Look::Paused;
    case app::SyncState::Retrying:
      return Look::Retrying;
    case app::SyncState::NeedsYou:
      return Look::Attention;
    case app::SyncState::Offline:
      break;
  }
  // Offline leaves the switch to land here, as would a value outside the enumerators, so an
  // unmapped state shows as offline.
  return Look::Offline;
}

}  // namespace

Glance glance(const app::SyncStatus& status) {
  const app::SyncView view = app::sync_view(status, status.at);
  return {look_of(view.state), "Tandrel: " + view.summary};
}

}  // namespace tandrel::desktop
