// `tandrel status` and `tandrel deletions` ask only a program of the user's
// own, behind a directory nobody else can use: against anything else they
// say so, fail and send nothing. What they print from an answer is escaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/control.hpp"
#include "settings/config.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/core/sync_dir_path.hpp"

namespace tandrel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A listener at `path`, in a process of its own that binds as this user and
// then runs as `run_as`. It answers a request holding "held" with `held`,
// any other with `status`, and counts every byte callers sent.
class Listener {
 public:
  Listener(const stdfs::path& path, uid_t run_as, std::string status, std::string held)
      : status_(std::move(status) + "\n"), held_(std::move(held) + "\n") {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(stop_) != 0 || ::pipe(result_) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test's other threads may hold locks.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      if (::chmod(addr.sun_path, 0600) != 0) ::_exit(2);
      if (run_as != ::geteuid() && (::setgid(run_as) != 0 || ::setuid(run_as) != 0)) ::_exit(3);
      if (::listen(fd, 8) != 0) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      serve(fd);
    }
    char c = 0;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stop_[0], stop_[1], result_[0], result_[1]}) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ready() const { return ready_; }

  // Stops it once every caller has gone; how many bytes they sent.
  std::optional<long> stop() {
    (void)!::write(stop_[1], "s", 1);
    pollfd p{result_[0], POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
    long sent = -1;
    if (::read(result_[0], &sent, sizeof sent) != sizeof sent) return std::nullopt;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return sent;
  }

 private:
  [[noreturn]] void serve(int fd) {
    long sent = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        take(::accept(fd, nullptr, nullptr), sent);
        continue;
      }
      if (fds[1].revents & POLLIN) break;
    }
    // Callers that connected and went before it looked.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int caller; (caller = ::accept(fd, nullptr, nullptr)) >= 0;) take(caller, sent);
    (void)!::write(result_[1], &sent, sizeof sent);
    ::_exit(0);
  }

  void take(int caller, long& sent) {
    if (caller < 0) return;
    char buf[4096];
    bool answered = false;
    for (ssize_t n; (n = ::read(caller, buf, sizeof buf)) > 0;) {
      sent += n;
      const std::string_view got(buf, static_cast<std::size_t>(n));
      if (!answered && got.find('\n') != std::string_view::npos) {
        const std::string& answer =
            got.find("\"held\"") != std::string_view::npos ? held_ : status_;
        (void)!::write(caller, answer.data(), answer.size());
        answered = true;
      }
    }
    ::close(caller);
  }

  std::string status_;
  std::string held_;
  pid_t pid_ = -1;
  bool ready_ = false;
  int stop_[2] = {-1, -1};
  int result_[2] = {-1, -1};
};

// The control client's environment: a sync directory, its configuration,
// and a runtime directory of the test's own.
class ControlTrust : public ::testing::Test {
 protected:
  ControlTrust() {
    stdfs::create_directories(tmp_.path() / "Notes");
    stdfs::create_directories(run_dir());
    stdfs::permissions(run_dir(), stdfs::perms::owner_all);
    settings::AppConfig config{
        "http://127.0.0.1:9", "", (tmp_.path() / "Notes").string(), {}, true};
    testing::write_file(config_file(), settings::serialize_config(config));
    stdfs::permissions(config_file(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    socket_ = app::control_socket(*sync::sync_dir_path(config.sync_dir));
  }
  ~ControlTrust() override {
    if (old_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  stdfs::path runtime() const { return tmp_.path() / "rt"; }
  stdfs::path run_dir() const { return runtime() / "tandrel"; }
  stdfs::path config_file() const { return tmp_.path() / "config.json"; }

  // What `tandrel COMMAND` printed and its exit code (-1: it did not exit).
  std::pair<std::string, int> run(const std::string& command) {
    testing::Program cli(testing::built("tandrel"), {command, "--config", config_file().string()},
                         {{"XDG_RUNTIME_DIR", runtime().string()}});
    std::string out = cli.rest(30s);
    const auto exit = cli.wait_exit(10s);
    return {out, exit && WIFEXITED(*exit) ? WEXITSTATUS(*exit) : -1};
  }

  testing::TempDir tmp_;
  std::optional<std::string> old_runtime_;
  stdfs::path socket_;
};

struct Untrusted {
  const char* name;
  bool needs_root;
  bool serves_as_nobody;  // whether the listening program runs as nobody
  // What turns the good place untrusted; false when it could not be done.
  bool (*spoil)(const stdfs::path& run_dir, const stdfs::path& socket);
};

void PrintTo(const Untrusted& row, std::ostream* out) { *out << row.name; }

class ControlUntrusted : public ControlTrust, public ::testing::WithParamInterface<Untrusted> {};

TEST_P(ControlUntrusted, IsRefusedWithNothingSent) {
  const Untrusted& row = GetParam();
  if (row.needs_root && ::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file or a process to another user";
  Listener listener(socket_, row.serves_as_nobody ? kNobody : ::geteuid(),
                    R"({"status":{"state":"live"},"notebooks":[],"sync_dir":"/x"})",
                    R"({"held":[{"flag":"~zod/work","notes":999}]})");
  ASSERT_TRUE(listener.ready());
  ASSERT_TRUE(row.spoil(run_dir(), socket_));
  for (const std::string command : {"status", "deletions"}) {
    SCOPED_TRACE(command);
    const auto [out, code] = run(command);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(out, run_dir().string() +
                       " is not safe to ask the running program through: it must be a directory "
                       "of yours that nobody else can use (mode 0700), holding a socket of yours. "
                       "Remove it, or set XDG_RUNTIME_DIR to a directory of your own\n");
  }
  EXPECT_EQ(listener.stop(), 0) << "the other side read a request";
}

INSTANTIATE_TEST_SUITE_P(
    Places, ControlUntrusted,
    ::testing::Values(Untrusted{"DirectoryOfAnotherUser", true, false,
                                [](const stdfs::path& dir, const stdfs::path&) {
                                  return ::chown(dir.c_str(), kNobody, kNobody) == 0;
                                }},
                      Untrusted{"DirectoryOpenToTheGroup", false, false,
                                [](const stdfs::path& dir, const stdfs::path&) {
                                  return ::chmod(dir.c_str(), 0750) == 0;
                                }},
                      Untrusted{"SocketOfAnotherUser", true, false,
                                [](const stdfs::path&, const stdfs::path& socket) {
                                  return ::lchown(socket.c_str(), kNobody, kNobody) == 0;
                                }},
                      // The file is this user's; the program behind it is not.
                      Untrusted{"ProgramOfAnotherUser", true, true,
                                [](const stdfs::path&, const stdfs::path&) { return true; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A program of the user's own is believed, and what it says is printed
// escaped: a name holding ESC cannot move the terminal.
TEST_F(ControlTrust, WhatTheAnswerCarriesIsPrintedEscaped) {
  Listener listener(
      socket_, ::geteuid(),
      R"({"status":{"connected":true,"ship":"~zod\u001b[2J","url":"http://x","state":"live",)"
      R"("sync":{"state":"in_sync","lines":["In sync with ~zod\u001b[2J at http://x"]}},)"
      R"("notebooks":["~zod/w\u001b]0;pwned\u0007ork"],"sync_dir":"/x"})",
      R"({"held":[{"flag":"~zod/\u001b[2Jwork","notes":3}]})");
  ASSERT_TRUE(listener.ready());
  for (const std::string command : {"status", "deletions"}) {
    SCOPED_TRACE(command);
    const auto [out, code] = run(command);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find(command == "status" ? "~zod\\x1b[2J" : "~zod/\\x1b[2Jwork"),
              std::string::npos)
        << out;
  }
  EXPECT_GT(listener.stop().value_or(0), 0);
}

}  // namespace
}  // namespace tandrel
