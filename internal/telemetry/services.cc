#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/telemetry/telemetry.h"

#include "internal/onboarding/profile.h"
#include "internal/onboarding/signup.h"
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
  return onboarding::IsCIEnvironment(
      [&](const char* name) { return lookup(std::string_view(name)); });
}

std::string InstallMethod() { return onboarding::InstallMethod(); }

Result<std::string> DefaultStoredInstallID(bool create) {
  return onboarding::StoredInstallID(create);
}

}  // namespace wispen::telemetry
