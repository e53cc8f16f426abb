// Runs the built tandrel program as a user would, with its stdout and stderr
// kept apart. The run has a deadline; a program still running then is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::testing {

struct ProgramRun {
  int exit_code = -1;  // -1: killed, or did not start
  std::string out;
  std::string err;
};

// `env`: variables to set; a value of std::nullopt removes the variable.
// `input` is the program's standard input (a file, so never a terminal).
inline ProgramRun run_tandrel(const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              const std::string& input = {}) {
  static const std::string kBinary = tandrel::testing::built("tandrel");
  TempDir io;
  const auto out_path = io / "out";
  const auto err_path = io / "err";
  const auto in_path = io / "in";
  std::ofstream(in_path, std::ios::binary) << input;
  // Everything is prepared before fork: the child of a threaded test only
  // redirects and execs.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  const pid_t pid = in >= 0 && out >= 0 && err >= 0 ? ::fork() : -1;
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(kBinary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  ProgramRun run;
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// HOME points at `home`, so the default configuration path lies below it;
// no display, so no sub-command is a usage error rather than the desktop app;
// no keyring, so the code stays in the test's file.
inline std::map<std::string, std::optional<std::string>> home_env(
    const std::filesystem::path& home) {
  return {{"HOME", home.string()},           {"XDG_CONFIG_HOME", std::nullopt},
          {"TANDREL_LOG", std::nullopt},     {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}, {"TANDREL_KEYRING", "off"}};
}

}  // namespace tandrel::testing
