// The catch-up's plan in one piece, folders and notes together, for tests
// that look at both halves of one notebook at once. The catch-up itself plans
// the halves apart, the notes only once the folders have moved.
#pragma once

#include <vector>

#include "sync/catch_up/catch_up_plan.hpp"
#include "sync/core/content.hpp"

namespace tandrel::testing {

// The ship notes' digests by id.
inline sync::catch_up::ShipDigests digests_of(const sync::NoteTable& ship_notes) {
  sync::catch_up::ShipDigests digests;
  digests.reserve(ship_notes.size());
  for (const auto& [id, note] : ship_notes) digests.emplace(id, sync::content_hash(note.bodyMd));
  return digests;
}

struct WholePlan {
  std::vector<sync::catch_up::FolderStep> folders;  // as plan_folders orders them
  std::vector<sync::catch_up::NoteStep> notes;      // as plan_notes orders them
};

inline WholePlan plan_reconcile(const sync::NotebookSync& notebook,
                                const sync::FolderTable& ship_folders,
                                const sync::NoteTable& ship_notes,
                                const sync::catch_up::LocalFacts& local,
                                const sync::catch_up::ShipDigests& ship_digests,
                                const sync::catch_up::Elsewhere& elsewhere = {}) {
  return {
      .folders = sync::catch_up::plan_folders(notebook, ship_folders),
      .notes = sync::catch_up::plan_notes(notebook, ship_notes, local, ship_digests, elsewhere)};
}

}  // namespace tandrel::testing
