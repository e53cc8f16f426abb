// The running program's status as a person reads it, made from its answer
// to "status" (control.hpp), for `tandrel status`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace tandrel::commands {

// One line per fact: the program's one state in its own words (and why,
// when it is not in sync), the notebooks,
// the sync directory, the last sync (relative to `now`, wall seconds), what
// waits, held deletions, replaced texts that cannot be kept (only then),
// and conflicts. Missing or odd fields read as unknown, never as a failure.
std::vector<std::string> status_lines(const ::tandrel::json::Json& answer, std::uint64_t now);

}  // namespace tandrel::commands
