// The catch-up: each notebook of a list pulled (first time: initial sync) or
// reconciled (later: the state knows it), one after another, under the sync
// state's write lock one notebook at a time. Run before live sync starts and
// by the link after it came back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/queue.hpp"
#include "sync/engine.hpp"
#include "urbit/client.hpp"

namespace tandrel::sync {

struct CatchUpWork {
  const urbit::UrbitClient& client;  // reads the notebook list
  ShipDoor& door;                    // reads notebooks, sends local changes
  const std::filesystem::path& sync_dir;
  SharedState& state;
  const std::vector<std::string>& flags;
  runtime::Sender<std::string>& activity;  // "Error: Cannot read {rel}: {problem}"
};

// Stops at the first failure. A flag the ship does not list is skipped with
// a warning. Returns the note files the catch-up left for the push
// (CatchUpReport::unsent) of every notebook; the watcher does not report
// them, so the caller hands them to the sync loop as changes.
std::expected<std::vector<std::filesystem::path>, EngineError> catch_up_notebooks(
    const CatchUpWork& work);

}  // namespace tandrel::sync
