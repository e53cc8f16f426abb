// Child processes for tests: a body of the test's own code run in a forked
// child, and a built program run as a user would (to its end with its
// output kept apart, or followed line by line while it runs).
// Every wait has a deadline; a child still running at the end is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandrel::testing {

// A forked child running `body`, whose return value is its exit code.
// Killed and reaped at the end when it still runs.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      reap(0);  // bounded: SIGKILL cannot be ignored
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Its wait status once it has ended; none when it still runs after `limit`.
  std::optional<int> wait_status(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      if (reap(WNOHANG)) break;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  // Its exit code once it has ended, -1 when a signal ended it (or it never
  // started), killed first when it still runs after `limit`.
  int exit_code(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -1;
    if (!wait_status(limit)) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    const int status = status_.value_or(-1);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool reap(int flags) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    status_ = status;
    return true;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `body` in a child whose files may not grow past `limit` bytes, so
// writes fail part-way; returns the child's exit code.
template <class Body>
int with_file_size_limit(rlim_t limit, Body body) {
  return Child([&] {
           ::signal(SIGXFSZ, SIG_IGN);
           const rlimit rl{limit, limit};
           ::setrlimit(RLIMIT_FSIZE, &rl);
           return body();
         })
      .exit_code();
}

// A program and its arguments and environment, made before the fork: the
// test's other threads may hold the allocator's lock at that moment, and a
// child that allocates before exec would wait for it forever. `env` changes
// this process's environment: a value of none removes the variable.
class Exec {
 public:
  Exec(const std::string& binary, const std::vector<std::string>& args,
       const std::map<std::string, std::optional<std::string>>& env = {})
      : binary_(binary), args_(args) {
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_.push_back(name + "=" + *value);
    }
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    argv_.push_back(binary_.data());
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  // In the child: becomes the program; exit 127 when that fails.
  int run() const {
    ::execve(binary_.c_str(), argv_.data(), envp_.data());
    return 127;
  }

 private:
  std::string binary_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

struct ProgramRun {
  int exit_code = -1;  // -1: killed, or did not start
  std::string out;
  std::string err;
};

// Runs `binary` to its end (killed after `limit`) with `input` as its
// standard input (a file, so never a terminal); its stdout and stderr apart.
inline ProgramRun run_program(const std::string& binary, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              const std::string& input = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  TempDir io;
  const auto out_path = io / "out";
  const auto err_path = io / "err";
  const auto in_path = io / "in";
  std::ofstream(in_path, std::ios::binary) << input;
  const Exec exec(binary, args, env);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ProgramRun run;
  if (in >= 0 && out >= 0 && err >= 0) {
    Child child([&] {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      return exec.run();
    });
    for (int fd : {in, out, err}) ::close(fd);
    run.exit_code = child.exit_code(limit);
  } else {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// A shell command line run to its end; its stdout and stderr together in `out`.
inline ProgramRun run_shell(const std::string& command,
                            std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  return run_program("/bin/sh", {"-c", command + " 2>&1"}, {}, {}, limit);
}

// A built program running, its output (stdout and stderr together) read
// line by line as it comes.
class Program {
 public:
  // Runs `binary` with `args`; `env` is added to the environment.
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {})
      : Program(binary, args,
                std::map<std::string, std::optional<std::string>>(env.begin(), env.end()), 0) {}
  // As above; a variable set to nothing is removed from the environment.
  static std::unique_ptr<Program> with_env(
      const std::string& binary, const std::vector<std::string>& args,
      const std::map<std::string, std::optional<std::string>>& env) {
    return std::unique_ptr<Program>(new Program(binary, args, env, 0));
  }
  ~Program() {
    if (fd_ >= 0) ::close(fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of output, without its "\n"; none when the output ends or
  // `limit` passes first.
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

  void signal(int sig) {
    if (child_ && child_->started()) child_->signal(sig);
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Its wait status once it has ended; none when it still runs after `limit`
  // (or never started).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return child_ ? child_->wait_status(limit) : std::nullopt;
  }

 private:
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env, int) {
    const Exec exec(binary, args, env);
    int out[2];
    if (::pipe(out) != 0) return;
    child_.emplace([&] {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      return exec.run();
    });
    ::close(out[1]);
    fd_ = out[0];
  }

  // False at the end of the output or the deadline.
  bool read_some(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    auto n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Child> child_;
  int fd_ = -1;
  std::string buffer_;
  std::string seen_;
};

}  // namespace tandrel::testing
