// The fake cloud over cpp-httplib, whose header stays in this file.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/compress/gzip.h"

namespace wispen::account::cloudfake {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool GzipRoute(std::string_view path) {
  return path == "/v1/ingest/runtime" || path == "/v1/ingest/inventory";
}

// The server's side of the connection from 127.0.0.1:`peer_port`: the
// socket whose peer is that port and whose own port is `port`. The HTTP
// server does not hand its sockets to handlers, so a closed-connection
// answer finds it among the process's descriptors.
int FindConnection(int port, int peer_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in self{}, peer{};
    socklen_t n1 = sizeof self, n2 = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n1) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n2) != 0) continue;
    if (self.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
    if (ntohs(self.sin_port) == port && ntohs(peer.sin_port) == peer_port) return fd;
  }
  return -1;
}

}  // namespace

std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

struct FakeCloud::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Recorded> requests;
  std::map<std::string, Answer> scripted;
  std::map<std::string, std::deque<Answer>> once;
  bool stopped = false;
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto handle = [this, impl](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) {
      if (!r.query.empty()) r.query += "&";
      r.query += k + "=" + v;
    }
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    if (GzipRoute(req.path)) {
      if (r.body.starts_with("\x1f\x8b")) {
        if (auto plain = compress::Gunzip(r.body, size_t{64} << 20)) {
          r.body = std::move(*plain);
          r.gunzipped = true;
        }
      } else if (EqualFold(req.get_header_value("Content-Encoding"), "gzip")) {
        // The HTTP server, built with zlib, already inflated it.
        r.gunzipped = true;
      }
    }
    std::optional<Answer> answer;
    {
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(r);
      auto q = impl->once.find(req.path);
      if (q != impl->once.end() && !q->second.empty()) {
        answer = q->second.front();
        q->second.pop_front();
      } else if (auto s = impl->scripted.find(req.path); s != impl->scripted.end()) {
        answer = s->second;
      }
      impl->cv.notify_all();
    }
    if (!answer) {
      answer = Answer{};
      if (req.path == "/api/cli/auth/init" || req.path == "/api/cli/auth/revoke") {
        answer->body = "{}";
      } else if (req.path == "/api/cli/auth/exchange") {
        answer->body = "{\"access_token\":" + Quote(access_token) +
                       ",\"token_type\":" + Quote(token_type) +
                       ",\"expires_at\":" + Quote(expires_at) + ",\"user\":" + user_json +
                       ",\"scopes\":[\"profile:read\",\"device:enroll\",\"mcp:token:create\","
                       "\"traces:write\"]}";
      } else if (req.path == "/v1/ingest/health" || req.path == "/v1/ingest/backfill" ||
                 GzipRoute(req.path)) {
        answer->body = "{}";
      } else if (req.path == "/api/cli/mcp/tokens") {
        answer->body = "{\"token\":" + Quote(mcp_token) +
                       ",\"access_token\":{\"id\":\"t1\",\"name\":\"laptop\",\"prefix\":\"" +
                       mcp_token.substr(0, 12) +
                       "\",\"scopes\":[\"mcp\"],\"created_at\":\"2026-01-02T03:04:05Z\","
                       "\"expires_at\":null},\"mcp_url\":\"https://mcp.wispen.test/mcp\"}";
      } else {
        answer->status = 404;
        answer->body = R"({"detail":"not found"})";
      }
    }
    if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
    if (answer->close_connection) {
      // Shut down rather than closed: the server closes the descriptor
      // itself afterwards, and its answer then goes nowhere.
      if (int fd = FindConnection(impl->port, req.remote_port); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return;
    }
    res.status = answer->status;
    for (const auto& [k, v] : answer->headers) res.set_header(k, v);
    res.set_content(answer->body, answer->content_type);
  };
  const char* kAll = R"(/.*)";
  impl->server.Get(kAll, handle);
  impl->server.Post(kAll, handle);
  impl->server.Put(kAll, handle);
  impl->server.Patch(kAll, handle);
  impl->server.Delete(kAll, handle);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  for (int i = 0; i < 2000 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeCloud::~FakeCloud() { Stop(); }

void FakeCloud::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeCloud::Port() const { return impl_->port; }

std::string FakeCloud::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCloud::Script(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted[path] = std::move(answer);
}

void FakeCloud::ScriptOnce(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->once[path].push_back(std::move(answer));
}

std::vector<Recorded> FakeCloud::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Recorded> FakeCloud::RequestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeCloud::LinesTo(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& r : RequestsTo(path)) {
    std::string_view body = r.body;
    while (!body.empty()) {
      size_t nl = body.find('\n');
      std::string_view line = body.substr(0, nl);
      if (!line.empty()) out.emplace_back(line);
      if (nl == std::string_view::npos) break;
      body.remove_prefix(nl + 1);
    }
  }
  return out;
}

bool FakeCloud::WaitFor(std::string_view path, size_t count,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : impl_->requests) n += r.path == path;
    return n >= count;
  });
}

std::string SessionJSON(const std::string& base_url, const std::vector<std::string>& scopes,
                        std::string_view extra_members) {
  std::string list;
  for (const auto& s : scopes) {
    if (!list.empty()) list += ",";
    list += Quote(s);
  }
  std::string out = "{\"schema_version\":1,\"base_url\":" + Quote(base_url) +
                    ",\"access_token\":\"tok-SECRET\",\"expires_at\":\"2999-01-01T00:00:00Z\","
                    "\"user\":{\"id\":\"u1\",\"email\":\"a@b.test\",\"name\":\"Ann\"}";
  if (!scopes.empty()) out += ",\"scopes\":[" + list + "]";
  if (!extra_members.empty()) out += "," + std::string(extra_members);
  return out + "}";
}

}  // namespace wispen::account::cloudfake
