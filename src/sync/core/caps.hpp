// The default bounds on what a ship or a disk may hand the program: how
// large one note may be (here or on the ship) and how much of a scry's
// answer is read. The configuration may change both.
#pragma once

#include <cstdint>

namespace tandrel::sync {

inline constexpr std::uint64_t kNoteCapMib = 16;
inline constexpr std::uint64_t kAnswerCapMib = 64;

}  // namespace tandrel::sync
