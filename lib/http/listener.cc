// The general listener over cpp-httplib. Its header is included here only.
#include "lib/http/listener.h"

#include <httplib.h>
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

// The most workers of all peers together.
constexpr size_t kWorkersMost = 1024;
// How long a connection over its peer's cap waits for one of the peer's
// requests to finish before it is answered 503.
constexpr auto kSlotWait = std::chrono::seconds(2);
// The slowest a request may arrive once begun: past its header limit, each
// second allows this many more bytes (a large body on loopback arrives far
// faster; a client that trickles bytes is cut off).
constexpr int64_t kSlowestBytesPerSecond = 64 * 1024;

// The reason a connection that finds its peer's connections all busy is
// answered 503 with.
constexpr std::string_view kBusyReason =
    "busy: every connection this account may hold is serving a request; retry in 1 s\n";

std::string BusyAnswer() {
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kBusyReason.size(), kBusyReason);
}

// The connections' workers. A connection holds its worker while its
// request headers arrive, so a fixed pool is tied up by as many clients
// that send their headers slowly (each byte within the header limit), and
// every other request waits. This pool keeps `core` workers and starts
// another whenever a connection finds none idle, up to `most`; the extra
// workers end after a while without work.
class ElasticPool : public httplib::TaskQueue {
 public:
  ElasticPool(size_t core, size_t most) : core_(core), most_(most) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < core_; ++i) StartLocked(false);
  }
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size()) {
      work_.notify_one();
    } else if (running_ < most_) {
      StartLocked(true);
    }
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  // Workers are detached: shutdown waits for the count of running ones, and
  // an extra worker that ends leaves nothing to join.
  void StartLocked(bool extra) {
    ++running_;
    std::thread([this, extra] { Work(extra); }).detach();
  }

  void Work(bool extra) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woke = work_.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty() && (stopping_ || (extra && !woke))) break;
      if (jobs_.empty()) continue;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    if (--running_ == 0) ended_.notify_all();
  }

  const size_t core_, most_;
  std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0, idle_ = 0;
  bool stopping_ = false;
};

// Who holds a connection, for the per-peer cap. A loopback client is told
// apart by the local account that owns its socket (the kernel's TCP table
// lists the socket with its owner), so one account cannot crowd out
// another's requests by opening connections from many loopback addresses;
// any other client, or one whose socket is no longer listed, by its address.
std::string ListenerPeerOf(int sock) {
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
    if (auto uid = sys::LoopbackPeerUID(peer_port, local_port)) return fmt::format("uid {}", *uid);
  }
  return host;
}

// One admitted connection, as the per-peer cap sees it.
struct HeldConnection {
  int sock = -1;
  // Waiting for a request or reading one: no handler runs for it, so it may
  // be cut off to make room for a connection of the same peer.
  bool waiting = true;
  std::chrono::steady_clock::time_point since{};
  bool evicted = false;
};

// The connection the current worker serves, so the listener's handler can
// mark it busy.
thread_local HeldConnection* current_connection = nullptr;

// The engine's server with a cap on the connections one peer holds at once.
// A request must arrive whole within the header limit (plus time for a
// large body at the slowest allowed rate), so a client that trickles bytes
// is cut off. A connection over its peer's cap takes the place of the
// peer's connection that has waited longest for (or on) a request; when all
// of the peer's connections are serving requests it waits briefly for one
// to finish and is otherwise answered 503 with the reason and Retry-After.
// So a peer's slow or idle clients never keep its complete requests out,
// and no peer ties up more than its share of workers.
class PeerCappedServer : public httplib::Server {
 public:
  void SetPerPeer(size_t per_peer) { per_peer_ = per_peer; }

  // Marks the current connection as serving a request: it is no longer cut
  // off for a newcomer of its peer.
  void MarkServing() {
    HeldConnection* c = current_connection;
    if (c == nullptr) return;
    std::lock_guard lock(mu_);
    c->waiting = false;
  }

 private:
  struct Peer {
    std::vector<HeldConnection*> held;
    size_t waiting_for_slot = 0;
  };

  class ConnectionStream : public httplib::Stream {
   public:
    ConnectionStream(int sock, std::chrono::microseconds read_limit,
                     std::chrono::microseconds write_limit)
        : sock_(sock), read_limit_(read_limit), write_limit_(write_limit) {}
    // A new request begins: it must arrive by its deadline.
    void BeginRequest() { deadline_ = std::chrono::steady_clock::now() + read_limit_; }
    bool is_readable() const override { return buffered_ < filled_ || Wait(POLLIN, ReadWait()); }
    bool is_writable() const override { return Wait(POLLOUT, write_limit_); }
    ssize_t read(char* ptr, size_t size) override {
      if (buffered_ == filled_) {
        if (!Wait(POLLIN, ReadWait())) return -1;
        ssize_t n;
        do {
          n = ::recv(sock_, buffer_, sizeof buffer_, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        buffered_ = 0;
        filled_ = static_cast<size_t>(n);
        deadline_ += std::chrono::microseconds(n * 1000000 / kSlowestBytesPerSecond);
      }
      const size_t n = std::min(size, filled_ - buffered_);
      std::memcpy(ptr, buffer_ + buffered_, n);
      buffered_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
      if (!is_writable()) return -1;
      ssize_t n;
      do {
        n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      Name(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      Name(::getsockname, ip, port);
    }
    int socket() const override { return sock_; }

   private:
    // What is left of the request's time.
    std::chrono::microseconds ReadWait() const {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline_ - std::chrono::steady_clock::now());
      return std::max(std::chrono::microseconds(0), std::min(left, read_limit_));
    }
    bool Wait(short events, std::chrono::microseconds limit) const {
      pollfd p{sock_, events, 0};
      const int ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(limit).count(), INT32_MAX));
      int rc;
      do {
        rc = ::poll(&p, 1, ms);
      } while (rc < 0 && errno == EINTR);
      return rc > 0;
    }
    void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      ip.clear();
      port = 0;
      if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
      char text[INET6_ADDRSTRLEN] = "";
      if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
      } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
      }
      ip = text;
    }

    int sock_;
    std::chrono::microseconds read_limit_, write_limit_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
    char buffer_[4096];
    size_t buffered_ = 0, filled_ = 0;
  };

  // Admits the connection for its peer (see the class comment); false when
  // it is to be answered busy.
  bool Admit(const std::string& peer, HeldConnection& conn) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kSlotWait;
    bool counted_waiting = false;
    for (;;) {
      Peer& p = peers_[peer];
      if (p.held.size() < per_peer_) break;
      // The peer's connection that has waited longest without a request
      // being served makes room: its socket is shut, so its worker ends.
      HeldConnection* oldest = nullptr;
      for (HeldConnection* h : p.held) {
        if (h->waiting && !h->evicted && (oldest == nullptr || h->since < oldest->since)) {
          oldest = h;
        }
      }
      if (oldest != nullptr) {
        oldest->evicted = true;
        ::shutdown(oldest->sock, SHUT_RDWR);
        std::erase(p.held, oldest);
        break;
      }
      if (!counted_waiting) {
        // Only as many connections as the cap wait for a slot; the rest are
        // answered at once.
        if (p.waiting_for_slot >= per_peer_) return false;
        ++p.waiting_for_slot;
        counted_waiting = true;
      }
      if (slot_freed_.wait_until(lock, until) == std::cv_status::timeout) {
        auto it = peers_.find(peer);
        if (--it->second.waiting_for_slot == 0 && it->second.held.empty()) peers_.erase(it);
        return false;
      }
    }
    Peer& p = peers_[peer];
    if (counted_waiting) --p.waiting_for_slot;
    conn.since = std::chrono::steady_clock::now();
    p.held.push_back(&conn);
    return true;
  }

  void Release(const std::string& peer, HeldConnection& conn) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    std::erase(it->second.held, &conn);
    if (it->second.held.empty() && it->second.waiting_for_slot == 0) peers_.erase(it);
    slot_freed_.notify_all();
  }

  bool process_and_close_socket(int sock) override {
    const std::string peer = ListenerPeerOf(sock);
    HeldConnection conn;
    conn.sock = sock;
    bool ret = false;
    if (Admit(peer, conn)) {
      current_connection = &conn;
      ret = Converse(sock, conn);
      current_connection = nullptr;
      Release(peer, conn);
    } else {
      const std::string busy = BusyAnswer();
      (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // The requests of one connection, while the server runs: each waits up to
  // the keep-alive limit to begin, then must arrive by its deadline.
  bool Converse(int sock, HeldConnection& conn) {
    using std::chrono::microseconds, std::chrono::seconds;
    ConnectionStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                            seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ret = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      {
        std::lock_guard lock(mu_);
        if (conn.evicted) break;
        conn.waiting = true;
        conn.since = std::chrono::steady_clock::now();
        // A newcomer of the peer waiting for a slot may take this one now.
        slot_freed_.notify_all();
      }
      if (!RequestBegins(sock)) break;
      stream.BeginRequest();
      bool closed = false;
      ret = process_request(stream, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    return ret;
  }

  // Waits for the next request's first byte within the keep-alive limit,
  // looking every 10 ms whether the server is stopping.
  bool RequestBegins(int sock) const {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      pollfd p{sock, POLLIN, 0};
      const int rc = ::poll(&p, 1, 10);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return false;
  }

  // A connection whose bytes are held in memory: reads take them in order,
  // writes are kept.
  class MemoryStream : public httplib::Stream {
   public:
    MemoryStream(std::string_view in, int remote_port) : in_(in), remote_port_(remote_port) {}
    bool Drained() const { return in_.empty(); }
    std::string& Written() { return out_; }
    bool is_readable() const override { return !in_.empty(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
      const size_t n = std::min(size, in_.size());
      std::memcpy(ptr, in_.data(), n);
      in_.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = remote_port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = 1;
    }
    int socket() const override { return -1; }

   private:
    std::string_view in_;
    int remote_port_;
    std::string out_;
  };

 public:
  // The requests of one connection held in memory, as Converse serves a
  // socket's; what was written back.
  std::string AnswerBytes(std::string_view bytes, int remote_port) {
    MemoryStream stream(bytes, remote_port);
    for (size_t left = keep_alive_max_count_; left > 0 && !stream.Drained(); --left) {
      bool closed = false;
      if (!process_request(stream, left == 1, closed, nullptr) || closed) break;
    }
    return std::move(stream.Written());
  }

 private:
  size_t per_peer_ = 64;
  std::mutex mu_;
  std::condition_variable slot_freed_;
  std::map<std::string, Peer> peers_;
};

}  // namespace

// The bytes the request bodies being read or handled hold together.
struct BodyBudget {
  std::mutex mu;
  size_t held = 0;
  size_t most = 0;  // 0: no bound
};

struct Listener::Impl {
  PeerCappedServer server;
  std::string host;
  int port = 0;
  size_t max_body = 0;
  std::shared_ptr<BodyBudget> bodies = std::make_shared<BodyBudget>();
  std::atomic<bool> closed{false};
  std::atomic<bool> serving{false};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, int port,
                                                   const ListenerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::string(host);
  impl->max_body = options.max_body_bytes;
  impl->bodies->most = options.max_bodies_bytes;
  const std::string addr = JoinHostPort(host, std::to_string(port));
  // The header limit bounds the arrival of each whole request (see
  // PeerCappedServer); an answer is cut short only when its reader takes
  // nothing for a minute.
  impl->server.set_read_timeout(options.header_timeout);
  impl->server.set_write_timeout(std::chrono::seconds(60));
  impl->server.SetPerPeer(std::max<size_t>(1, options.connections_per_peer));
  // Browsers keep several connections open, and a local client may send its
  // headers slowly: a connection never waits for a worker another holds, and
  // one peer holds at most connections_per_peer of them.
  impl->server.new_task_queue = [] { return new ElasticPool(32, kWorkersMost); };
  // The engine's default also sets SO_REUSEPORT, which would let a second
  // server bind the same port and share its connections.
  auto sock_fd = std::make_shared<int>(-1);
  impl->server.set_socket_options([sock_fd](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *sock_fd = sock;
  });
  if (port == 0) {
    int got = impl->server.bind_to_any_port(impl->host);
    if (got <= 0) return BindError(impl->host, 0, addr);
    impl->port = got;
  } else {
    if (!impl->server.bind_to_port(impl->host, port)) return BindError(impl->host, port, addr);
    impl->port = port;
  }
  // The engine listens with a backlog of five, so a burst of local clients
  // overflows it and their connections stall or drop; the system's maximum
  // replaces it.
  if (*sock_fd >= 0) ::listen(*sock_fd, SOMAXCONN);
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::string Listener::Addr() const {
  return JoinHostPort(impl_->host, std::to_string(impl_->port));
}

int Listener::Port() const { return impl_->port; }

Status Listener::Serve(AnswerHandler handler) {
  if (impl_->closed) return errors::New("server closed");
  Route(std::move(handler));
  impl_->serving = true;
  if (impl_->closed) return errors::New("server closed");
  bool ok = impl_->server.listen_after_bind();
  if (impl_->closed) return errors::New("server closed");
  return ok ? errors::New("server stopped") : errors::New("accept: the listener failed");
}

std::string Listener::AnswerConnection(std::string_view bytes, AnswerHandler handler,
                                       const ListenerOptions& options, int remote_port) {
  auto impl = std::make_unique<Impl>();
  impl->max_body = options.max_body_bytes;
  impl->bodies->most = options.max_bodies_bytes;
  // Never bound: closing it has no socket to stop.
  impl->closed = true;
  Listener listener(std::move(impl));
  listener.Route(std::move(handler));
  return listener.impl_->server.AnswerBytes(bytes, remote_port);
}

void Listener::Route(AnswerHandler handler) {
  auto shared = std::make_shared<AnswerHandler>(std::move(handler));
  // Fills the request from the engine's, runs the handler and hands the
  // answer back. The request is whole: its connection now serves it.
  PeerCappedServer* server = &impl_->server;
  auto run = [shared, server](const httplib::Request& req, httplib::Response& res, Incoming in) {
    server->MarkServing();
    in.method = req.method;
    in.target = req.target;
    in.path = req.path;
    size_t q = req.target.find('?');
    in.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) in.raw_query = req.target.substr(q + 1);
    in.version = req.version;
    for (const auto& [key, value] : req.headers) {
      // The engine adds these itself; they were not sent by the client.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      in.headers.emplace_back(key, value);
    }
    in.remote_addr = req.remote_addr;
    in.remote_port = req.remote_port > 0 ? req.remote_port : 0;
    Answer out;
    (*shared)(in, out);
    res.status = out.status;
    for (auto& [key, value] : out.headers) res.headers.emplace(key, value);
    res.body = std::move(out.body);
  };
  // The engine reads a body only after its pre-routing step, so requests
  // that carry one go through a content-reader route, which reads it in
  // pieces under the body limit; every other request is answered before
  // routing.
  impl_->server.set_pre_routing_handler([run](const httplib::Request& req, httplib::Response& res) {
    const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                             req.method == "DELETE";
    const bool has_body = req.get_header_value<uint64_t>("Content-Length") > 0 ||
                          EqualFold(req.get_header_value("Transfer-Encoding"), "chunked");
    if (body_method && has_body) return httplib::Server::HandlerResponse::Unhandled;
    run(req, res, Incoming{});
    return httplib::Server::HandlerResponse::Handled;
  });
  // A body longer than the bound on all bodies could never be held: it is
  // too large, not refused for now.
  const size_t limit =
      impl_->bodies->most == 0 ? impl_->max_body : std::min(impl_->max_body, impl_->bodies->most);
  auto budget = impl_->bodies;
  auto with_body = [run, limit, budget](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    Incoming in;
    bool over = false;
    // The bytes this request's body holds of the listener's budget for all
    // bodies; given back once the handler has answered.
    size_t taken = 0;
    bool busy = false;
    auto take = [&](size_t n) {
      if (budget->most == 0) return true;
      std::lock_guard lock(budget->mu);
      if (budget->held + n > budget->most) return false;
      budget->held += n;
      taken += n;
      return true;
    };
    struct GiveBack {
      BodyBudget& b;
      size_t& n;
      ~GiveBack() {
        if (n == 0) return;
        std::lock_guard lock(b.mu);
        b.held -= n;
      }
    } give_back{*budget, taken};
    // A declared length is read to its end even past the limit, so the
    // answer reaches a client that is still sending; an undeclared one stops
    // at the limit and the connection ends after the answer.
    const bool declared = req.has_header("Content-Length");
    if (declared) {
      // A length over the limit is refused before a byte is kept; one
      // within it is read into a buffer of exactly its size.
      const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
      if (length > limit) {
        over = true;
      } else if (!take(static_cast<size_t>(length))) {
        busy = true;
      } else {
        in.body.reserve(static_cast<size_t>(length));
      }
    }
    bool ok = reader([&](const char* data, size_t n) {
      if (!over && !busy && in.body.size() + n <= limit) {
        if (!declared && !take(n)) {
          busy = true;
          std::string().swap(in.body);
          return false;
        }
        in.body.append(data, n);
        return true;
      }
      if (busy) return declared;
      if (!over) {
        over = true;
        std::string().swap(in.body);
      }
      return declared;
    });
    if (busy) {
      in.body_error = std::string(kBodiesBusy);
    } else if (over) {
      in.body_error = std::string(kBodyTooLarge);
    } else if (!ok) {
      std::string().swap(in.body);
      in.body_error = "http: the request body could not be read";
    }
    run(req, res, std::move(in));
  };
  impl_->server.Post(".*", with_body);
  impl_->server.Put(".*", with_body);
  impl_->server.Patch(".*", with_body);
  impl_->server.Delete(".*", with_body);
}

void Listener::Close() {
  if (!impl_) return;
  if (impl_->closed.exchange(true)) return;
  if (impl_->serving) {
    // Serve may not have reached its accept loop yet; stop works from there.
    for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
    return;
  }
  // The engine closes its socket only when it stops serving: serve for a
  // moment (refusing anything that arrives) so that the socket is closed.
  impl_->server.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    return httplib::Server::HandlerResponse::Handled;
  });
  std::thread run([impl = impl_.get()] { impl->server.listen_after_bind(); });
  for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  run.join();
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
