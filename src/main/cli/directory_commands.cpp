// `tandrel conflicts`, `history`, `restore` and `deleted`: the sync
// directory and the texts its store kept; no ship needed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "commands/history.hpp"
#include "main/cli/command.hpp"
#include "sync/disk/conflicts.hpp"

namespace tandrel::cli {

namespace {

// Paths are made relative to the root and sorted as text, so the output does not depend on the
// order in which the directory was walked. With no conflicts it prints nothing and still returns
// 0.
int run_conflicts(const ConfigChoice& choice) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  std::vector<std::filesystem::path> found;
  sync::collect_conflicts(*root, found);
  std::vector<std::string> lines;
  lines.reserve(found.size());
  for (const auto& path : found) lines.push_back(path.lexically_relative(*root).string());
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) fmt::print("{}\n", line);
  return 0;
}

// Filled by the parser, then settled by the misuse check in add_restore, which moves old_version
// into version. run_restore never looks at old_version, so that check has to run first.
struct RestoreAsk {
  std::string path;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> old_version;  // given as --version
  std::optional<std::int64_t> deleted;
};

// Whole seconds since the system clock's epoch; the fraction is dropped.
std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Prints the lines, or says why there are none.
int print_lines(const std::expected<std::vector<std::string>, commands::HistoryError>& lines) {
  if (!lines) {
    fmt::print(stderr, "{}\n", lines.error().display());
    return 1;
  }
  for (const auto& line : *lines) fmt::print("{}\n", line);
  return 0;
}

int print_line(const std::expected<std::string, commands::HistoryError>& line) {
  if (!line) {
    fmt::print(stderr, "{}\n", line.error().display());
    return 1;
  }
  fmt::print("{}\n", *line);
  return 0;
}

int run_history(const ConfigChoice& choice, const std::string& given) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  const auto rel = commands::note_in(*root, given);
  // The error is wrapped again only to reach print_line's failure branch, which prints it on
  // stderr and returns 1.
  if (!rel) return print_line(std::unexpected(rel.error()));
  return print_lines(commands::history_lines(*root, *rel));
}

int run_deleted(const ConfigChoice& choice, const std::string& flag) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  auto lines = commands::deleted_lines(*root, flag, wall_now());
  // An empty list is an answer, not a failure: it gets a sentence on stdout and exit 0. An error
  // skips this branch and is printed by print_lines with exit 1.
  if (lines && lines->empty()) {
    fmt::print("No deleted notes are kept{}\n", flag.empty() ? "" : " for " + flag);
    return 0;
  }
  return print_lines(lines);
}

int run_restore(const ConfigChoice& choice, const RestoreAsk& ask) {
  const auto root = sync_root(choice);
  if (!root) return root.error();
  // A deleted note is found by its id alone, so this comes before note_in, which would be handed
  // an empty path here.
  if (ask.deleted) return print_line(commands::restore_deleted(*root, *ask.deleted));
  const auto rel = commands::note_in(*root, ask.path);
  if (!rel) return print_line(std::unexpected(rel.error()));
  return print_line(commands::restore_version(*root, *rel, ask.version, wall_now()));
}

}  // namespace

// `choice` is captured by reference here and in the other commands: it must outlive the returned
// Action, and the action sees the file it names at the time it runs.
Action add_conflicts(CLI::App&, const ConfigChoice& choice) {
  return {{}, [&choice] { return run_conflicts(choice); }};
}

Action add_history(CLI::App& sub, const ConfigChoice& choice) {
  // The parser keeps a reference to this string and writes it after add_history has returned. The
  // copy of the pointer in the run lambda keeps the string alive, so the Action must be kept until
  // parsing is over.
  auto path = std::make_shared<std::string>();
  sub.add_option("path", *path, "The note file")->type_name("PATH")->required();
  return {{}, [path, &choice] { return run_history(choice, *path); }};
}

Action add_restore(CLI::App& sub, const ConfigChoice& choice) {
  auto ask = std::make_shared<RestoreAsk>();
  auto* path = sub.add_option("path", ask->path, "The note file")->type_name("PATH");
  sub.add_option("--version-id", ask->version, "The version's id (from tandrel history)")
      ->type_name("ID")
      ->needs(path);
  // The name it had first, kept; the program's own --version stays at the top.
  sub.add_option("--version", ask->old_version, "")->type_name("ID")->group("");
  sub.add_option("--deleted", ask->deleted, "The deleted note's id")
      ->type_name("ID")
      ->excludes(path);
  // This check also changes `ask`, so it must run after parsing and before run. For `note.md
  // --version 7`, version is empty and the path is given, so version becomes 7 and the result is
  // empty, meaning no mistake. For `--deleted 3 --version 7` the path is empty, so the second test
  // refuses it. --version-id needs no such test because the parser already ties it to the path.
  return {[ask] {
            if (ask->old_version && ask->version) return std::string("Give --version-id once");
            if (ask->old_version && ask->path.empty()) {
              return std::string("tandrel restore with --version-id needs the note file as well");
            }
            if (ask->old_version) ask->version = ask->old_version;
            return ask->path.empty() && !ask->deleted
                       ? std::string("restore: give a note file, or --deleted ID")
                       : std::string();
          },
          [ask, &choice] { return run_restore(choice, *ask); }};
}

Action add_deleted(CLI::App& sub, const ConfigChoice& choice) {
  // Stays empty when no notebook is given; run_deleted then leaves the " for ..." part out of its
  // sentence.
  auto flag = std::make_shared<std::string>();
  sub.add_option("flag", *flag, "Only this notebook (~ship/name)")->type_name("FLAG");
  return {{}, [flag, &choice] { return run_deleted(choice, *flag); }};
}

}  // namespace tandrel::cli
