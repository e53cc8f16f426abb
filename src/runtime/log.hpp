// The process-wide logger: one line per event on stdout (or stderr, for
// commands whose stdout carries data) with a UTC time stamp, the level, the
// target (e.g. tandrel::urbit::channel) and the message.
// Targets are filtered by a `target=level,...` directive list; a bare level
// applies to every target; the longest matching target prefix wins.
#pragma once

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::log {

inline constexpr std::string_view kDefaultFilter = "tandrel=info";
inline constexpr const char* kFilterVariable = "TANDREL_LOG";

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter such as "tandrel=info,tandrel::urbit=debug" or "warn".
// Returns nothing when any part is invalid.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// The level a target gets under the directives (off when none matches).
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target);

// Installs the filter from TANDREL_LOG, or the default when unset or invalid.
// An invalid value gets one warning on stderr naming it; returns false then.
bool install_from_environment();
// Installs a given filter (invalid: the default). Existing loggers are re-levelled.
void install(std::string_view filter);

enum class Stream { Stdout, Stderr };
// Where every logger, existing and future, writes (stdout until changed).
// Call it before other threads log. When that stream is the systemd
// journal's, lines carry no time stamp (the journal stamps each line) and
// start with their syslog priority ("<4>" for a warning), which the journal
// reads as the line's level.
void write_to(Stream stream);

// Whether `fd` is the journal's stream: systemd names it in JOURNAL_STREAM
// as "DEVICE:INODE".
bool is_journal_stream(int fd);

// The logger of a target, created on first use.
spdlog::logger& get(std::string_view target);

}  // namespace tandrel::log
