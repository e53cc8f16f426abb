// The engine's unit tests on one notebook, "~zod/work": a temporary sync
// directory, the records, the ship's log lines, and the check that every
// record has a file of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/sync_dir.hpp"
#include "sync/disk/names.hpp"
#include "sync/records/state.hpp"

namespace tandrel::testing {

class OneNotebook : public SyncDir {
 protected:
  sync::NotebookSync& nb() { return state.notebooks.at(flag); }

  // The state file as saved, checked like the records in memory.
  sync::SyncState saved() const {
    sync::SyncState loaded = sync::SyncState::load(S).value();
    expect_one_file_per_record(loaded);
    return loaded;
  }
  static void expect_one_file_per_record(const sync::SyncState& s,
                                         const sync::NameRules& names = {}) {
    const auto checked = s.check_one_file_per_record(names);
    EXPECT_TRUE(checked) << checked.error().display();
  }

  const std::string flag = "~zod/work";
  sync::SyncState state = sync::SyncState::fresh("~zod");
  // Applying, writing and catching up each log under their room.
  LogCapture logs{std::vector<std::string>{"tandrel::sync::inbound", "tandrel::sync::write",
                                           "tandrel::sync::catch_up"}};
};

}  // namespace tandrel::testing
