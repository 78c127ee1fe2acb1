// Which local account sent a request over loopback TCP: the kernel's socket
// tables name the owner of the client's end of the connection, which the
// client cannot choose, unlike anything it puts in the request.
#include <pwd.h>

#include <charconv>
#include <string>
#include <vector>

#include "internal/otelcol/receivers.h"

namespace wispen::otelcol {

int GRPCPeerPort(std::string_view peer) {
  if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return -1;
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon < 5) return -1;
  std::string_view digits = peer.substr(colon + 1);
  int port = -1;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size()) return -1;
  return port;
}

std::string AccountName(uint32_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace wispen::otelcol
