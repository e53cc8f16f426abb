// What the command line says about a mistake in its arguments, in its own
// words: a mistyped command or option gets the nearest real one, and each
// parse error of the parser says what is wrong and how to give it.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::cli {

// The choice nearest to `word` when it is near enough to be what was meant
// (a letter or two off, or two letters swapped); none otherwise.
std::optional<std::string> nearest(std::string_view word, std::span<const std::string> choices);

// "Unknown command stauts; did you mean status?" (or the list of commands).
std::string unknown_command(std::string_view word, std::span<const std::string> names);

// The first argument after the sub-command `sub` that it does not take
// ("Unknown option --bogus for deleted; did you mean --config?",
// "deleted takes no more than one argument; extra was not expected"),
// or none when every option is one it has.
std::optional<std::string> unknown_option(const CLI::App& sub, std::span<char* const> args);

// The parser's error in the command line's words; `sub` is the sub-command
// being parsed, or null at the top.
std::string parse_words(const CLI::ParseError& error, const CLI::App* sub);

}  // namespace tandrel::cli
