/*
 * Turns the JSON answer to "status" into the lines a person reads. status_lines picks out the
 * status object, puts the program's own state lines first, then appends the other facts in a fixed
 * order. It reads fields through text_at and number_at, which replace a missing or wrongly typed
 * value with a fallback, so odd input changes the wording rather than stopping the report. The
 * code keeps no state between calls except one constant empty object, and the current time is
 * passed in by the caller.
 */
#include "commands/status_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "text/span.hpp"

namespace tandrel::commands {
namespace {

using text::span;

using json::Json;

std::string text_at(const Json& object, const char* key, std::string_view fallback = {}) {
  const auto* value = json::optional(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Zero stands for missing, non-integer and negative alike, so callers cannot tell these from a
// real 0. Unsigned values are read as such, which keeps those above the int64 maximum intact;
// signed ones are raised to 0 before the cast, since -1 would otherwise become a huge count.
std::uint64_t number_at(const Json& object, const char* key) {
  const auto* value = json::optional(object, key);
  if (!value || !value->is_number_integer()) return 0;
  return value->is_number_unsigned()
             ? value->get<std::uint64_t>()
             : static_cast<std::uint64_t>(std::max<std::int64_t>(value->get<std::int64_t>(), 0));
}

std::string ago(std::uint64_t then, std::uint64_t now) { return span(then, now) + " ago"; }

// "42 KB", "3.2 MB", "1.5 GB".
std::string bytes_text(std::uint64_t bytes) {
  constexpr double kKB = 1024;
  // Rounds up, so 1 byte reads as 1 KB and only 0 gives 0 KB; 1025 bytes read as 2 KB. The larger
  // units round to one decimal instead: 1572864 bytes give 1.5 MB.
  if (bytes < 1024 * 1024) return fmt::format("{} KB", (bytes + 1023) / 1024);
  if (bytes < 1024ULL * 1024 * 1024) return fmt::format("{:.1f} MB", double(bytes) / (kKB * kKB));
  return fmt::format("{:.1f} GB", double(bytes) / (kKB * kKB * kKB));
}

// "Kept texts: 3.2 MB of 200.0 MB (3.5 MB on disk)"; nothing before a store is open.
std::optional<std::string> store_line(const Json& status) {
  const auto* store = json::optional(status, "store");
  if (!store || !store->is_object()) return std::nullopt;
  return fmt::format("Kept texts: {} of {} ({} on disk)", bytes_text(number_at(*store, "bytes")),
                     bytes_text(number_at(*store, "cap")), bytes_text(number_at(*store, "file")));
}

// The program's own words for its one state (app/sync_view.hpp), said
// first: the state, then why.
std::vector<std::string> state_lines(const Json& status) {
  std::vector<std::string> lines;
  const auto* sync = json::optional(status, "sync");
  const auto* said = sync && sync->is_object() ? json::optional(*sync, "lines") : nullptr;
  if (said && said->is_array()) {
    for (const auto& line : *said) {
      if (line.is_string()) lines.push_back(line.get<std::string>());
    }
  }
  // Also reached when the array holds no strings, so the result has at least one line.
  if (lines.empty()) lines.emplace_back("State: unknown (the running program did not say)");
  return lines;
}
}  // namespace

std::vector<std::string> status_lines(const Json& answer, std::uint64_t now) {
  // Static because status may refer to it for the rest of the function. With this empty object,
  // the lookups below find nothing and take their fallbacks.
  static const Json kNone = Json::object();
  const auto* found = json::optional(answer, "status");
  const Json& status = found && found->is_object() ? *found : kNone;
  std::vector<std::string> lines = state_lines(status);

  std::string notebooks;
  if (const auto* list = json::optional(answer, "notebooks"); list && list->is_array()) {
    for (const auto& flag : *list) {
      if (!flag.is_string()) continue;
      if (!notebooks.empty()) notebooks += ", ";
      notebooks += flag.get<std::string>();
    }
  }
  lines.push_back("Notebooks: " +
                  (notebooks.empty() ? "none selected (tandrel select)" : notebooks));
  lines.push_back("Sync directory: " + text_at(answer, "sync_dir", "?"));

  // A 0 here means no sync yet, so it must not reach ago, which would measure from the epoch.
  const std::uint64_t last = number_at(status, "last_sync");
  lines.push_back("Last sync: " + (last == 0 ? std::string("not yet") : ago(last, now)));

  const auto* waiting = json::optional(status, "waiting");
  if (waiting && waiting->is_object()) {
    const std::uint64_t changes = number_at(*waiting, "changes");
    const std::uint64_t retry_at = number_at(*waiting, "retry_at");
    // The comparison guards an unsigned subtraction that would wrap once the retry time has
    // passed: with now 100, a retry_at of 130 gives 30 s and one of 90 gives 0 s.
    lines.push_back(fmt::format("Waiting: {} change{}, next try in {} s: {}", changes,
                                changes == 1 ? "" : "s", retry_at > now ? retry_at - now : 0,
                                text_at(*waiting, "reason", "unknown")));
  } else {
    lines.push_back("Waiting: nothing");
  }

  if (const auto* held = json::optional(status, "held"); held && held->is_array()) {
    for (const auto& h : *held) {
      if (!h.is_object()) continue;
      const std::uint64_t notes = number_at(h, "notes");
      lines.push_back(
          fmt::format("Holding {} deletion{} in {}: tandrel deletions --confirm or --restore",
                      notes, notes == 1 ? "" : "s", text_at(h, "flag", "?")));
    }
  }
  // The presence of the object is itself the signal; without it no line is added.
  if (const auto* versions = json::optional(status, "versions");
      versions && versions->is_object()) {
    lines.push_back("Replaced texts: not kept now, " + text_at(*versions, "reason", "unknown") +
                    " (tried again as texts are replaced)");
  }
  if (auto line = store_line(status)) lines.push_back(std::move(*line));
  const std::uint64_t conflicts = number_at(status, "conflicts");
  lines.push_back(conflicts == 0
                      ? std::string("Conflicts: none")
                      : fmt::format("Conflicts: {} (tandrel conflicts lists them)", conflicts));
  return lines;
}

}  // namespace tandrel::commands
