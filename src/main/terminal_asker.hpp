// The setup's questions on a terminal or a pipe: prompts and messages on
// standard output, answers read line by line from standard input. A secret
// is read with echo off when standard input is a terminal; Ctrl-C while it
// is read restores the terminal before the program ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/setup.hpp"

namespace tandrel::terminal {

class TerminalAsker final : public commands::Asker {
 public:
  TerminalAsker();

  void say(std::string_view line) override;
  std::optional<std::string> ask(std::string_view prompt) override;
  std::optional<std::string> ask_secret(std::string_view prompt) override;
  bool interactive() const override { return terminal_; }

 private:
  bool terminal_;
};

}  // namespace tandrel::terminal
