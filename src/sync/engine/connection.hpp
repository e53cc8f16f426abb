// Bringing a sync up and down: the engine's operations the page's commands
// and the start-up tasks call. Each runs on the caller's thread while the
// caller holds the engine lock (write side for connect, select_notebooks,
// sync_selected_notebooks, start_sync and disconnect; read side for the
// queries); the state lock is taken inside, always after the engine lock.
//
// Logs under tandrel::sync::engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sync/engine/engine.hpp"
#include "urbit/error.hpp"

namespace tandrel::sync {

// Logs in, takes the sync directory's lock, loads the state, brings the
// selected notebooks up to date and starts live sync. A connect while live
// sync runs stops the earlier tasks first. Fails before any change to the
// engine when the URL is empty, the login fails, the ship gives no name, or
// the sync directory cannot be made or is synced by another process; a
// failure while catching up or starting leaves the engine connected without
// live sync. A session the ship ends on the way (a 401 or 403 at the login,
// subscribing or catching up) is replaced by a new login at once, and by
// later ones after growing pauses when it keeps ending them; only a refused
// code, a redirect or another failure ends the tries. Once `stop` is
// requested every request and the catch-up end
// promptly and connect fails (what was caught up so far stays in step with
// the records); the engine's ship client and push keep honouring `stop`.
std::expected<void, EngineError> connect(SyncEngine& engine, std::stop_token stop = {});

// Stores the selection (and the settings through options.save_settings). On
// a connected engine without live sync, catches up and starts it (through
// ended sessions as connect does). While live sync runs, the running sync
// follows it: when this returns, nothing more of a deselected notebook is
// sent, written or deleted (its records stay, so selecting it again catches
// it up), and the link subscribes to a newly selected one and pulls it
// while the others keep syncing. Whoever calls this without the engine
// lock may tell engine.selection first, so a catch-up under way already
// skips what was deselected.
std::expected<void, EngineError> select_notebooks(SyncEngine& engine,
                                                  std::vector<std::string> flags);

// Initial sync of each selected notebook the state does not know yet,
// reconcile of the others, in selection order; stops at the first failure,
// and between notes once `stop` is requested.
std::expected<void, EngineError> sync_selected_notebooks(SyncEngine& engine,
                                                         std::stop_token stop = {});

// Subscribes to the selected notebooks and starts the event stream, the
// watcher and the sync loop (whose first job is to compare the sync
// directory with the records, so edits made while nothing watched are sent).
std::expected<void, EngineError> start_sync(SyncEngine& engine, std::stop_token stop = {});

// Stops the tasks, deletes the channel on the ship, drops the ship client and
// the directory lock. Never fails; the state and the activity stay.
void disconnect(SyncEngine& engine);

// The ship's notebooks in its order; NotConnected without a ship client.
std::expected<std::vector<NotebookInfo>, urbit::UrbitError> list_notebooks(
    const SyncEngine& engine);

// Hands the user's word on the deletions held in `flag` to the running sync
// and waits until it is carried out (sent, or the notes brought back).
// NotConnected when no sync runs; NothingHeld when nothing is held there.
// Held deletions are published in `engine.link->held()`. What was done, in
// the user's words ("Deleted on the ship: 4 notes of ~zod/work").
std::expected<std::string, EngineError> decide_deletions(SyncEngine& engine,
                                                         const std::string& flag,
                                                         DeletionChoice choice);

// The conflict files under the sync directory right now.
std::size_t conflict_count(const SyncEngine& engine);

}  // namespace tandrel::sync
