#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/localingest/localingest_detail.h"

namespace wispen::morvellanobserve::localingest {
namespace detail {

std::string EncodeHeader(std::string_view log_path) {
  std::string out = "{\"log\":";
  json::AppendQuoted(out, log_path);
  out += "}";
  return out;
}

namespace {

// The member of `obj` named `key`: an exact match first, then one that
// differs only in letter case.
const json::Value* FindMember(const json::Value& obj, std::string_view key) {
  if (const json::Value* v = obj.Find(key)) return v;
  for (const auto& m : obj.members()) {
    if (sys::EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

Status DecodeInt(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  auto n = v->is_number() ? v->AsInt64() : std::nullopt;
  if (!n) {
    return errors::Errorf("cannot decode {} {} into the integer field {}",
                          json::KindName(v->kind()), v->is_number() ? v->text() : "", key);
  }
  out = *n;
  return {};
}

}  // namespace

Status DecodeResponse(std::string_view text, Response& out) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return errors::Errorf("cannot decode a JSON {} into the reply", json::KindName(v->kind()));
  }
  Response r;
  if (auto s = DecodeInt(*v, "accepted", r.accepted); !s) return s;
  if (auto s = DecodeInt(*v, "rejected", r.rejected); !s) return s;
  if (auto s = DecodeInt(*v, "processed", r.processed); !s) return s;
  if (const json::Value* e = FindMember(*v, "error"); e && !e->is_null()) {
    if (!e->is_string()) {
      return errors::Errorf("cannot decode a JSON {} into the text field error",
                            json::KindName(e->kind()));
    }
    r.error = e->text();
  }
  out = std::move(r);
  return {};
}

std::string FormatResponse(const Response& r) {
  return fmt::format("{{Accepted:{} Rejected:{} Processed:{} Error:{}}}", r.accepted, r.rejected,
                     r.processed, r.error);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWriteBuffer = 4096;
constexpr size_t kMaxReply = 4096;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits for `events` on fd until the deadline; an error on timeout.
Status WaitFor(int fd, short events, Clock::time_point deadline, std::string_view op) {
  for (;;) {
    int ms = RemainingMs(deadline);
    if (ms == 0) return errors::Errorf("{}: i/o timeout", op);
    struct pollfd p {
      fd, events, 0
    };
    int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, op);
    }
    if (rc == 0) return errors::Errorf("{}: i/o timeout", op);
    return {};
  }
}

Status WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto s = WaitFor(fd, POLLOUT, deadline, "write"); !s) return s;
        continue;
      }
      return sys::ErrnoError(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Dials the Unix socket after checking who owns its file, then checks who
// serves it: root or the trusted owner, nobody else.
Result<int> Connect(const std::string& path, int64_t trusted_owner,
                    std::chrono::nanoseconds timeout) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error(ErrNoIngestSocket);
    return errors::Wrap(sys::ErrnoError(errno, "lstat", path), "connect to {}", path);
  }
  auto untrusted = [&](std::string why) {
    return Error::FromErrno(0, fmt::format("{}: {}", ErrUntrustedIngestSocket.text, why),
                            &ErrUntrustedIngestSocket);
  };
  if (!S_ISSOCK(st.st_mode)) return untrusted(fmt::format("{} is not a socket", path));
  auto trusted = [&](int64_t uid) { return uid == 0 || uid == trusted_owner; };
  if (!trusted(st.st_uid)) {
    return untrusted(fmt::format("{} was created by uid {}, not root or the collector's account",
                                 path, st.st_uid));
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return errors::Errorf("connect to {}: socket path too long", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::Wrap(sys::ErrnoError(errno, "socket"), "connect to {}", path);
  Socket sock(fd);
  auto deadline = Clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Error(ErrNoIngestSocket);
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return errors::Wrap(sys::ErrnoError(errno, "dial"), "connect to {}", path);
    }
    if (auto s = WaitFor(fd, POLLOUT, deadline, "dial"); !s) {
      return errors::Wrap(s.error(), "connect to {}", path);
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == ECONNREFUSED || soerr == ENOENT) return Error(ErrNoIngestSocket);
    if (soerr != 0) return errors::Wrap(sys::ErrnoError(soerr, "dial"), "connect to {}", path);
  }
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return untrusted(fmt::format("{}: read the peer's account: {}", path, std::strerror(errno)));
  }
  if (!trusted(cred.uid)) {
    return untrusted(
        fmt::format("{} is served by uid {}, not root or the collector's account", path, cred.uid));
  }
  return sock.Release();
}

}  // namespace

std::string Client::SocketPathOrDefault() const {
  return socket_path.empty() ? std::string(kDefaultSocketPath) : socket_path;
}

std::pair<Response, Status> Client::SendBatch(const std::vector<std::string>& lines) const {
  auto t = timeout < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(std::chrono::seconds(3))
                                                 : timeout;
  std::string path = SocketPathOrDefault();
  auto fd = Connect(path, trusted_owner, t);
  if (!fd) return {Response{}, fd.error()};
  Socket sock(*fd);
  auto deadline = Clock::now() + t;

  // The request, flushed through a 4096-byte buffer.
  std::optional<Error> write_err;
  std::string buf;
  buf.reserve(kWriteBuffer);
  auto put = [&](std::string_view bytes) {
    while (!write_err && !bytes.empty()) {
      size_t room = kWriteBuffer - buf.size();
      size_t take = std::min(room, bytes.size());
      buf.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buf.size() == kWriteBuffer) {
        if (auto s = WriteAll(sock.fd(), buf, deadline); !s) write_err = s.error();
        buf.clear();
      }
    }
  };
  put(kGreeting);
  put("\n");
  put(detail::EncodeHeader(log_path));
  put("\n");
  for (const auto& line : lines) {
    put(line);
    put("\n");
  }
  if (!write_err && !buf.empty()) {
    if (auto s = WriteAll(sock.fd(), buf, deadline); !s) write_err = s.error();
  }
  if (!write_err) ::shutdown(sock.fd(), SHUT_WR);

  // The reply: up to and including the first line feed, at most 4096 bytes.
  std::string reply;
  std::optional<Error> read_err;
  char chunk[kMaxReply];
  while (reply.size() < kMaxReply && reply.find('\n') == std::string::npos) {
    ssize_t n = ::recv(sock.fd(), chunk, kMaxReply - reply.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto s = WaitFor(sock.fd(), POLLIN, deadline, "read"); !s) {
          read_err = s.error();
          break;
        }
        continue;
      }
      read_err = sys::ErrnoError(errno, "read");
      break;
    }
    if (n == 0) {
      read_err = errors::New("EOF");
      break;
    }
    reply.append(chunk, static_cast<size_t>(n));
  }
  if (size_t nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl + 1);
  if (reply.empty() && read_err) {
    if (write_err) return {Response{}, errors::Wrap(*write_err, "send to {}", path)};
    return {Response{}, errors::Wrap(*read_err, "read reply from {}", path)};
  }
  Response r;
  if (auto s = detail::DecodeResponse(sys::TrimSpace(reply), r); !s) {
    return {Response{}, errors::Wrap(s.error(), "malformed reply from {}", path)};
  }
  int64_t sent = static_cast<int64_t>(lines.size());
  if (r.processed < 0 || r.processed > sent || r.accepted < 0 || r.rejected < 0 ||
      r.processed != r.accepted + r.rejected) {
    return {Response{}, errors::Errorf("inconsistent reply from {}: {} for {} lines", path,
                                       detail::FormatResponse(r), sent)};
  }
  if (r.error == "log mismatch") {
    return {r, Error::FromErrno(0, fmt::format("{}: sent for {}", ErrLogMismatch.text, log_path),
                                &ErrLogMismatch)};
  }
  if (!r.error.empty()) {
    return {r, errors::Errorf("collector stopped after {} of {} events: {}", r.processed, sent,
                              r.error)};
  }
  if (r.processed == sent) return {r, Status{}};
  if (write_err) return {r, errors::Wrap(*write_err, "send to {}", path)};
  return {r, errors::Errorf("collector handled {} of {} events", r.processed, sent)};
}

std::pair<Response, Status> Client::Send(const std::vector<std::string>& lines) const {
  std::vector<std::string> prepared;
  prepared.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (l.find('\n') != std::string_view::npos) {
      return {Response{}, errors::Errorf("line {} contains a newline", i)};
    }
    prepared.emplace_back(l);
  }
  Response total;
  for (size_t start = 0; start < prepared.size(); start += kMaxBatchLines) {
    size_t end = std::min(prepared.size(), start + kMaxBatchLines);
    std::vector<std::string> batch(prepared.begin() + static_cast<ptrdiff_t>(start),
                                   prepared.begin() + static_cast<ptrdiff_t>(end));
    auto [r, status] = SendBatch(batch);
    total.accepted += r.accepted;
    total.rejected += r.rejected;
    total.processed += r.processed;
    if (!status) {
      total.error = r.error;
      return {total, status};
    }
  }
  return {total, Status{}};
}

Status DefaultRemoveStale(const std::string& socket_path) {
  std::string path = socket_path.empty() ? std::string(kDefaultSocketPath) : socket_path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sys::ErrnoError(errno, "lstat", path);
  }
  if (!S_ISSOCK(st.st_mode)) return errors::Errorf("{} is not a socket", path);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errors::Errorf("{}: socket path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys::ErrnoError(errno, "socket");
  int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::close(fd);
  if (rc == 0) return {};  // a collector answers: not stale
  if (e != ECONNREFUSED) return sys::ErrnoError(e, "connect", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys::ErrnoError(errno, "remove", path);
  return {};
}

// The replaceable entry points declared in localingest.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> AccountHome = DefaultAccountHome;
std::function<Status(const std::string&)> RemoveStale = DefaultRemoveStale;

}  // namespace wispen::morvellanobserve::localingest
