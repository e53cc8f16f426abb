/*
 * Carries questions and decisions between a second process and the running program over a local
 * socket, one JSON text each way. The `ask_*` functions send an object with a single key that
 * names the request; `answer_control` and `answer_select` produce the reply on the other side. A
 * refusal travels as an object with an "error" key, which `ask` turns back into a ControlError, so
 * both sides must agree on these keys. Both also derive the socket's path from the sync directory
 * through `control_socket`.
 */
#include "app/control.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/status_board.hpp"
#include "json/strict.hpp"
#include "runtime/line_socket.hpp"
#include "settings/config.hpp"
#include "sync/engine/connection.hpp"
#include "text/shown.hpp"

namespace tandrel::app {
namespace {

using json::Json;

// Asking is quick; carrying out a decision may restore a large notebook.
constexpr std::chrono::milliseconds kAskLimit{10'000};
constexpr std::chrono::milliseconds kDecideLimit{600'000};

Json error(std::string text) { return Json{{"error", std::move(text)}}; }

// Returns the answer's object only when it is free of an "error" key. Failures of the socket keep
// their own kinds, while an unreadable answer and an error sent by the program both become
// Refused. For Unsafe the error's text is the socket's directory, which `display` puts into its
// message.
std::expected<Json, ControlError> ask(const std::filesystem::path& sync_dir, const Json& request,
                                      std::chrono::milliseconds limit) {
  auto answer = runtime::ask_line(control_socket(sync_dir), json::dump_text(request), limit);
  if (!answer) {
    switch (answer.error()) {
      case runtime::AskError::NotRunning:
        return std::unexpected(ControlError{ControlError::Kind::NotRunning, {}});
      case runtime::AskError::NoAnswer:
        return std::unexpected(ControlError{ControlError::Kind::NoAnswer, {}});
      case runtime::AskError::Unsafe:
        return std::unexpected(
            ControlError{ControlError::Kind::Unsafe, control_socket(sync_dir).parent_path()});
    }
  }
  auto value = json::parse_strict(*answer);
  if (!value || !value->is_object()) {
    return std::unexpected(
        ControlError{ControlError::Kind::Refused, "an answer that is no answer"});
  }
  if (const auto* text = json::optional(*value, "error")) {
    // The key alone makes it a refusal; a value that isn't a string gives an empty text.
    return std::unexpected(ControlError{ControlError::Kind::Refused,
                                        text->is_string() ? text->get<std::string>() : ""});
  }
  return std::move(*value);
}

// The bytes of paths one "held" answer names at most.
constexpr std::size_t kHeldNamesBudget = std::size_t{4} << 20;

// {"paths": […], "count": N}, the paths while `budget` lasts.
Json names_json(const sync::HeldNames& names, std::size_t& budget) {
  Json paths = Json::array();
  for (const auto& path : names.paths) {
    // The first path that doesn't fit ends the list and uses up the budget, which the caller
    // shares between lists. With 10 bytes left and paths of 6, 5 and 3 bytes, only the first is
    // named, though the third would fit, and `count` is still whatever `names` says.
    if (path.size() > budget) {
      budget = 0;
      break;
    }
    budget -= path.size();
    paths.push_back(path);
  }
  return Json{{"paths", std::move(paths)}, {"count", names.count}};
}

// The names an answer holds: strings only; the count is at least as many.
sync::HeldNames names_from(const Json& h, const char* key) {
  // A missing or misshapen part reads as empty instead of failing the whole answer.
  sync::HeldNames out;
  const auto* names = h.is_object() ? json::optional(h, key) : nullptr;
  if (!names || !names->is_object()) return out;
  if (const auto* count = json::optional(*names, "count"); count && count->is_number_unsigned())
    out.count = count->get<std::size_t>();
  if (const auto* paths = json::optional(*names, "paths"); paths && paths->is_array()) {
    for (const auto& p : *paths) {
      if (p.is_string()) out.paths.push_back(p.get<std::string>());
    }
  }
  // A count of 1 beside three paths becomes 3; a count of 50 beside three paths stays, since the
  // list may have been cut short by the budget.
  out.count = std::max(out.count, out.paths.size());
  return out;
}

// More flags than any ship has notebooks is no selection.
constexpr std::size_t kMaxFlags = 4096;

}  // namespace

// The result has three cases: nullopt when the request is not a selection at all, an inner error
// when it is one but can't be accepted, and otherwise the flags. An empty list is accepted as a
// selection of no notebooks.
std::optional<std::expected<std::vector<std::string>, std::string>> parse_select(
    const std::string& request) {
  const auto value = json::parse_strict(request);
  if (!value || !value->is_object() || value->size() != 1 || !value->contains("select")) {
    return std::nullopt;
  }
  const Json& list = (*value)["select"];
  const auto refused = [](std::string why) {
    return std::optional<std::expected<std::vector<std::string>, std::string>>(
        std::unexpected(std::move(why)));
  };
  if (!list.is_array()) return refused("a selection is a list of notebook flags");
  // Checked before duplicates are dropped, so it also bounds the linear search made for each flag
  // below.
  if (list.size() > kMaxFlags) return refused("too many notebooks");
  std::vector<std::string> flags;
  for (const auto& item : list) {
    if (!item.is_string() || !settings::looks_like_flag(item.get_ref<const std::string&>())) {
      return refused(
          fmt::format("not a notebook flag (expected ~ship/name): {}",
                      text::shown(item.is_string() ? item.get<std::string>() : item.dump(), 200)));
    }
    std::string flag = item.get<std::string>();
    // The first occurrence keeps its place: ~zod/a, ~zod/b, ~zod/a becomes ~zod/a, ~zod/b.
    if (std::ranges::find(flags, flag) == flags.end()) flags.push_back(std::move(flag));
  }
  return flags;
}

// A nullopt tells the caller that the request is of another kind and still needs an answer.
std::optional<std::string> answer_select(const std::string& request, sync::Selection& selection,
                                         const std::filesystem::path& config_file,
                                         const ApplySelection& apply) {
  auto flags = parse_select(request);
  if (!flags) return std::nullopt;
  if (!*flags) return json::dump_text(error(std::move(flags->error())));
  // Set before `apply` runs, and not taken back here when `apply` fails; the caller then gets the
  // error while `selection` holds the new flags.
  selection.set(**flags);
  if (auto done = apply(**flags); !done) return json::dump_text(error(std::move(done.error())));
  return json::dump_text(Json{{"selected", **flags}, {"saved_in", config_file.string()}});
}

std::string still_connecting() {
  return json::dump_text(error("tandrel is still connecting to the ship; ask again once it syncs"));
}

// These replies have the same "error" shape as the others, so `ask` reports them as refusals with
// their text.
runtime::LineFaults control_faults() {
  return {.too_long = json::dump_text(error("the request is too long")),
          .failed = json::dump_text(error("the request failed; see the program's log"))};
}

// Normalising makes different spellings of a directory meet at one socket: /a/b/../c and /a/c give
// the same path. It works on the text alone and doesn't resolve symbolic links.
std::filesystem::path control_socket(const std::filesystem::path& sync_dir) {
  return runtime::socket_path("control", sync_dir.lexically_normal().string());
}

// The object's only key is the request and its value the argument; "held" and "status" ignore the
// argument, so the null sent by the asking side is just a filler.
std::string answer_control(sync::SyncEngine& engine, const std::string& request) {
  const auto value = json::parse_strict(request);
  if (!value || !value->is_object() || value->size() != 1)
    return json::dump_text(error("not a request"));
  const auto first = value->begin();
  const std::string& what = first.key();
  const Json& arg = first.value();
  if (what == "held") {
    // Every name, up to a budget far below what an answer may hold (paths
    // of thousands of notes); the counts stay whole either way.
    std::size_t budget = kHeldNamesBudget;
    Json held = Json::array();
    for (const auto& h : engine.link->held()) {
      held.push_back({{"flag", h.flag},
                      {"notes", h.notes},
                      {"here", names_json(h.here, budget)},
                      {"ship", names_json(h.ship, budget)},
                      {"before", names_json(h.before, budget)}});
    }
    return json::dump_text(Json{{"held", std::move(held)}});
  }
  if (what == "status") {
    Json notebooks = Json::array();
    for (const auto& flag : engine.settings.selected_notebooks) notebooks.push_back(flag);
    // The status as the page gets it, keys in its order. The page keeps
    // `connected` while the link comes back (the session the user opened
    // stays); whoever asks here wants to know whether the ship is reached now.
    SyncStatus status = status_of(engine);
    if (status.link == sync::LinkState::Reconnecting ||
        status.link == sync::LinkState::LoginRefused) {
      status.connected = false;
    }
    // `to_json` already yields text, so the object is put together as text too, which keeps the
    // order of the status keys. The other two values go through `dump_text` for their quoting and
    // escaping.
    return fmt::format(R"({{"status":{},"notebooks":{},"sync_dir":{}}})", to_json(status),
                       json::dump_text(notebooks), json::dump_text(Json(engine.settings.sync_dir)));
  }
  // A confirm or restore whose argument isn't a string falls through to the unknown request below.
  if ((what == "confirm" || what == "restore") && arg.is_string()) {
    const auto choice =
        what == "confirm" ? sync::DeletionChoice::Confirm : sync::DeletionChoice::Restore;
    auto done = sync::decide_deletions(engine, arg.get<std::string>(), choice);
    if (!done) return json::dump_text(error(done.error().display()));
    return json::dump_text(Json{{"ok", *done}});
  }
  return json::dump_text(error(fmt::format("unknown request `{}`", text::shown(what, 100))));
}

std::string ControlError::display(const std::filesystem::path& sync_dir) const {
  switch (kind) {
    case Kind::NotRunning:
      return fmt::format("tandrel is not running for {}", sync_dir.string());
    case Kind::NoAnswer:
      return "tandrel did not answer";
    case Kind::Refused:
      return text::shown(text);
    case Kind::Unsafe:
      return fmt::format(
          "{} is not safe to ask the running program through: it must be a directory of yours "
          "that nobody else can use (mode 0700), holding a socket of yours. Remove it, or set "
          "XDG_RUNTIME_DIR to a directory of your own",
          text);
  }
  // Reached only by a `kind` that matches none of the cases.
  return text::shown(text);
}

std::expected<std::vector<sync::HeldCount>, ControlError> ask_held(
    const std::filesystem::path& sync_dir) {
  auto answer = ask(sync_dir, Json{{"held", nullptr}}, kAskLimit);
  if (!answer) return std::unexpected(answer.error());
  std::vector<sync::HeldCount> out;
  const auto* held = json::optional(*answer, "held");
  if (!held || !held->is_array()) return out;
  for (const auto& h : *held) {
    // The keys are checked first because `[]` on a constant JSON object must not be given a
    // missing key. An entry without a usable flag or count is skipped and the others are kept.
    if (!h.is_object() || !h.contains("flag") || !h["flag"].is_string() || !h.contains("notes") ||
        !h["notes"].is_number_unsigned()) {
      continue;
    }
    out.push_back({.flag = h["flag"].get<std::string>(),
                   .notes = h["notes"].get<std::size_t>(),
                   .here = names_from(h, "here"),
                   .ship = names_from(h, "ship"),
                   .before = names_from(h, "before")});
  }
  return out;
}

std::expected<json::Json, ControlError> ask_status(const std::filesystem::path& sync_dir) {
  return ask(sync_dir, Json{{"status", nullptr}}, kAskLimit);
}

std::expected<std::filesystem::path, ControlError> ask_select(
    const std::filesystem::path& sync_dir, const std::vector<std::string>& flags) {
  // It may first finish a first sync or a catch-up, as a decision may.
  auto answer = ask(sync_dir, Json{{"select", flags}}, kDecideLimit);
  if (!answer) return std::unexpected(answer.error());
  const auto* saved = json::optional(*answer, "saved_in");
  // An answer that doesn't name the file still counts as success and gives an empty path.
  return std::filesystem::path(saved && saved->is_string() ? saved->get<std::string>() : "");
}

std::expected<std::string, ControlError> ask_decide(const std::filesystem::path& sync_dir,
                                                    const std::string& flag,
                                                    sync::DeletionChoice choice) {
  const char* what = choice == sync::DeletionChoice::Confirm ? "confirm" : "restore";
  auto answer = ask(sync_dir, Json{{what, flag}}, kDecideLimit);
  if (!answer) return std::unexpected(answer.error());
  const auto* said = json::optional(*answer, "ok");
  // Unlike the optional parts of the other answers, the text under "ok" is required: without it
  // there is no sign that the decision was carried out.
  if (!said || !said->is_string()) {
    return std::unexpected(
        ControlError{ControlError::Kind::Refused, "an answer that is no answer"});
  }
  return said->get<std::string>();
}

}  // namespace tandrel::app
