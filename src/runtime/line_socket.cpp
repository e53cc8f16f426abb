/*
 * Carries one request line and one answer line over a Unix socket, with a serving half and an
 * asking half built on the same helpers for connecting, reading, writing and checking the peer.
 * Listening first settles who owns the directory, then whether another program answers, and only
 * then replaces the socket and starts the thread. That thread takes callers in turn: user check,
 * request, handler, answer, close. An eventfd polled beside the listener is how the destructor
 * ends the loop. The asking half makes its ownership checks before it sends a byte.
 */
#include "runtime/line_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/log.hpp"
#include "text/shown.hpp"

namespace tandrel::runtime {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

spdlog::logger& logger() { return log::get("tandrel::control"); }

// An answer longer than this is no answer of ours.
constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;
// Used for a fresh deadline when reading a request and again when answering it. As callers are
// served in turn, a silent one holds up the rest for at most this long.
constexpr std::chrono::milliseconds kReadLimit{5000};

// Sole owner of a descriptor, with -1 meaning none. Declaring the moves removes copying, so two
// objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<sockaddr_un> address_of(const stdfs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path, a path of 107
  // bytes passes and one of 108 is refused.
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Every failure gives an invalid Fd, whether the path is too long, the file is absent or nobody
// listens. The server uses it as a probe, the asker as its real connection.
Fd connect_to(const stdfs::path& path) {
  const auto addr = address_of(path);
  if (!addr) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fd();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return Fd();
  return fd;
}

// Waits until `fd` is ready for `events` or `deadline`; false on time-out.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not extend the wait. Rounding up matters:
    // 0.3 ms left becomes a 1 ms poll, where rounding down would give 0 and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the read or send that follows then reports
    // it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

enum class LineEnd { Done, TooLong, Broken };

// One line (without its end) into `line`: Broken on time-out or error,
// TooLong once more than `max` bytes came without an end.
LineEnd read_line(int fd, Clock::time_point deadline, std::size_t max, std::string& line) {
  line.clear();
  std::array<char, 4096> buf{};
  for (;;) {
    if (!ready(fd, POLLIN, deadline)) return LineEnd::Broken;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed. Text received without a line end is not accepted as a line.
    if (n <= 0) return LineEnd::Broken;
    const std::size_t seen = line.size();
    line.append(buf.data(), static_cast<std::size_t>(n));
    // Only the new bytes are searched, as earlier chunks held no line end. Anything after the line
    // end is dropped by the resize, which suits one line per connection.
    if (const auto end = line.find('\n', seen); end != std::string::npos) {
      line.resize(end);
      return LineEnd::Done;
    }
    // Tested after each chunk, so the string never holds more than `max` plus one buffer.
    if (line.size() > max) return LineEnd::TooLong;
  }
}

bool write_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; otherwise SIGPIPE would
    // by default end the whole process. A short send is normal, and the loop continues with the
    // rest.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The caller runs as this program's user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer, so they work in both directions: the
  // server checks its caller, and the asker checks who is listening.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The socket's directory, made owner-only; refused when someone else owns it.
std::expected<void, std::string> own_directory(const stdfs::path& dir) {
  // An existing directory is not an error here, but it must pass the same checks below. Only the
  // last path component is made.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is refused. Any group or other
  // bit refuses too: 0750 & 0077 leaves 0050. Wider modes are rejected, not tightened.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return std::unexpected(
        fmt::format("{} is not a directory only this user can use", dir.string()));
  }
  return {};
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  // The unsigned type keeps bytes above 127 from being sign-extended before the XOR. The
  // multiplication wraps modulo 2^64 by design.
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The other members are filled in before the thread starts and are left alone while it runs, so
// they need no lock.
struct LineServer::Impl {
  stdfs::path path;
  // Runs on the serving thread, so a slow handler delays the callers behind it.
  Handler handler;
  LineFaults faults;
  Fd listener;
  Fd quit;
  std::jthread thread;

  // A request that fails is answered so, never ends the program.
  std::string answer(const std::string& request) const {
    // An exception leaving the thread's function would call std::terminate, so both catch clauses
    // are needed.
    try {
      return handler(request);
    } catch (const std::exception& e) {
      logger().error("Control socket: a request failed: {}", text::shown(e.what()));
    } catch (...) {
      logger().error("Control socket: a request failed");
    }
    return faults.failed;
  }

  void serve() {
    for (;;) {
      std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {quit.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        logger().error("Control socket {} failed: {}", path.string(), std::strerror(errno));
        return;
      }
      // Looked at before accepting, so a stop request wins over waiting callers. It is seen only
      // between callers; one already being served is finished first.
      if (fds[1].revents != 0) return;
      Fd caller(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!caller.valid()) continue;
      if (!same_user(caller.get())) {
        logger().warn("Control socket: refused a caller running as another user");
        continue;
      }
      std::string request;
      const LineEnd end = read_line(caller.get(), Clock::now() + kReadLimit, kMaxRequest, request);
      if (end == LineEnd::Broken) continue;
      if (end == LineEnd::TooLong) {
        logger().warn("Control socket: refused a request longer than {} bytes", kMaxRequest);
        (void)write_all(caller.get(), faults.too_long + "\n", Clock::now() + kReadLimit);
        continue;
      }
      (void)write_all(caller.get(), answer(request) + "\n", Clock::now() + kReadLimit);
    }
  }
};

LineServer::LineServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LineServer::~LineServer() {
  // An eventfd takes an 8-byte count. Nothing reads it back, so it stays readable until the loop
  // looks. The join must follow, because the thread uses `impl_` until it returns.
  const std::uint64_t one = 1;
  (void)!::write(impl_->quit.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

std::expected<std::unique_ptr<LineServer>, std::string> LineServer::listen(const stdfs::path& path,
                                                                           Handler handler,
                                                                           LineFaults faults) {
  if (auto owned = own_directory(path.parent_path()); !owned) return std::unexpected(owned.error());
  const auto addr = address_of(path);
  if (!addr) return std::unexpected(fmt::format("the socket path {} is too long", path.string()));
  // The probe connection closes at the end of this condition; a live server sees a caller that
  // left without a request. The socket file may be removed only after this, and must be, since
  // bind fails on an existing path.
  if (connect_to(path).valid()) {
    return std::unexpected(fmt::format("another program answers at {}", path.string()));
  }
  ::unlink(path.c_str());  // left by a program that ended
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handler = std::move(handler);
  impl->faults = std::move(faults);
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  impl->quit = Fd(::eventfd(0, EFD_CLOEXEC));
  // The mode is set between bind and listen, so no connection can be made before the socket is
  // owner-only.
  if (!impl->listener.valid() || !impl->quit.valid() ||
      ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(impl->listener.get(), 8) != 0) {
    return std::unexpected(
        fmt::format("cannot listen at {}: {}", path.string(), std::strerror(errno)));
  }
  // Moving the unique_ptr leaves the Impl at the same address, so the thread's pointer stays good.
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] { raw->serve(); });
  return std::unique_ptr<LineServer>(new LineServer(std::move(impl)));
}

std::expected<std::string, AskError> ask_line(const stdfs::path& path, const std::string& request,
                                              std::chrono::milliseconds timeout) {
  // Whoever answers learns the request and is believed: only a program of
  // this user's, behind a directory nobody else can put a socket in.
  struct stat dir {};
  if (::lstat(path.parent_path().c_str(), &dir) != 0) {
    return std::unexpected(errno == ENOENT ? AskError::NotRunning : AskError::Unsafe);
  }
  if (!S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() || (dir.st_mode & 0077) != 0) {
    return std::unexpected(AskError::Unsafe);
  }
  struct stat sock {};
  if (::lstat(path.c_str(), &sock) != 0) return std::unexpected(AskError::NotRunning);
  if (!S_ISSOCK(sock.st_mode) || sock.st_uid != ::geteuid()) {
    return std::unexpected(AskError::Unsafe);
  }
  // The file checks above cover only what lies on disk; the peer check after connecting covers the
  // process that holds the socket, before the request goes out.
  Fd fd = connect_to(path);
  if (!fd.valid()) return std::unexpected(AskError::NotRunning);
  if (!same_user(fd.get())) return std::unexpected(AskError::Unsafe);
  // One deadline for both directions: with a 2 s timeout, 0.5 s spent sending leaves 1.5 s for the
  // answer.
  const auto deadline = Clock::now() + timeout;
  // The server reads up to the first line end, so one inside `request` would cut it short there.
  if (!write_all(fd.get(), request + "\n", deadline)) return std::unexpected(AskError::NoAnswer);
  std::string answer;
  if (read_line(fd.get(), deadline, kMaxAnswer, answer) != LineEnd::Done)
    return std::unexpected(AskError::NoAnswer);
  return answer;
}

// Both sides must pass the same name and key to meet. The digest keeps the file name short for any
// key length, which helps the path fit a socket address.
stdfs::path socket_path(std::string_view name, std::string_view key) {
  stdfs::path dir;
  // An unset, empty or relative value falls back to /tmp, where the user id keeps users'
  // directories apart.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    dir = stdfs::path(runtime) / "tandrel";
  } else {
    dir = fmt::format("/tmp/tandrel-{}", ::geteuid());
  }
  return dir / fmt::format("{}-{:016x}.sock", name, fnv1a(key));
}

}  // namespace tandrel::runtime
