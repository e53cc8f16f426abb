#pragma once

#include <memory>
#include <shared_mutex>

#include "sync/records/state.hpp"
#include "sync/store/sent_texts.hpp"
#include "sync/store/versions.hpp"

namespace tandrel::sync {

// The sync state shared between the engine's commands and the loop. The loop
// holds the write lock for each message it handles, network requests
// included; the engine lock, when both are taken, comes first.
struct SharedState {
  std::shared_mutex lock;
  SyncState state;
  // Texts replaced or removed, and the records' bases; null: none kept.
  std::shared_ptr<Versions> versions;
  // Texts sent whose answers were lost, for whoever meets them on the ship.
  SentTexts sent;
};

}  // namespace tandrel::sync
