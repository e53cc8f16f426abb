// The control socket: one line asked, one line answered; one program per
// socket; a socket left by a program that ended is taken over.
#include "runtime/line_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;

// Nothing here creates the run directory, so the first listen has to make the socket's parent
// itself.
TEST(LineSocket, AnswersEachRequestAndOnlyOneProgramListens) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "run" / "control.sock";
  auto server =
      LineServer::listen(path, [](const std::string& request) { return "got " + request; });
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(ask_line(path, "one", 2s), "got one");
  EXPECT_EQ(ask_line(path, "two", 2s), "got two");

  // The first server is still alive, so the path is refused instead of taken over. What separates
  // this from the leftover socket two tests below is that somebody answers.
  auto second = LineServer::listen(path, [](const std::string&) { return std::string(); });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another program answers"), std::string::npos);

  // The reset acts on the owner held inside the result, which ends the listener. The socket file
  // has to go with it, and a later ask then reports NotRunning.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ask_line(path, "three", 2s).error(), AskError::NotRunning);
}

TEST(LineSocket, ARequestThatFailsIsAnsweredSoAndTheNextIsAnswered) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "run" / "control.sock";
  // LineFaults holds the lines sent when the handler gives no answer. The asker gets the text of
  // failed and not the exception's own words.
  auto server = LineServer::listen(
      path,
      [](const std::string& request) -> std::string {
        if (request == "bad") throw std::runtime_error("invalid UTF-8 byte");
        // An int is not a std::exception, so a server that caught only that type would let this
        // one escape.
        if (request == "odd") throw 7;
        return "got " + request;
      },
      LineFaults{.too_long = "too long", .failed = "failed"});
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(ask_line(path, "bad", 2s), "failed");
  EXPECT_EQ(ask_line(path, "odd", 2s), "failed");
  // Asked last on purpose: an answer here shows that neither throw ended the listener.
  EXPECT_EQ(ask_line(path, "good", 2s), "got good");
}

TEST(LineSocket, ASocketLeftByAProgramThatEndedIsTakenOver) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "run" / "control.sock";
  std::filesystem::create_directory(path.parent_path());
  // create_directory leaves the mode to the umask, and listen refuses a directory that others can
  // use, so it is narrowed to the owner first.
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strcpy checks no length: the path and its closing zero have to fit in sun_path, 108 bytes on
    // Linux.
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the socket file and close does not remove it. Without a call to listen,
    // connecting to it is refused, just as after a program that died.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  // A file without a listener gives the same error as no file at all.
  EXPECT_EQ(ask_line(path, "x", 2s).error(), AskError::NotRunning);
  auto server = LineServer::listen(path, [](const std::string&) { return std::string("here"); });
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(ask_line(path, "x", 2s), "here");
}

TEST(LineSocket, ADirectoryOthersCanUseIsRefused) {
  testing::TempDir tmp;
  // This is mode 0707: the group has no rights, so the refusal comes from the bits for others
  // alone.
  std::filesystem::permissions(
      tmp.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  // The socket sits directly in the widened directory, since listen judges the socket's parent.
  auto server = LineServer::listen(tmp.path() / "control.sock",
                                   [](const std::string&) { return std::string(); });
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("not a directory only this user can use"), std::string::npos);
}

TEST(LineSocket, AskingTrustsOnlyASocketOfThisUsersOwn) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  const auto path = dir / "control.sock";
  // ask_line blocks this thread until the answer comes, so the handler runs on another one and the
  // counter has to be atomic.
  std::atomic<int> asked{0};
  auto server = LineServer::listen(path, [&](const std::string&) {
    ++asked;
    return std::string("here");
  });
  ASSERT_TRUE(server) << server.error();
  namespace stdfs = std::filesystem;
  // The server already listens, so only the check made by ask_line can refuse here.
  stdfs::permissions(dir, stdfs::perms::owner_all | stdfs::perms::group_all);
  EXPECT_EQ(ask_line(path, "x", 2s).error(), AskError::Unsafe);
  // With the mode back at 0700 the same socket is answered, so the directory is looked at anew on
  // each ask.
  stdfs::permissions(dir, stdfs::perms::owner_all);
  EXPECT_EQ(ask_line(path, "x", 2s), "here");
  // The directory reached through a link someone else could point elsewhere.
  stdfs::create_directory_symlink(dir, tmp.path() / "link");
  // The link leads to the directory that was just accepted, so the link in the path is the only
  // reason to refuse.
  EXPECT_EQ(ask_line(tmp.path() / "link" / "control.sock", "x", 2s).error(), AskError::Unsafe);
  EXPECT_EQ(asked.load(), 1) << "nothing is sent to a socket that is not trusted";

  if (::geteuid() != 0) return;  // the rest needs another user to exist as owner
  const uid_t nobody = 65534;
  // The file changes owner while the directory stays right, and is put back before the directory
  // changes, so each refusal has one cause.
  ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0);
  EXPECT_EQ(ask_line(path, "x", 2s).error(), AskError::Unsafe);
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  EXPECT_EQ(ask_line(path, "x", 2s).error(), AskError::Unsafe);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  EXPECT_EQ(asked.load(), 1);
}

TEST(LineSocket, AProgramOfAnotherUserIsNotBelievedWhereverItsSocketIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto path = dir / "control.sock";
  int ready[2];
  // The pipe tells the parent when the child listens; asking earlier could give NotRunning instead
  // of Unsafe.
  ASSERT_EQ(::pipe(ready), 0);
  testing::Child child([&] {
    // Bound as this user, so the file looks right; listening as nobody.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
    // The group goes first, because a process that has given up root may no longer change it.
    // listen comes last, as Linux reports to the peer the credentials held when listen was called.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 1) != 0) return 3;
    (void)!::write(ready[1], "r", 1);
    const int caller = ::accept(fd, nullptr, nullptr);
    (void)!::write(caller, "Holding 999 deletions\n", 22);
    ::sleep(1);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The owner and mode of both file and directory are right, so only the identity of the listening
  // process can give this away.
  EXPECT_EQ(ask_line(path, "x", 2s).error(), AskError::Unsafe);
  // The child may still be in accept or sleep, so it is killed, then reaped.
  child.signal(SIGKILL);
  child.wait_status();
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LineSocket, TheSocketPathIsTheUsersOwnAndDiffersByKey) {
  const auto a = socket_path("control", "/home/me/Notes");
  // Programs that are given the same key have to arrive at the same path, or they would not find
  // each other.
  EXPECT_EQ(a, socket_path("control", "/home/me/Notes"));
  EXPECT_NE(a, socket_path("control", "/home/me/Other"));
  EXPECT_EQ(a.extension(), ".sock");
}

}  // namespace
}  // namespace tandrel::runtime
