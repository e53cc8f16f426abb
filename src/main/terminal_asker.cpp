#include "main/terminal_asker.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace tandrel::terminal {
namespace {

enum class Read { Line, End, Interrupted };

// Reads up to the line end byte by byte, so nothing past it is taken from a
// pipe that later questions read.
Read read_line(std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) return Read::Interrupted;
    if (n <= 0) return line.empty() ? Read::End : Read::Line;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Read::Line;
}

void prompt_now(std::string_view prompt) {
  fmt::print("{}", prompt);
  std::fflush(stdout);
}

}  // namespace

TerminalAsker::TerminalAsker() : terminal_(::isatty(STDIN_FILENO) == 1) {}

void TerminalAsker::say(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

std::optional<std::string> TerminalAsker::ask(std::string_view prompt) {
  prompt_now(prompt);
  std::string line;
  if (read_line(line) != Read::Line) return std::nullopt;
  return line;
}

std::optional<std::string> TerminalAsker::ask_secret(std::string_view prompt) {
  termios saved{};
  if (!terminal_ || ::tcgetattr(STDIN_FILENO, &saved) != 0) return ask(prompt);
  prompt_now(prompt);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows
  // Ctrl-C only interrupts the read, so echo comes back before the program ends.
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_term {};
  ::sigaction(SIGINT, &wake, &old_int);
  ::sigaction(SIGTERM, &wake, &old_term);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string line;
  const Read result = read_line(line);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  if (result == Read::Interrupted) {
    fmt::print("\n");
    std::fflush(stdout);
    std::raise(SIGINT);
  }
  if (result != Read::Line) return std::nullopt;
  return line;
}

}  // namespace tandrel::terminal
