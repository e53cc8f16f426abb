/*
 * Walks the process's own descriptors under /proc/self/fd and shuts down connected sockets on one
 * local port, passing over entries whose port lookup fails or whose address is not IP.
 */
#include "connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace devship {
namespace {

std::optional<int> port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return std::nullopt;
}

std::optional<int> local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return port_of(a);
}

std::optional<int> peer_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return port_of(a);
}

bool is_listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

}  // namespace

void cut_connections(int port, std::optional<int> keep_peer_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    // The listening socket shares its local port with the connections it accepted; shutting it
    // down too would stop the server from taking new ones.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || is_listening(fd)) continue;
    if (local_port(fd) != port) continue;
    auto peer = peer_port(fd);
    // An empty keep_peer_port matches nothing here, since peer holds a value by then. shutdown()
    // leaves the descriptor open for its owner to close.
    if (!peer || peer == keep_peer_port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace devship
