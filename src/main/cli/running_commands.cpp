// `tandrel status` and `tandrel deletions`: questions for the program that
// syncs the directory now, over its control socket.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "app/control.hpp"
#include "commands/status_text.hpp"
#include "json/strict.hpp"
#include "main/cli/command.hpp"
#include "runtime/clock.hpp"
#include "sync/deletions/delete_guard.hpp"
#include "text/shown.hpp"

namespace tandrel::cli {

namespace {

// Neither confirm nor restore set means list. The parser refuses both together, and --list with
// either.
struct DeletionsAsk {
  bool confirm = false;
  bool restore = false;
  bool list = false;  // every held note, not the first few
  std::string flag;   // empty: every notebook held
};

// Held notes named per list unless --list asks for all.
constexpr std::size_t kNamed = 10;

// "    Work/Plan.md" lines under `head`, the first `most`, then "… and 12 more".
void print_names(std::string_view head, const sync::HeldNames& names, std::size_t most) {
  // An empty list prints nothing, not even its heading.
  if (names.count == 0) return;
  fmt::print("  {} ({}):\n", head, names.count);
  // `paths` may hold fewer names than `count` says, so the loop is bounded by both the limit and
  // the names at hand.
  const std::size_t shown = std::min(most, names.paths.size());
  // The paths come from whatever answered on the socket.
  for (std::size_t i = 0; i < shown; ++i) fmt::print("    {}\n", text::shown(names.paths[i], 4096));
  if (names.count > shown) {
    // The remainder is taken from `count`, not from the names. With 12 held and a limit of 10 it
    // says "and 2 more" and points to --list. With --list the limit is SIZE_MAX, so when names are
    // still short the hint is left out, as it could not help.
    fmt::print("    \u2026 and {} more{}\n", names.count - shown,
               most < names.count ? " (tandrel deletions --list names them all)" : "");
  }
}

// Finding nothing to list is a normal answer here and returns 0, unlike in decide_held, where
// there is then nothing to act on.
int list_held(const std::vector<sync::HeldCount>& held, const DeletionsAsk& ask) {
  const auto chosen = [&](const sync::HeldCount& h) {
    return ask.flag.empty() || h.flag == ask.flag;
  };
  if (std::ranges::none_of(held, chosen)) {
    fmt::print("No deletions are held{}\n", ask.flag.empty() ? "" : " in " + ask.flag);
  }
  const std::size_t most = ask.list ? SIZE_MAX : kNamed;
  for (const auto& h : held) {
    if (!chosen(h)) continue;
    // The flags and texts come from whatever answered on the socket.
    fmt::print(
        "{}\n",
        text::shown(sync::describe(sync::HeldDeletions{.flag = h.flag, .notes = h.notes}), 4096));
    print_names("Removed here, not deleted on the ship yet", h.here, most);
    print_names("Deleted on the ship, their files still here", h.ship, most);
    print_names("Deleted before the hold, brought back too by --restore", h.before, most);
    // The advice is printed only for a list that has notes, because --confirm and --restore do
    // different things to each. The third list has its advice in its heading.
    if (h.here.count > 0) {
      fmt::print(
          "  --confirm deletes those removed here on the ship, for every member; --restore "
          "brings them back here from the ship\n");
    }
    if (h.ship.count > 0) {
      fmt::print(
          "  --confirm deletes the files of those deleted on the ship here too; --restore "
          "keeps them and sends them back to the ship as new notes\n");
    }
  }
  return 0;
}

int decide_held(const std::filesystem::path& root, const std::vector<sync::HeldCount>& held,
                const DeletionsAsk& ask) {
  // The matches are gathered before anything is sent, so a notebook with nothing held ends in an
  // error without any decision being made.
  std::vector<sync::HeldCount> chosen;
  for (const auto& h : held) {
    if (ask.flag.empty() || h.flag == ask.flag) chosen.push_back(h);
  }
  if (chosen.empty()) {
    fmt::print(stderr, "No deletions are held{}\n", ask.flag.empty() ? "" : " in " + ask.flag);
    return 1;
  }
  // Not confirm means restore: run_deletions comes here only when one of the two is set.
  const auto how = ask.confirm ? sync::DeletionChoice::Confirm : sync::DeletionChoice::Restore;
  for (const auto& h : chosen) {
    auto done = app::ask_decide(root, h.flag, how);
    // Stops at the first failure. Notebooks earlier in the list have had their decision sent and
    // their result printed, and those after it are not asked about.
    if (!done) {
      fmt::print(stderr, "{}\n", done.error().display(root));
      return 1;
    }
    // What it really did: files may have come back meanwhile.
    fmt::print("{}\n", text::shown(*done, 4096));
  }
  return 0;
}

int run_deletions(const ConfigChoice& choice, const DeletionsAsk& ask) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  // The held list is fetched even for --confirm and --restore, since decide_held sends one request
  // for each notebook in it.
  auto held = app::ask_held(*root);
  if (!held) {
    fmt::print(stderr, "{}\n", held.error().display(*root));
    // Only a program that is not running gets exit 3 and the explanation below; other control
    // errors return 1, so scripts can tell the two apart.
    if (held.error().kind != app::ControlError::Kind::NotRunning) return 1;
    fmt::print(stderr,
               "Nothing is held while it is stopped: files removed then come back from the ship "
               "at its next start\n");
    return kNotRunning;
  }
  if (!ask.confirm && !ask.restore) return list_held(*held, ask);
  return decide_held(*root, *held, ask);
}

int run_status(const ConfigChoice& choice, bool as_json) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  auto answer = app::ask_status(*root);
  if (!answer) {
    fmt::print(stderr, "{}\n", answer.error().display(*root));
    // The same split of exit codes as in run_deletions.
    return answer.error().kind == app::ControlError::Kind::NotRunning ? kNotRunning : 1;
  }
  // Scripts get the answer itself on one line, before status_lines turns it into sentences for
  // people.
  if (as_json) {
    fmt::print("{}\n", json::dump_text(*answer));
    return 0;
  }
  // The lines carry names the ship and other members chose.
  for (const auto& line : commands::status_lines(*answer, runtime::system_clock().wall_seconds()))
    fmt::print("{}\n", text::shown(line, 4096));
  return 0;
}

}  // namespace

Action add_status(CLI::App& sub, const ConfigChoice& choice) {
  // Shared with the run lambda because the parser writes the flag after this function has
  // returned; it stays false when --json is absent.
  auto as_json = std::make_shared<bool>(false);
  sub.add_flag("--json", *as_json, "The answer as JSON, for scripts");
  return {{}, [as_json, &choice] { return run_status(choice, *as_json); }};
}

Action add_deletions(CLI::App& sub, const ConfigChoice& choice) {
  auto ask = std::make_shared<DeletionsAsk>();
  // The option pointers are kept so that the exclusions below can name them.
  auto* confirm_flag = sub.add_flag(
      "--confirm", ask->confirm,
      "Carry the held deletions out: on the ship for notes removed here, here for notes the "
      "ship deleted");
  // CLI11 applies an exclusion in both directions, so stating it on --restore also covers
  // --confirm, in whichever order they are typed.
  auto* restore_flag =
      sub.add_flag("--restore", ask->restore,
                   "Turn them down: notes removed here come back from the ship, notes the ship "
                   "deleted go back to it as new notes")
          ->excludes(confirm_flag);
  sub.add_flag("--list", ask->list, "Name every held note, not the first 10 of each list")
      ->excludes(confirm_flag)
      ->excludes(restore_flag);
  // Left empty when not given, which both list_held and decide_held read as every notebook held.
  sub.add_option("flag", ask->flag, "Only this notebook (~ship/name)")->type_name("FLAG");
  return {{}, [ask, &choice] { return run_deletions(choice, *ask); }};
}

}  // namespace tandrel::cli
