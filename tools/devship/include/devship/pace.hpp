// How slow the simulated ship's agent is. A real ship runs one event at a
// time: every poke, subscription and scry costs something and everything
// behind it waits. A pace names that cost so tests and benchmarks can run the
// client against a "perfect ship" (no cost) or a "paced ship".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace devship {

struct Pace {
  std::chrono::microseconds per_action{0};  // every poke, subscription and scry
  std::chrono::microseconds per_kb{0};      // per 1024 bytes of payload or answer

  bool on() const { return per_action.count() > 0 || per_kb.count() > 0; }
  bool operator==(const Pace&) const = default;
};

// Reads "ACTION[,PERKB/kb]": each a whole number with the unit "ms" or "us",
// e.g. "40ms", "40ms,200us/kb", "0,50us/kb". "0" and "off" are the perfect
// ship. Error: what is wrong with the text.
std::expected<Pace, std::string> parse_pace(std::string_view text);

// "perfect ship" or "paced ship (40ms an action, 200us/KB)", for printouts.
std::string describe(const Pace& pace);

// The time one piece of agent work holds the worker: `actions` actions
// carrying `bytes` bytes in all.
std::chrono::microseconds cost(const Pace& pace, std::size_t actions, std::size_t bytes);

}  // namespace devship
