// The HTTP engine behind engine.h: every call into cpp-httplib, whose header
// is included here only. No exception leaves this file: each entry point and
// each place where the engine runs code of ours on its threads catches what
// the engine or the standard library throws, so the servers' callers (which
// may run on another C++ runtime) see values only.
#include "lib/http/engine.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace wispen::http::engine {

namespace {

// The answer given when the handler cannot be reached (it is never null in
// this program; this keeps a request from hanging if it were).
constexpr const char* kNoHandler = "500 internal server error: no handler\n";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldText(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Whether the request carries a body the engine would read after routing.
bool CarriesBody(const httplib::Request& req) {
  return req.get_header_value<uint64_t>("Content-Length") > 0 ||
         EqualFoldText(req.get_header_value("Transfer-Encoding"), "chunked");
}

// Answers a multipart form with a body 415 before the engine reads it: no
// route takes one, and the engine's form reader is not what the routes read
// bodies with. True when it answered.
bool RefuseMultipart(const httplib::Request& req, httplib::Response& res) {
  if (!CarriesBody(req) || !MultipartForm(req.get_header_value("Content-Type"))) return false;
  res.status = 415;
  res.set_content(kMultipartRefusal, "text/plain; charset=utf-8");
  // The body is not read, so the connection cannot carry another request.
  res.set_header("Connection", "close");
  return true;
}

// Fills the engine-neutral request from the engine's.
void FillRequest(const httplib::Request& req, Request& in) {
  in.method = req.method;
  in.target = req.target;
  in.path = req.path;
  in.version = req.version;
  for (const auto& [key, value] : req.headers) {
    // The engine adds these itself; they were not sent by the client.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
        key == "LOCAL_PORT") {
      continue;
    }
    in.headers.emplace_back(key, value);
  }
  for (const auto& [key, value] : req.params) in.params.emplace_back(key, value);
  in.remote_addr = req.remote_addr;
  in.remote_port = req.remote_port > 0 ? req.remote_port : 0;
}

void Answer500(httplib::Response& res, const char* why) {
  res.status = 500;
  res.headers.clear();
  res.set_content(why, "text/plain; charset=utf-8");
}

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
constexpr const char kBusyReason[] =
    "busy: every connection this account may hold is serving a request; retry in 1 s\n";

std::string BusyAnswer() {
  return std::string(
             "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Retry-After: 1\r\nContent-Length: ") +
         std::to_string(sizeof kBusyReason - 1) + "\r\nConnection: close\r\n\r\n" + kBusyReason;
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
  // an extra worker that ends leaves nothing to join. A worker the system
  // cannot start leaves the job to the running ones.
  void StartLocked(bool extra) {
    try {
      std::thread([this, extra] { Work(extra); }).detach();
      ++running_;
    } catch (const std::system_error&) {
    }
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
      try {
        job();
      } catch (...) {
        // The job closes its connection itself; what it threw ends only it.
      }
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

// One admitted connection, as the per-peer cap sees it.
struct HeldConnection {
  int sock = -1;
  // Waiting for a request or reading one: no handler runs for it, so it may
  // be cut off to make room for a connection of the same peer.
  bool waiting = true;
  std::chrono::steady_clock::time_point since{};
  bool evicted = false;
  // The request being served ends the connection: its body was left unread
  // or its reply says so.
  bool close_after = false;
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
  void SetPeerOf(std::string (*peer_of)(int) noexcept) { peer_of_ = peer_of; }

  // Ends the current connection once the request being served is answered.
  static void CloseAfterThisRequest() {
    if (current_connection != nullptr) current_connection->close_after = true;
  }

  // Marks the current connection as serving a request: it is no longer cut
  // off for a newcomer of its peer.
  void MarkServing() {
    HeldConnection* c = current_connection;
    if (c == nullptr) return;
    std::lock_guard lock(mu_);
    c->waiting = false;
  }

 private:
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
    HeldConnection conn;
    current_connection = &conn;
    struct Reset {
      ~Reset() { current_connection = nullptr; }
    } reset;
    for (size_t left = keep_alive_max_count_; left > 0 && !stream.Drained(); --left) {
      bool closed = false;
      if (!process_request(stream, left == 1, closed, nullptr) || closed || conn.close_after)
        break;
    }
    return std::move(stream.Written());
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

  // Whatever the engine throws while it serves the connection ends the
  // connection alone: the socket is closed and the worker goes on.
  bool process_and_close_socket(int sock) override {
    bool ret = false;
    try {
      const std::string peer = peer_of_ != nullptr ? peer_of_(sock) : std::string("?");
      HeldConnection conn;
      conn.sock = sock;
      if (Admit(peer, conn)) {
        current_connection = &conn;
        try {
          ret = Converse(sock, conn);
        } catch (...) {
          ret = false;
        }
        current_connection = nullptr;
        Release(peer, conn);
      } else {
        const std::string busy = BusyAnswer();
        (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    } catch (...) {
      ret = false;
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
      if (!ret || closed || conn.close_after) break;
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

  size_t per_peer_ = 64;
  std::string (*peer_of_)(int) noexcept = nullptr;
  std::mutex mu_;
  std::condition_variable slot_freed_;
  std::map<std::string, Peer> peers_;
};

// The bytes the request bodies being read or handled hold together.
struct BodyBudget {
  std::mutex mu;
  size_t held = 0;
  size_t most = 0;  // 0: no bound
};

// Runs the handler on a request and hands its reply to the engine; true when
// the reply ends the connection ("Connection: close").
bool Run(const Handler& handler, const httplib::Request& req, httplib::Response& res,
         Request in) {
  FillRequest(req, in);
  Reply out;
  if (handler.answer == nullptr) {
    Answer500(res, kNoHandler);
    return true;
  }
  handler.answer(handler.context, in, out);
  bool close = false;
  for (const auto& [key, value] : out.headers) {
    if (EqualFoldText(key, "Connection") && EqualFoldText(value, "close")) close = true;
  }
  res.status = out.status;
  for (auto& [key, value] : out.headers) res.headers.emplace(std::move(key), std::move(value));
  res.body = std::move(out.body);
  return close;
}

class ListenerImpl final : public Listener {
 public:
  explicit ListenerImpl(const ListenSpec& spec) : max_body_(spec.max_body_bytes) {
    bodies_->most = spec.max_bodies_bytes;
  }

  // Binds per the spec; false when the address cannot be bound.
  bool Bind(const ListenSpec& spec) {
    host_ = spec.host;
    // The header limit bounds the arrival of each whole request (see
    // PeerCappedServer); an answer is cut short only when its reader takes
    // nothing for a minute.
    server_.set_read_timeout(spec.header_timeout);
    server_.set_write_timeout(std::chrono::seconds(60));
    server_.SetPerPeer(std::max<size_t>(1, spec.connections_per_peer));
    server_.SetPeerOf(spec.peer_of);
    // Browsers keep several connections open, and a local client may send
    // its headers slowly: a connection never waits for a worker another
    // holds, and one peer holds at most connections_per_peer of them.
    server_.new_task_queue = [] { return new ElasticPool(32, kWorkersMost); };
    // The engine's default also sets SO_REUSEPORT, which would let a second
    // server bind the same port and share its connections.
    auto sock_fd = std::make_shared<int>(-1);
    server_.set_socket_options([sock_fd](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      *sock_fd = sock;
    });
    if (spec.port == 0) {
      int got = server_.bind_to_any_port(host_);
      if (got <= 0) return false;
      port_ = got;
    } else {
      if (!server_.bind_to_port(host_, spec.port)) return false;
      port_ = spec.port;
    }
    // The engine listens with a backlog of five, so a burst of local clients
    // overflows it and their connections stall or drop; the system's maximum
    // replaces it.
    if (*sock_fd >= 0) ::listen(*sock_fd, SOMAXCONN);
    return true;
  }

  ~ListenerImpl() override { Close(); }

  int Port() const noexcept override { return port_; }

  ServeEnd Serve(Handler handler) noexcept override {
    try {
      return ServeOrThrow(handler);
    } catch (...) {
      return closed_ ? ServeEnd::kClosed : ServeEnd::kFailed;
    }
  }

  void Close() noexcept override {
    try {
      CloseOrThrow();
    } catch (...) {
    }
  }

  std::string AnswerBytes(Handler handler, const std::string& bytes,
                          int remote_port) noexcept override {
    try {
      Route(handler);
      return server_.AnswerBytes(bytes, remote_port);
    } catch (...) {
      return {};
    }
  }

  // Made without a socket: nothing to close.
  void Unbound() { closed_ = true; }

 private:
  ServeEnd ServeOrThrow(Handler handler) {
    if (closed_) return ServeEnd::kClosed;
    Route(handler);
    serving_ = true;
    if (closed_) return ServeEnd::kClosed;
    bool ok = server_.listen_after_bind();
    if (closed_) return ServeEnd::kClosed;
    return ok ? ServeEnd::kStopped : ServeEnd::kFailed;
  }

  // Routes every request of the engine's server to `handler`.
  void Route(Handler handler) {
    // Fills the request from the engine's, runs the handler and hands the
    // answer back. The request is whole: its connection now serves it.
    PeerCappedServer* server = &server_;
    auto run = [handler, server](const httplib::Request& req, httplib::Response& res,
                                 Request in) {
      server->MarkServing();
      if (Run(handler, req, res, std::move(in))) PeerCappedServer::CloseAfterThisRequest();
    };
    // The engine reads a body only after its pre-routing step, so requests
    // that carry one go through a content-reader route, which reads it in
    // pieces under the body limit; every other request is answered before
    // routing.
    server_.set_pre_routing_handler([run](const httplib::Request& req, httplib::Response& res) {
      if (RefuseMultipart(req, res)) {
        PeerCappedServer::CloseAfterThisRequest();
        return httplib::Server::HandlerResponse::Handled;
      }
      const bool body_method = req.method == "POST" || req.method == "PUT" ||
                               req.method == "PATCH" || req.method == "DELETE";
      if (body_method && CarriesBody(req)) return httplib::Server::HandlerResponse::Unhandled;
      run(req, res, Request{});
      return httplib::Server::HandlerResponse::Handled;
    });
    // A body longer than the bound on all bodies could never be held: it is
    // too large, not refused for now.
    const size_t limit = bodies_->most == 0 ? max_body_ : std::min(max_body_, bodies_->most);
    auto budget = bodies_;
    auto with_body = [run, limit, budget](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
      Request in;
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
      // answer reaches a client that is still sending; an undeclared one
      // stops at the limit and the connection ends after the answer.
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
          // An undeclared body takes its share of the budget as it arrives.
          // A declared one took its length up front, but a compressed body
          // reaches us inflated and may grow past that length: what it
          // holds beyond what it took is taken as it arrives.
          const size_t grown = in.body.size() + n;
          const size_t need = !declared ? n : grown > taken ? grown - taken : 0;
          if (need > 0 && !take(need)) {
            busy = true;
            std::string().swap(in.body);
            return declared;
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
        in.body_error = "http: the request bodies being handled hold all the memory allowed for them";
      } else if (over) {
        in.body_error = "http: request body too large";
      } else if (!ok) {
        std::string().swap(in.body);
        in.body_error = "http: the request body could not be read";
      }
      run(req, res, std::move(in));
    };
    server_.Post(".*", with_body);
    server_.Put(".*", with_body);
    server_.Patch(".*", with_body);
    server_.Delete(".*", with_body);
  }

  void CloseOrThrow() {
    if (closed_.exchange(true)) return;
    if (serving_) {
      // Serve may not have reached its accept loop yet; stop works from there.
      for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      server_.stop();
      return;
    }
    // The engine closes its socket only when it stops serving: serve for a
    // moment (refusing anything that arrives) so that the socket is closed.
    server_.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    });
    std::thread run([this] {
      try {
        server_.listen_after_bind();
      } catch (...) {
      }
    });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
    run.join();
  }

  PeerCappedServer server_;
  std::string host_;
  int port_ = 0;
  size_t max_body_ = 0;
  std::shared_ptr<BodyBudget> bodies_ = std::make_shared<BodyBudget>();
  std::atomic<bool> closed_{false};
  std::atomic<bool> serving_{false};
};

class LoopbackImpl final : public Loopback {
 public:
  bool Bind(const LoopbackSpec& spec) {
    server_.set_read_timeout(spec.read_timeout);
    server_.set_write_timeout(spec.write_timeout);
    // One request per connection: a browser's idle keep-alive connection must
    // not hold a worker after the page was answered.
    server_.set_keep_alive_max_count(1);
    server_.set_payload_max_length(1 << 20);
    port_ = server_.bind_to_any_port("127.0.0.1");
    return port_ > 0;
  }

  ~LoopbackImpl() override { Shutdown(); }

  int Port() const noexcept override { return port_; }

  void Start(Handler handler, void (*ended)(void*, bool) noexcept,
             void* ended_context) noexcept override {
    try {
      StartOrThrow(handler, ended, ended_context);
    } catch (...) {
      if (ended != nullptr && !stopping_) ended(ended_context, false);
    }
  }

  void Shutdown() noexcept override {
    stopping_ = true;
    try {
      server_.stop();
      std::thread thread;
      {
        std::lock_guard lock(mu_);
        thread = std::move(thread_);
      }
      if (thread.joinable()) thread.join();
    } catch (...) {
    }
  }

 private:
  void StartOrThrow(Handler handler, void (*ended)(void*, bool) noexcept, void* ended_context) {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return;
    started_ = true;
    auto answer = [handler](const httplib::Request& req, httplib::Response& res) {
      Request in;
      in.body = req.body;
      FillRequest(req, in);
      Reply out;
      if (handler.answer == nullptr) return Answer500(res, kNoHandler);
      handler.answer(handler.context, in, out);
      if (!out.handled) {
        res.status = 404;
        return;
      }
      res.status = out.status;
      for (const auto& [key, value] : out.headers) res.set_header(key, value);
      res.set_content(out.body, out.content_type);
    };
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      return RefuseMultipart(req, res) ? httplib::Server::HandlerResponse::Handled
                                       : httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    server_.Put(".*", answer);
    server_.Patch(".*", answer);
    server_.Delete(".*", answer);
    server_.Options(".*", answer);
    thread_ = std::thread([this, ended, ended_context] {
      bool ok = false;
      try {
        ok = server_.listen_after_bind();
      } catch (...) {
      }
      if (!stopping_ && ended != nullptr) ended(ended_context, ok);
    });
    // Wait (at most two seconds) until the server accepts, so a request sent
    // right after Start is served at once; the socket is bound already, so an
    // early request would only queue.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  bool started_ = false;
};

std::string What(const std::exception& e) { return e.what(); }

Listener* NewListener(const ListenSpec& spec, std::string& error) noexcept {
  try {
    auto l = std::make_unique<ListenerImpl>(spec);
    if (!l->Bind(spec)) {
      error = "bind failed";
      return nullptr;
    }
    return l.release();
  } catch (const std::exception& e) {
    error = What(e);
  } catch (...) {
    error = "the HTTP engine failed";
  }
  return nullptr;
}

Loopback* NewLoopback(const LoopbackSpec& spec, std::string& error) noexcept {
  try {
    auto l = std::make_unique<LoopbackImpl>();
    if (!l->Bind(spec)) {
      error = "no port could be bound";
      return nullptr;
    }
    return l.release();
  } catch (const std::exception& e) {
    error = What(e);
  } catch (...) {
    error = "the HTTP engine failed";
  }
  return nullptr;
}

Listener* NewUnbound(const ListenSpec& spec, std::string& error) noexcept {
  try {
    auto l = std::make_unique<ListenerImpl>(spec);
    l->Unbound();
    return l.release();
  } catch (const std::exception& e) {
    error = What(e);
  } catch (...) {
    error = "the HTTP engine failed";
  }
  return nullptr;
}

constexpr Api kApi{kApiVersion, NewListener, NewLoopback, NewUnbound};

}  // namespace

}  // namespace wispen::http::engine

extern "C" __attribute__((visibility("default"))) const wispen::http::engine::Api*
wispen_http_engine() {
  return &wispen::http::engine::kApi;
}
