// Cutting open HTTP connections the way a ship's restart does.
#pragma once

#include <optional>

namespace devship {

// Shuts down every accepted TCP connection of this process on local `port`
// (streams, requests in flight, idle keep-alives), except the one whose peer
// uses `keep_peer_port`. The HTTP library does not hand out its sockets, so
// they are found among the process's open files.
void cut_connections(int port, std::optional<int> keep_peer_port = std::nullopt);

}  // namespace devship
