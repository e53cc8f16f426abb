// Outside text made fit for one log or activity line: a ship, a file name or
// another member can put anything in a text, and a log line must stay one
// short, printable line whatever they put there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel::text {

// `text` as valid UTF-8 with control characters escaped (`\n`, `\t`, `\r`,
// `\\` and `\xHH` for the rest, DEL and the C1 controls included),
// malformed bytes as `\xHH`, and cut on a character boundary after at most
// `max_bytes` bytes of the result, marked with "…".
std::string shown(std::string_view text, std::size_t max_bytes = 300);

// A whole line as `shown` makes it, except that backslashes stay as they
// are: the line may hold texts `shown` escaped already. What the logger
// writes whatever a message holds.
std::string one_line(std::string_view text, std::size_t max_bytes);

}  // namespace tandrel::text
