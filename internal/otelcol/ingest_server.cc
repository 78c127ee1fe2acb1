// The server side of the local ingest socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/otelcol/receivers.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/localingest/localingest.h"

namespace wispen::otelcol {

namespace {

namespace li = morvellanobserve::localingest;
using Clock = std::chrono::steady_clock;

// One request is at most a full batch of maximal lines plus its header.
constexpr size_t kMaxRequestBytes = li::kMaxBatchLines * (65536 + 1024) + 65536;
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
constexpr int kMaxConnections = 32;

// Reads until the peer closes its side, the cap or the deadline.
bool ReadRequest(int fd, std::string& out) {
  auto deadline = Clock::now() + kConnectionDeadline;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxRequestBytes) return false;
  }
}

void WriteReply(int fd, const IngestReply& reply) {
  std::string line = EncodeIngestReply(reply) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string EncodeIngestReply(const IngestReply& r) {
  std::string out = fmt::format("{{\"accepted\":{},\"rejected\":{},\"processed\":{}", r.accepted,
                                r.rejected, r.accepted + r.rejected);
  if (!r.error.empty()) {
    out += ",\"error\":";
    json::AppendQuoted(out, r.error);
  }
  out += "}";
  return out;
}

std::string ParseIngestRequest(std::string_view request, IngestBatch& batch) {
  std::string_view rest = request;
  auto next_line = [&](std::string_view& line) {
    if (rest.empty()) return false;
    size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != li::kGreeting) return "bad greeting";
  if (!next_line(line)) return "missing header";
  auto header = json::Parse(line);
  const json::Value* log = header && header->is_object() ? header->Find("log") : nullptr;
  if (log == nullptr || !log->is_string()) return "bad header";
  batch.log_path = log->text();
  while (next_line(line)) {
    if (line.empty() && rest.empty()) break;
    batch.lines.emplace_back(line);
  }
  if (batch.lines.size() > li::kMaxBatchLines) {
    return fmt::format("more than {} lines in one request", li::kMaxBatchLines);
  }
  return {};
}

struct IngestServer::Impl {
  std::string path;
  IngestHandler handler;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread accept_thread;
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool stopped = false;

  void Serve(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    std::string request;
    bool whole = ReadRequest(fd, request);
    IngestReply reply;
    if (!whole) {
      reply.error = "request too large, cut short or too slow";
      WriteReply(fd, reply);
      return;
    }
    IngestBatch batch;
    batch.peer_uid = cred.uid;
    if (std::string refused = ParseIngestRequest(request, batch); !refused.empty()) {
      reply.error = std::move(refused);
      WriteReply(fd, reply);
      return;
    }
    WriteReply(fd, handler(batch));
  }

  void AcceptLoop() {
    for (;;) {
      struct pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        if (stopped || active >= kMaxConnections) {
          ::close(fd);
          continue;
        }
        ++active;
      }
      std::thread([this, fd] {
        Serve(fd);
        ::close(fd);
        std::lock_guard lock(mu);
        if (--active == 0) idle.notify_all();
      }).detach();
    }
  }
};

IngestServer::IngestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IngestServer::~IngestServer() { Shutdown(); }

void IngestServer::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait(lock, [&] { return impl_->active == 0; });
  }
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  ::unlink(impl_->path.c_str());
}

Result<std::unique_ptr<IngestServer>> IngestServer::Start(const std::string& socket_path,
                                                         IngestHandler handler) {
  std::string path = socket_path.empty() ? std::string(li::kDefaultSocketPath) : socket_path;
  auto fail = [&](Error e) { return errors::Wrap(e, "serve the ingest socket {}", path); };
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errors::Errorf("{}: socket path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto st = sys::MkdirAll(dir, 0755); !st) return fail(st.error());
  }
  // A socket file of a stopped collector is replaced; a live one is not.
  if (auto st = li::RemoveStale(path); !st) return fail(st.error());
  struct stat st_buf;
  if (::lstat(path.c_str(), &st_buf) == 0) {
    return errors::Errorf("serve the ingest socket {}: another collector answers on it", path);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handler = std::move(handler);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail(sys::ErrnoError(errno, "socket"));
  if (::bind(impl->listen_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(impl->listen_fd);
    return fail(sys::ErrnoError(e, "bind"));
  }
  // Every local account hands its events here; who sent each connection is
  // checked from its credentials, not from the file's mode.
  ::chmod(path.c_str(), 0666);
  if (::listen(impl->listen_fd, 64) != 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(impl->listen_fd);
    ::unlink(path.c_str());
    return fail(sys::ErrnoError(e, "listen"));
  }
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<IngestServer>(new IngestServer(std::move(impl)));
}

}  // namespace wispen::otelcol
