// The general listener: the Host check and the handler on this side of the
// HTTP engine (engine.h), which reads and answers the requests.
#include "lib/http/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "lib/http/engine.h"
#include "lib/http/http_detail.h"
#include "lib/sys/tcpowner.h"

namespace wispen::http {

namespace {

using detail::EqualFold;

using detail::HexValue;

// Decodes a query component; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Why binding host:port failed: asks the system again with a socket of our
// own, so the address-in-use case is told apart from the others.
Error BindError(const std::string& host, int port, const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return errors::Errorf("listen tcp {}: {}", addr, gai_strerror(rc));
  int err = 0;
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    err = errno;
  } else {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0)
      err = errno;
    else if (listen(fd, 1) != 0)
      err = errno;
    close(fd);
  }
  freeaddrinfo(res);
  if (err == EADDRINUSE) {
    return errors::Wrap(Error(ErrAddressInUse), "listen tcp {}: bind", addr);
  }
  if (err != 0) return errors::Errorf("listen tcp {}: bind: {}", addr, std::strerror(err));
  return errors::Errorf("listen tcp {}: the address could not be bound", addr);
}

}  // namespace

bool WellFormedHost(std::string_view value) {
  std::string_view host = value, port;
  if (value.starts_with("[")) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(value.substr(1, close - 1));
    in6_addr v6{};
    if (literal.empty() || literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        inet_pton(AF_INET6, literal.c_str(), &v6) != 1) {
      return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    host = {};
  } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!value.starts_with("[")) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
      if (!ok) return false;
    }
  }
  if (port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= 65535;
}

std::string HostRefusal(const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string* host = nullptr;
  for (const auto& [key, value] : headers) {
    if (!EqualFold(key, "Host")) continue;
    if (host != nullptr) return std::string(kTwoHostsRefusal);
    host = &value;
  }
  if (host != nullptr && !host->empty() && !WellFormedHost(*host)) {
    return std::string(kMalformedHostRefusal);
  }
  return {};
}

bool Incoming::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Incoming::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

void Answer::Set(std::string_view name, std::string value) {
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Answer::Add(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

void Answer::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Answer::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Answer::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

namespace {

// Who holds a connection, for the per-peer cap. A loopback client is told
// apart by the local account that owns its socket (the kernel's TCP table
// lists the socket with its owner), so one account cannot crowd out
// another's requests by opening connections from many loopback addresses;
// any other client, or one whose socket is no longer listed, by its address.
std::string ListenerPeerOf(int sock) noexcept {
  try {
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return "?";
    }
    char host[INET6_ADDRSTRLEN] = "?";
    int peer_port = 0, local_port = 0;
    bool loopback = false;
    if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      ::inet_ntop(AF_INET, &p.sin_addr, host, sizeof host);
      loopback = (ntohl(p.sin_addr.s_addr) >> 24) == 127;
      peer_port = ntohs(p.sin_port);
      local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      ::inet_ntop(AF_INET6, &p.sin6_addr, host, sizeof host);
      loopback = IN6_IS_ADDR_LOOPBACK(&p.sin6_addr);
      peer_port = ntohs(p.sin6_port);
      local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
    if (loopback) {
      if (auto uid = sys::LoopbackPeerUID(peer_port, local_port)) {
        return fmt::format("uid {}", *uid);
      }
    }
    return host;
  } catch (...) {
    return "?";
  }
}

// The listener's side of a request: the Host check, then the handler. What
// the handler throws ends its request alone with a 500: nothing it throws
// may reach the engine, which can run on another C++ runtime.
void AnswerThroughHandler(void* context, engine::Request& req, engine::Reply& reply) noexcept {
  try {
    Incoming in;
    in.method = std::move(req.method);
    in.target = std::move(req.target);
    in.path = std::move(req.path);
    size_t q = in.target.find('?');
    in.raw_path = in.target.substr(0, q);
    if (q != std::string::npos) in.raw_query = in.target.substr(q + 1);
    in.version = std::move(req.version);
    in.headers = std::move(req.headers);
    in.body = std::move(req.body);
    in.body_error = std::move(req.body_error);
    in.remote_addr = std::move(req.remote_addr);
    in.remote_port = req.remote_port;
    Answer out;
    if (std::string why = HostRefusal(in.headers); !why.empty()) {
      out.status = 400;
      out.Set("Content-Type", "text/plain; charset=utf-8");
      out.Set("Connection", "close");
      out.body = std::move(why);
    } else {
      (*static_cast<const AnswerHandler*>(context))(in, out);
    }
    reply.status = out.status;
    reply.headers = std::move(out.headers);
    reply.body = std::move(out.body);
  } catch (...) {
    reply = engine::Reply{};
    reply.status = 500;
    reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    reply.body = "500 internal server error\n";
  }
}

}  // namespace

struct Listener::Impl {
  std::unique_ptr<engine::Listener> engine;
  std::string host;
  int port = 0;
  // The handler Serve runs; the engine holds its address while it serves.
  AnswerHandler handler;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, int port,
                                                   const ListenerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::string(host);
  const std::string addr = JoinHostPort(host, std::to_string(port));
  engine::ListenSpec spec;
  spec.host = impl->host;
  spec.port = port;
  spec.header_timeout = options.header_timeout;
  spec.connections_per_peer = options.connections_per_peer;
  spec.max_body_bytes = options.max_body_bytes;
  spec.max_bodies_bytes = options.max_bodies_bytes;
  spec.peer_of = ListenerPeerOf;
  std::string why;
  engine::Listener* bound = wispen_http_engine()->listen(spec, why);
  if (bound == nullptr) return BindError(impl->host, port, addr);
  impl->engine.reset(bound);
  impl->port = bound->Port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::string Listener::Addr() const {
  return JoinHostPort(impl_->host, std::to_string(impl_->port));
}

int Listener::Port() const { return impl_->port; }

Status Listener::Serve(AnswerHandler handler) {
  impl_->handler = std::move(handler);
  switch (impl_->engine->Serve(engine::Handler{AnswerThroughHandler, &impl_->handler})) {
    case engine::ServeEnd::kClosed:
      return errors::New("server closed");
    case engine::ServeEnd::kStopped:
      return errors::New("server stopped");
    case engine::ServeEnd::kFailed:
      break;
  }
  return errors::New("accept: the listener failed");
}

void Listener::Close() {
  if (!impl_ || !impl_->engine) return;
  impl_->engine->Close();
}

std::string Listener::AnswerConnection(std::string_view bytes, AnswerHandler handler,
                                       const ListenerOptions& options, int remote_port) {
  engine::ListenSpec spec;
  spec.max_body_bytes = options.max_body_bytes;
  spec.max_bodies_bytes = options.max_bodies_bytes;
  std::string why;
  std::unique_ptr<engine::Listener> unbound(wispen_http_engine()->unbound(spec, why));
  if (!unbound) return {};
  AnswerHandler held = std::move(handler);
  return unbound->AnswerBytes(engine::Handler{AnswerThroughHandler, &held}, std::string(bytes),
                              remote_port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return errors::Errorf("address {}: {}", std::string(addr), why);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = addr.substr(colon + 1);
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return addr[end + 1] == ':' ? fail("too many colons in address")
                                  : fail("missing port in address");
    }
    host = addr.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (host.find(']') != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string key, value;
    if (!Unescape(part.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQueryString(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace wispen::http
