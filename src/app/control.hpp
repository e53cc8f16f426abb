// What a command asks the running program over its control socket
// (runtime/line_socket.hpp), and how the program answers: the deletions it
// holds for the user's word, and that word. One JSON object per line:
//
//   {"held": null}            -> {"held": [{"flag": "~zod/work", "notes": 60,
//                                 "here": {"paths": ["Work/Plan.md", …], "count": 58},
//                                 "ship": {"paths": […], "count": 2},
//                                 "before": {"paths": […], "count": 0}}]}
//                                (removed here; deleted on the ship; gone before the
//                                hold; every path, unless they run to megabytes)
//   {"confirm": "~zod/work"}  -> {"ok": "Deleted on the ship: 60 notes of ~zod/work"} (what was
//                                done), or {"error": "No deletions are held in ~zod/work"}
//   {"restore": "~zod/work"}  -> the same
//   {"status": null}          -> {"status": {as the page's get_status, but "connected"
//                                 is false while the link is down},
//                                 "notebooks": ["~zod/work", …], "sync_dir": "/home/…/Notes"}
//   {"select": ["~zod/work"]} -> {"selected": ["~zod/work"], "saved_in": "/home/…/config.json"}
//                                once the running sync follows the new selection (and has
//                                saved it), or {"error": …}
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"
#include "runtime/line_socket.hpp"
#include "sync/core/link_status.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "sync/engine/engine.hpp"
#include "sync/loop/selection.hpp"

namespace tandrel::app {

// Where the program syncing `sync_dir` listens.
std::filesystem::path control_socket(const std::filesystem::path& sync_dir);

// The running program's answer to one request about `engine`; the caller
// holds whatever lock guards the engine.
std::string answer_control(sync::SyncEngine& engine, const std::string& request);

// The running program's answer to a "select" request: nothing when
// `request` is another. The flags (notebook flags, duplicates dropped) go
// to `selection` at once, so a catch-up under way skips a notebook just
// deselected, then to `apply`, which takes the engine's lock and selects
// (sync::select_notebooks) and says why it could not. `config_file` is
// where the program saves its settings.
using ApplySelection = std::function<std::expected<void, std::string>(std::vector<std::string>)>;
std::optional<std::string> answer_select(const std::string& request, sync::Selection& selection,
                                         const std::filesystem::path& config_file,
                                         const ApplySelection& apply);

// The flags of a "select" request; nothing when it is another request, the
// refusal's text when it is a malformed one. Pure.
std::optional<std::expected<std::vector<std::string>, std::string>> parse_select(
    const std::string& request);

// The answer to any other request while the program is still connecting.
std::string still_connecting();

// The control socket's answers to a request too long to read and to one
// whose handler failed: {"error": "the request is too long"} and
// {"error": "the request failed; see the program's log"}.
runtime::LineFaults control_faults();

struct ControlError {
  enum class Kind { NotRunning, NoAnswer, Refused, Unsafe };
  Kind kind = Kind::NotRunning;
  std::string text;  // Refused: the program's own words; Unsafe: the socket's directory

  // "tandrel is not running for {dir}", "tandrel did not answer", the text,
  // "{socket dir} is not safe: …".
  std::string display(const std::filesystem::path& sync_dir) const;
};

// What the program syncing `sync_dir` holds.
std::expected<std::vector<sync::HeldCount>, ControlError> ask_held(
    const std::filesystem::path& sync_dir);
// What the program syncing `sync_dir` is doing: its answer to "status".
std::expected<::tandrel::json::Json, ControlError> ask_status(
    const std::filesystem::path& sync_dir);
// Hands the running program syncing `sync_dir` a new selection and waits
// until it follows it; where it saved it.
std::expected<std::filesystem::path, ControlError> ask_select(
    const std::filesystem::path& sync_dir, const std::vector<std::string>& flags);
// Tells it the user's word on `flag`'s held deletions and waits until it is
// carried out; what it did, in its own words.
std::expected<std::string, ControlError> ask_decide(const std::filesystem::path& sync_dir,
                                                    const std::string& flag,
                                                    sync::DeletionChoice choice);

}  // namespace tandrel::app
