// How long ago something was, in the words the status uses everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::text {

// The time from `then` to `now` (seconds; none when `now` is earlier),
// rounded down to its largest unit: "45 s", "3 min", "2 h", "4 days".
std::string span(std::uint64_t then, std::uint64_t now);

}  // namespace tandrel::text
