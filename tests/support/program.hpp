// A built program as a child process, for tests of the binaries themselves.
// Every wait has a deadline; a child still running at the end is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tandrel::testing {

class Program {
 public:
  // Runs `binary` with `args`; `env` is added to the environment.
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    // Everything the child needs is made before the fork: the test's other
    // threads may hold the allocator's lock at that moment, and a child that
    // allocates before exec would wait for it forever.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);  // bounded: SIGKILL cannot be ignored
    }
    if (fd_ >= 0) close(fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of output (stdout and stderr together), without its "\n";
  // none when the output ends or `limit` passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (!read_some(until)) return std::nullopt;
    }
  }
  // Everything it still prints until it closes its output (or `limit` passes).
  std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (read_some(until)) {
    }
    return std::exchange(buffer_, {});
  }

  // Reads lines until one contains `text`; everything read is kept in
  // `seen()`. False when the output ends or `limit` passes first.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto l = line(left);
      if (!l) return false;
      seen_ += *l + "\n";
      if (l->find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& seen() const { return seen_; }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Its wait status once it has ended; none when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= until) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

 private:
  // False at the end of the output or the deadline.
  bool read_some(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    auto n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::string seen_;
  std::optional<int> status_;
};

}  // namespace tandrel::testing
