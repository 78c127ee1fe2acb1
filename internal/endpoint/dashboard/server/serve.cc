// Listening, the address check, the launch token and its URL and cookie.
#include "internal/endpoint/dashboard/server/server.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/auth/auth.h"
#include "internal/endpoint/dashboard/logread/logread.h"

namespace wispen::endpoint::dashboard::server {

namespace {

// An IP literal in 127.0.0.0/8 or ::1 (or an IPv4-mapped loopback address).
bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

Status ValidateLoopbackAddr(std::string_view addr) {
  auto split = http::SplitHostPort(addr);
  if (!split) return split.error();
  if (!IsLoopbackIP(split->first)) return errors::New("dashboard address must bind to a loopback IP");
  return {};
}

Result<std::string> DefaultTokenBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("read the system random source: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> NewToken() {
  auto bytes = TokenBytes(32);
  if (!bytes) return bytes.error();
  return Base64URL(*bytes);
}

std::string LaunchURL(std::string_view addr, std::string_view token, std::string_view path) {
  if (path.empty()) path = "/";
  std::string_view path_part = path, query_part;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    path_part = path.substr(0, q);
    query_part = path.substr(q + 1);
  }
  auto values = http::ParseQueryString(query_part);
  std::erase_if(values, [](const auto& kv) { return kv.first == "token"; });
  values.emplace_back("token", std::string(token));
  std::string host(addr.empty() ? kDefaultAddr : addr);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return "http://" + host + std::string(path_part) + "?" + http::EncodeQueryString(std::move(values));
}

std::string CookieName(std::string_view addr) {
  auto split = http::SplitHostPort(addr);
  if (!split || split->second.empty()) return "wispen_dashboard_default";
  return "wispen_dashboard_" + split->second;
}

std::string withoutToken(std::string_view escaped_path,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  std::string target = "/";
  if (escaped_path.starts_with("/") && !escaped_path.starts_with("//") &&
      !escaped_path.starts_with("/\\")) {
    target = std::string(escaped_path);
  }
  std::string query = http::EncodeQueryString(values);
  if (!query.empty()) target += "?" + query;
  return target;
}

Result<AnswerHandler> servedHandler(const Options& options) {
  if (options.Token.empty()) {
    return errors::New("dashboard: a launch token is required (dashboard.NewToken)");
  }
  auto handler = Handler(options);
  if (!handler) return handler.error();
  // A first call reads the whole log: on every core, not one.
  logread::SetWalkJobs(options.Jobs);
  return RequireLoopbackHost(RequireToken(options.Addr, options.Token, std::move(*handler)));
}

Status ListenAndServe(Options options) {
  std::string addr = options.Addr.empty() ? std::string(kDefaultAddr) : options.Addr;
  if (Status ok = ValidateLoopbackAddr(addr); !ok) return ok;
  if (options.Token.empty()) {
    return errors::New("dashboard: a launch token is required (dashboard.NewToken)");
  }
  auto split = http::SplitHostPort(addr);
  if (!split) return split.error();
  int port = 0;
  for (char c : split->second) {
    if (c < '0' || c > '9' || port > 65535) {
      return errors::Errorf("listen tcp {}: invalid port {:?}", addr, split->second);
    }
    port = port * 10 + (c - '0');
  }
  if (split->second.empty() || port > 65535) {
    return errors::Errorf("listen tcp {}: invalid port {:?}", addr, split->second);
  }
  auto listener = http::Listener::Listen(split->first, port);
  if (!listener) {
    if (errors::Is(listener.error(), http::ErrAddressInUse)) {
      return errors::Wrap(listener.error(),
                          "cannot listen on {}: another dashboard is probably running; stop it or "
                          "pass --addr 127.0.0.1:0",
                          addr);
    }
    return listener.error();
  }
  options.Addr = (*listener)->Addr();
  auto handler = servedHandler(options);
  if (!handler) {
    (*listener)->Close();
    return handler.error();
  }
  if (options.Ready) {
    if (Status ok = options.Ready(options.Addr); !ok) {
      (*listener)->Close();
      return ok;
    }
  }
  return (*listener)->Serve(std::move(*handler));
}

Status OpenBrowser(std::string_view url) { return auth::OpenBrowserViaPage(std::string(url)); }

}  // namespace wispen::endpoint::dashboard::server
