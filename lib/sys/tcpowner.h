// Which local account holds the client end of a loopback TCP connection: the
// kernel's socket tables (/proc/net/tcp and tcp6) list each socket with its
// owner, which the client cannot choose, unlike anything it sends.
#pragma once

#include <cstdint>
#include <optional>

namespace wispen::sys {

// The account holding the client end of the loopback TCP connection from
// `client_port` to `server_port`; none when no such socket is listed (the
// client is gone, or it is not on this machine).
std::optional<uint32_t> LoopbackPeerUID(int client_port, int server_port);

}  // namespace wispen::sys
