// Refusal texts as a real ship sends them: an agent's nack carries a crash
// trace, several lines each ending in a newline. The first line names the
// cause for people reading logs; nothing else in it is meant to be matched.
#pragma once

#include <string>
#include <string_view>

namespace devship {

// "cause\n/app/notes/hoon:<[…]>\n/sys/vane/gall/hoon:<[…]>\n"
std::string refusal_trace(std::string_view cause, std::string_view app = "notes");

}  // namespace devship
