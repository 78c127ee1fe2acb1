// Executable lookup, status, the waits and the start log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/brewpath/brewpath.h"
#include "internal/endpoint/collector/collector.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/sys/thread_scope.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"

namespace wispen::endpoint::collector {

namespace {

constexpr size_t kLogWindow = 65536;
constexpr size_t kLogLineChars = 400;

// What validateExecutable accepts, without building the message of a
// refusal: the searches try many places that are simply not there.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool IsUsable(const std::string& path) { return !path.empty() && IsExecutableFile(path); }

// A TCP socket bound or connected to 127.0.0.1 at `port`.
sockaddr_in Loopback(int64_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

wispen::Status validateExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return errors::New("is a directory");
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return errors::New("is not executable");
  return {};
}

std::string defaultExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

std::string defaultSiblingBinary() {
  std::string self = executablePath();
  if (self.empty()) return "";
  auto dir = std::filesystem::path(self).parent_path();
  return brewpath::Stable((dir / kBinaryName).string());
}

std::string defaultLookPath(std::string_view name) {
  // An empty entry means the working folder and a relative one depends on
  // it: neither is searched, so a checked-out tree cannot plant a collector.
  sys::LookPathOptions look;
  look.allow_slash = false;
  look.absolute_dirs_only = true;
  look.accept = [](const std::string& c) { return IsExecutableFile(c); };
  return sys::LookPath(name, look).value_or("");
}

std::vector<std::string> packagedBinaryPaths() {
  return {"/opt/wispen/bin/wispen-otelcol", "/usr/local/wispen/bin/wispen-otelcol"};
}

std::vector<std::string> windowsPackagedBinaryPaths(
    const std::function<std::string(const char*)>& getenv) {
  std::vector<std::string> out;
  for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
    std::string dir = getenv(name);
    if (dir.empty()) continue;
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    std::string path = dir + "\\Wispen\\bin\\wispen-otelcol.exe";
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  if (out.empty()) out.push_back("C:\\Program Files\\Wispen\\bin\\wispen-otelcol.exe");
  return out;
}

std::vector<std::string> defaultBinaryCandidates() {
  std::vector<std::string> out;
  if (std::string sibling = siblingBinary(); !sibling.empty()) out.push_back(sibling);
  for (auto& p : packagedBinaryPaths()) out.push_back(std::move(p));
  return out;
}

std::string DiscoverBinary(const std::string& preferred) {
  if (IsUsable(preferred)) return preferred;
  if (std::string sibling = siblingBinary(); IsUsable(sibling)) return sibling;
  if (std::string found = lookPath(kBinaryName); IsUsable(found)) return found;
  for (const auto& candidate : binaryCandidates()) {
    if (IsUsable(candidate)) return candidate;
  }
  return "";
}

Result<std::string> ResolveBinary(const std::string& explicit_path) {
  if (!explicit_path.empty()) {
    if (auto s = validateExecutable(explicit_path); !s) {
      return errors::Wrap(s.error(), "collector binary {} is not usable",
                          textquote::Quote(explicit_path));
    }
    return explicit_path;
  }
  std::string found = DiscoverBinary("");
  if (found.empty()) {
    return errors::Errorf(
        "Wispen installation is missing the endpoint collector ({0}); reinstall Wispen so {0} is "
        "installed beside the wispen CLI, or pass --collector /path/to/{0} for development and "
        "custom deployments",
        kBinaryName);
  }
  return found;
}

// Status. ---------------------------------------------------------------------

constexpr auto JsonFields(json::Tag<Status>) {
  return json::List{
      json::Field{"binary_path", &Status::BinaryPath, json::kOmitEmpty},
      json::Field{"config_path", &Status::ConfigPath, json::kOmitEmpty},
      json::Field{"grpc_port", &Status::GRPCPort},
      json::Field{"http_port", &Status::HTTPPort},
      json::Field{"health_port", &Status::HealthPort},
      json::Field{"grpc_ready", &Status::GRPCReady},
      json::Field{"http_ready", &Status::HTTPReady},
      json::Field{"health_ready", &Status::HealthReady},
      json::Field{"message", &Status::Message, json::kOmitEmpty},
  };
}

std::string EncodeStatus(const Status& status) { return json::Marshal(status); }

int64_t HealthPortOf(const runtimelog::config::Config& cfg) {
  return cfg.collector.health_port > 0 ? cfg.collector.health_port : kDefaultHealthPort;
}

bool portOpen(int64_t port) {
  if (!ValidPort(port)) return false;
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 500);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

bool healthReady(int64_t port) {
  if (!ValidPort(port)) return false;
  // Nothing listening answers no to the GET as well; asking the socket
  // first spares a status check with no collector running the loading of
  // the HTTP client and its TLS libraries (three quarters of what a status
  // costs).
  if (!portOpen(port)) return false;
  auto url = http::ParseUrl(fmt::format("http://127.0.0.1:{}/", port));
  if (!url) return false;
  http::Request req;
  req.url = *url;
  req.timeout = std::chrono::milliseconds(500);
  req.max_requests = 1;
  // The body is not wanted; a small limit keeps it from being read.
  req.body_limit = 4096;
  auto resp = http::Get(req);
  if (!resp) return false;
  return resp->status >= 200 && resp->status <= 299;
}

bool PortAvailable(int64_t port) {
  if (!ValidPort(port)) return false;
  sys::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // As a server would bind it: a port held only by connections waiting out
  // their close counts as free.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(fd.get(), 1) == 0;
}

namespace {

// The inode of the listening TCP socket on `port` in one of /proc/net's
// tables ("tcp", "tcp6"); 0 when none.
uint64_t ListeningInode(const std::string& table, int64_t port) {
  auto text = sys::ReadFile(table);
  if (!text) return 0;
  std::string_view rest(*text);
  bool header = true;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (std::exchange(header, false)) continue;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string_view> cols;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      size_t end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at) cols.push_back(line.substr(at, end - at));
      at = end;
    }
    if (cols.size() < 10 || cols[3] != "0A") continue;  // 0A: listening
    const size_t colon = cols[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string hex(cols[1].substr(colon + 1));
    char* end = nullptr;
    if (std::strtol(hex.c_str(), &end, 16) != port || *end != '\0') continue;
    const std::string inode(cols[9]);
    const uint64_t n = std::strtoull(inode.c_str(), &end, 10);
    if (*end == '\0' && n != 0) return n;
  }
  return 0;
}

}  // namespace

std::string PortHolder(int64_t port) {
  if (!ValidPort(port)) return "";
  uint64_t inode = ListeningInode("/proc/net/tcp", port);
  if (inode == 0) inode = ListeningInode("/proc/net/tcp6", port);
  if (inode == 0) return "";
  const std::string want = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() != want || link_ec) continue;
      auto comm = sys::ReadFile((proc.path() / "comm").string());
      std::string name = comm ? std::string(sys::TrimSpace(*comm)) : std::string();
      return name.empty() ? fmt::format("pid {}", pid) : fmt::format("{} (pid {})", name, pid);
    }
  }
  return "";
}

std::string BusyPorts(int64_t grpc_port, int64_t http_port, int64_t health_port) {
  if (health_port <= 0) health_port = kDefaultHealthPort;
  struct Row {
    std::string_view what;
    int64_t port;
    std::string_view flag;
  };
  const Row rows[] = {{"OTLP gRPC port", grpc_port, "--otlp-grpc-port"},
                      {"OTLP HTTP port", http_port, "--otlp-http-port"},
                      {"collector health-check port", health_port, "--health-port"}};
  std::vector<std::string> parts;
  for (const Row& row : rows) {
    if (PortAvailable(row.port)) continue;
    const std::string holder = PortHolder(row.port);
    parts.push_back(fmt::format("{} {} is in use{}; choose another with {}", row.what, row.port,
                                holder.empty() ? "" : " by " + holder, row.flag));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

namespace {

// The scope in force and the thread that made it, one at a time.
sys::ThreadScopeSlot<StatusProbeScope> probe_scope;

StatusProbeScope* ScopeOfThisThread() { return probe_scope.OfThisThread(); }

}  // namespace

StatusProbeScope::StatusProbeScope() { probe_scope.Enter(this); }
StatusProbeScope::~StatusProbeScope() { probe_scope.Leave(this); }

Status CheckStatus(const runtimelog::config::Config& cfg) {
  StatusProbeScope* scope = ScopeOfThisThread();
  if (scope != nullptr) {
    for (const StatusProbeScope::Entry& e : scope->checked_) {
      if (e.binary_path == cfg.collector.binary_path && e.grpc == cfg.collector.grpc_port &&
          e.http == cfg.collector.http_port && e.health == HealthPortOf(cfg)) {
        Status copy = e.status;
        copy.ConfigPath = cfg.collector.config_path;
        return copy;
      }
    }
  }
  Status st;
  st.BinaryPath = DiscoverBinary(cfg.collector.binary_path);
  st.ConfigPath = cfg.collector.config_path;
  st.GRPCPort = cfg.collector.grpc_port;
  st.HTTPPort = cfg.collector.http_port;
  st.HealthPort = HealthPortOf(cfg);
  st.GRPCReady = portOpen(st.GRPCPort);
  st.HTTPReady = portOpen(st.HTTPPort);
  st.HealthReady = healthReady(st.HealthPort);
  if (st.BinaryPath.empty()) {
    st.Message = "OpenTelemetry Collector binary was not found on PATH";
  } else if (!st.GRPCReady && !st.HTTPReady) {
    st.Message = "Collector ports are not listening";
  } else if (!st.HealthReady) {
    st.Message = fmt::format("Collector health check on 127.0.0.1:{} is not ready", st.HealthPort);
  }
  if (scope != nullptr) {
    scope->checked_.push_back(
        {cfg.collector.binary_path, st.GRPCPort, st.HTTPPort, st.HealthPort, st});
  }
  return st;
}

void defaultSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

wispen::Status WaitUntilReady(std::chrono::milliseconds limit, const runtimelog::config::Config& cfg) {
  const auto deadline = sys::Now() + limit;
  std::string last;
  for (;;) {
    Status st = CheckStatus(cfg);
    if (st.GRPCReady && st.HTTPReady && st.HealthReady) return {};
    last = st.Message;
    if (sys::Now() >= deadline) break;
    sleepFor(kPollInterval);
  }
  if (last.empty()) return errors::New("collector did not become ready before timeout");
  return errors::New(last);
}

wispen::Status WaitForPortsAvailable(int64_t grpc_port, int64_t http_port, int64_t health_port,
                                     std::chrono::milliseconds limit) {
  if (health_port <= 0) health_port = kDefaultHealthPort;
  const auto deadline = sys::Now() + limit;
  bool grpc_free = false, http_free = false, health_free = false;
  for (;;) {
    grpc_free = PortAvailable(grpc_port);
    http_free = PortAvailable(http_port);
    health_free = PortAvailable(health_port);
    if (grpc_free && http_free && health_free) return {};
    if (sys::Now() >= deadline) break;
    sleepFor(kPollInterval);
  }
  std::vector<std::string> parts;
  if (!grpc_free && !http_free) {
    parts.push_back(
        fmt::format("OTLP gRPC port {} and HTTP port {} are already in use", grpc_port, http_port));
  } else if (!grpc_free) {
    parts.push_back(fmt::format("OTLP gRPC port {} is already in use", grpc_port));
  } else if (!http_free) {
    parts.push_back(fmt::format("OTLP HTTP port {} is already in use", http_port));
  }
  if (!health_free) {
    parts.push_back(fmt::format(
        "collector health-check port {} is already in use (another Wispen collector, such as a "
        "system-mode install, may hold it; choose another with --health-port)",
        health_port));
  }
  return errors::New(fmt::format("{}", fmt::join(parts, "; ")));
}

// Start log. --------------------------------------------------------------------

int64_t LogSize(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool looksLikeError(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"error", "failed", "fatal", "panic"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string LogErrorSince(const std::string& path, int64_t offset) {
  if (path.empty()) return "";
  // Without blocking, so a pipe in the log's place cannot hang a failed
  // install; only a regular file is read.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int64_t size = st.st_size;
  if (offset < 0 || offset > size) offset = 0;
  int64_t start = offset;
  if (size - start > static_cast<int64_t>(kLogWindow)) start = size - kLogWindow;
  std::string bytes(static_cast<size_t>(std::min<int64_t>(size - start, kLogWindow)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);

  std::string_view last_line, last_error;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = sys::TrimSpace(line);
    if (line.empty()) continue;
    last_line = line;
    if (looksLikeError(line)) last_error = line;
  }
  std::string_view pick = last_error.empty() ? last_line : last_error;
  // Count characters, not bytes (each invalid byte is one character).
  size_t pos = 0, chars = 0;
  while (pos < pick.size() && chars < kLogLineChars) {
    auto d = unicode::DecodeRune(pick, pos);
    pos += d.width > 0 ? d.width : 1;
    ++chars;
  }
  if (pos < pick.size()) return std::string(pick.substr(0, pos)) + "...";
  return std::string(pick);
}

// The replaceable entry points declared in collector.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> executablePath = defaultExecutablePath;
std::function<std::string()> siblingBinary = defaultSiblingBinary;
std::function<std::string(std::string_view)> lookPath = defaultLookPath;
std::function<std::vector<std::string>()> binaryCandidates = defaultBinaryCandidates;
std::function<void(std::chrono::milliseconds)> sleepFor = defaultSleep;
std::function<ComponentRun(const std::string&)> runComponents = defaultRunComponents;
std::function<bool(const runtimelog::config::Config&)> TakesExcerptPlan = defaultTakesExcerptPlan;
std::function<wispen::Status(const runtimelog::config::Config&)> WriteConfig = DefaultWriteConfig;

}  // namespace wispen::endpoint::collector
