#include "lib/sys/tcpowner.h"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::sys {

namespace {

// The port of an address column ("0100007F:D431"), -1 when it does not read.
int TablePort(std::string_view column) {
  size_t colon = column.rfind(':');
  if (colon == std::string_view::npos) return -1;
  int port = -1;
  std::string_view hex = column.substr(colon + 1);
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return -1;
  return port;
}

// A loopback address column: 127.x.x.x (little-endian hex), ::1, or
// ::ffff:127.x.x.x.
bool TableLoopback(std::string_view column) {
  std::string_view addr = column.substr(0, column.rfind(':'));
  if (addr.size() == 8) return addr.ends_with("7F");
  if (addr.size() != 32) return false;
  if (addr == "00000000000000000000000001000000") return true;  // ::1
  return addr.starts_with("0000000000000000FFFF0000") && addr.ends_with("7F");
}

}  // namespace

std::optional<uint32_t> LoopbackPeerUID(int client_port, int server_port) {
  if (client_port <= 0 || server_port <= 0) return std::nullopt;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid ...
      std::vector<std::string_view> cols;
      std::string_view rest = line;
      while (!rest.empty()) {
        size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find(' ');
        cols.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
      if (cols.size() < 8 || cols[3] == "0A") continue;  // 0A: listening
      if (TablePort(cols[1]) != client_port || TablePort(cols[2]) != server_port) continue;
      if (!TableLoopback(cols[1]) || !TableLoopback(cols[2])) continue;
      uint32_t uid = 0;
      auto [p, ec] = std::from_chars(cols[7].data(), cols[7].data() + cols[7].size(), uid);
      if (ec != std::errc() || p != cols[7].data() + cols[7].size()) continue;
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace wispen::sys
