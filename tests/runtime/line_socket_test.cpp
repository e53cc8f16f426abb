// The control socket: one line asked, one line answered; one program per
// socket; a socket left by a program that ended is taken over.
#include "runtime/line_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.hpp"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(LineSocket, AnswersEachRequestAndOnlyOneProgramListens) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "run" / "control.sock";
  auto server =
      LineServer::listen(path, [](const std::string& request) { return "got " + request; });
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(ask_line(path, "one", 2s), "got one");
  EXPECT_EQ(ask_line(path, "two", 2s), "got two");

  auto second = LineServer::listen(path, [](const std::string&) { return std::string(); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another program answers"), std::string::npos);

  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ask_line(path, "three", 2s).error(), AskError::NotRunning);
}

TEST(LineSocket, ARequestThatFailsIsLeftUnansweredAndTheNextIsAnswered) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "run" / "control.sock";
  auto server = LineServer::listen(path, [](const std::string& request) -> std::string {
    if (request == "bad") throw std::runtime_error("invalid UTF-8 byte");
    return "got " + request;
  });
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(ask_line(path, "bad", 2s).error(), AskError::NoAnswer);
  EXPECT_EQ(ask_line(path, "good", 2s), "got good");
}

TEST(LineSocket, ASocketLeftByAProgramThatEndedIsTakenOver) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "run" / "control.sock";
  std::filesystem::create_directory(path.parent_path());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  EXPECT_EQ(ask_line(path, "x", 2s).error(), AskError::NotRunning);
  auto server = LineServer::listen(path, [](const std::string&) { return std::string("here"); });
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(ask_line(path, "x", 2s), "here");
}

TEST(LineSocket, ADirectoryOthersCanUseIsRefused) {
  testing::TempDir tmp;
  std::filesystem::permissions(
      tmp.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  auto server = LineServer::listen(tmp.path() / "control.sock",
                                   [](const std::string&) { return std::string(); });
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("not a directory only this user can use"), std::string::npos);
}

TEST(LineSocket, TheSocketPathIsTheUsersOwnAndDiffersByKey) {
  const auto a = socket_path("control", "/home/me/Notes");
  EXPECT_EQ(a, socket_path("control", "/home/me/Notes"));
  EXPECT_NE(a, socket_path("control", "/home/me/Other"));
  EXPECT_EQ(a.extension(), ".sock");
}

}  // namespace
}  // namespace tandrel::runtime
