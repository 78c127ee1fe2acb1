#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/telemetry/telemetry.h"
#include "internal/telemetry/telemetry_detail.h"
#include "lib/json/value.h"

#ifndef WISPEN_ANALYTICS_ENDPOINT
#define WISPEN_ANALYTICS_ENDPOINT ""
#endif
#ifndef WISPEN_ANALYTICS_KEY
#define WISPEN_ANALYTICS_KEY ""
#endif

namespace wispen::telemetry {
namespace {

namespace fs = std::filesystem;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!AllDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// An origin "scheme://host[:port]" (one trailing "/" allowed) that is https,
// or http on a loopback host; the origin without the slash, else nullopt.
std::optional<std::string> BareOrigin(std::string_view url) {
  bool https = url.starts_with("https://");
  bool http = url.starts_with("http://");
  if (!https && !http) return std::nullopt;
  std::string_view rest = url.substr(https ? 8 : 7);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = rest;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !AllDigits(after.substr(1))))
      return std::nullopt;
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    std::string_view port = rest.substr(colon + 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (http && !IsLoopbackHost(host)) return std::nullopt;
  std::string origin(url.substr(0, (https ? 8 : 7) + rest.size()));
  return origin;
}

std::string Home() { return sys::GetenvOr("HOME"); }

}  // namespace

std::string DefaultProjectKey() { return WISPEN_ANALYTICS_KEY; }

std::optional<std::string> IngestEndpoint(const EnvLookup& lookup) {
  auto over = lookup("WISPEN_ANALYTICS_URL");
  if (over && !sys::TrimSpace(*over).empty()) {
    auto origin = BareOrigin(sys::TrimSpace(*over));
    if (!origin) return std::nullopt;
    return *origin + "/ingest";
  }
  std::string built_in = WISPEN_ANALYTICS_ENDPOINT;
  if (built_in.empty()) return std::nullopt;
  return built_in;
}

bool CanCheckVersion(std::string_view version) {
  std::string_view v = sys::TrimSpace(version);
  if (v.empty() || v == "dev") return false;
  if (v.front() == 'v') v.remove_prefix(1);
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!AllDigits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool IsCIEnvironment(const EnvLookup& lookup) {
  for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI",
                           "BUILDKITE", "JENKINS_URL", "TEAMCITY_VERSION"}) {
    auto v = lookup(name);
    if (v && !sys::TrimSpace(*v).empty()) return true;
  }
  return false;
}

std::string InstallMethod() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "source";
  fs::path real = fs::canonical(exe, ec);
  std::string p = (ec ? exe : real).string();
  if (p.find("/Cellar/") != std::string::npos || p.find("/homebrew/") != std::string::npos ||
      p.find("/linuxbrew/") != std::string::npos) {
    return "homebrew";
  }
  if (p.starts_with("/opt/wispen/") || p.starts_with("/usr/local/wispen/")) return "package";
  return "source";
}

Result<std::string> DefaultStoredInstallID(bool create) {
  std::string home = Home();
  if (sys::TrimSpace(home).empty()) return errors::New("no home directory");
  fs::path dir = fs::path(home) / ".wispen";
  fs::path path = dir / "profile.json";
  auto read_id = [&]() -> Result<std::string> {
    auto bytes = sys::ReadRegularFile(path, 1 << 20);
    if (!bytes) return bytes.error();
    auto v = json::Parse(*bytes);
    if (!v || !v->is_object()) return errors::New("profile.json is unreadable");
    const json::Value* id = v->Find("install_id");
    if (!id || !id->is_string() || id->text().empty()) {
      return errors::New("profile.json is unreadable");
    }
    return id->text();
  };
  auto existing = read_id();
  if (existing) return existing;
  if (!errors::Is(existing.error(), sys::ErrNotExist)) {
    return errors::New("profile.json is unreadable");
  }
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    return sys::ErrnoError(errno, "read random bytes");
  }
  std::string id;
  for (unsigned char b : raw) id += fmt::format("{:02x}", b);
  if (!create) return id;
  if (auto s = sys::MkdirAll(dir, 0755); !s) return s.error();
  std::string content =
      "{\n  \"schema_version\": 1,\n  \"install_id\": \"" + id + "\",\n  \"onboarding\": {}\n}\n";
  // Written beside the target and linked into place, so only the first of
  // several processes creates the profile.
  fs::path tmp = dir / fmt::format(".profile.json.{}.tmp", ::getpid());
  if (auto s = sys::WriteFile(tmp, content, 0600); !s) {
    ::unlink(tmp.c_str());
    return s.error();
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return read_id();
    return sys::ErrnoError(e, "link", path);
  }
  return id;
}

}  // namespace wispen::telemetry
