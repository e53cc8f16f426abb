// A Unix socket that answers one line with one line: how a command reaches
// the program that is running (`tandrel deletions` asking `tandrel sync`).
// Only the user who runs the program is answered: the socket's directory is
// the user's own, and each caller's user id is checked.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tandrel::runtime {

// The longest request a server reads; a caller sending more is answered
// LineFaults::too_long and dropped.
inline constexpr std::size_t kMaxRequest = std::size_t{1} << 20;

// What a caller is answered when its request goes wrong outside the
// handler's own answers.
struct LineFaults {
  std::string too_long = "the request is too long";  // more than kMaxRequest bytes
  std::string failed = "the request failed";         // the handler threw
};

class LineServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Listens at `path` (its directory made owner-only when missing) and
  // answers each request on a thread of its own, one at a time. A handler
  // that throws is logged and its caller answered `faults.failed`; nothing a
  // caller sends ends the program. Fails with a display text when another
  // program answers there already, or the socket cannot be made; a socket
  // left by a program that ended is taken over.
  static std::expected<std::unique_ptr<LineServer>, std::string> listen(
      const std::filesystem::path& path, Handler handler, LineFaults faults = {});
  // Stops answering and removes the socket.
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

 private:
  struct Impl;
  explicit LineServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class AskError { NotRunning, NoAnswer, Unsafe };

// Sends `request` (one line) to the program listening at `path` and returns
// its one-line answer. NotRunning when nothing listens there; NoAnswer when
// it did not answer within `timeout`; Unsafe, with nothing sent, when the
// socket's directory is not a real directory of this user's with no access
// for others, the socket not this user's, or the program answering runs as
// someone else.
std::expected<std::string, AskError> ask_line(const std::filesystem::path& path,
                                              const std::string& request,
                                              std::chrono::milliseconds timeout);

// Where a program keyed by `key` listens: $XDG_RUNTIME_DIR/tandrel/, else
// /tmp/tandrel-UID/, then "{name}-{digest of key}.sock".
std::filesystem::path socket_path(std::string_view name, std::string_view key);

}  // namespace tandrel::runtime
