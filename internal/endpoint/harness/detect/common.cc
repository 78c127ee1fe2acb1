// The record's JSON form and start, the settings decoder, existence tests and
// the endpoint tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/json/json.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace fs = std::filesystem;

constexpr auto JsonFields(json::Tag<Harness>) {
  return json::List{
      json::Field{"name", &Harness::Name},
      json::Field{"display_name", &Harness::DisplayName},
      json::Field{"detected", &Harness::Detected},
      json::Field{"version", &Harness::Version, json::kOmitEmpty},
      json::Field{"executable_path", &Harness::ExecutablePath, json::kOmitEmpty},
      json::Field{"config_path", &Harness::ConfigPath, json::kOmitEmpty},
      json::Field{"telemetry_status", &Harness::TelemetryStatus},
      json::Field{"capability", &Harness::Capability, json::kOmitEmpty},
      json::Field{"message", &Harness::Message, json::kOmitEmpty},
  };
}

std::string EncodeHarness(const Harness& h) { return json::Marshal(h); }

std::string EncodeHarnesses(const std::vector<Harness>& list) { return json::Marshal(list); }

Harness Start(runtimes::catalog::Runtime r) {
  const runtimes::catalog::Descriptor& d = runtimes::catalog::Describe(r);
  Harness h;
  h.Name = std::string(d.id);
  h.DisplayName = std::string(d.display_name);
  h.Capability = std::string(d.discovery);
  return h;
}

void Set(Harness& h, std::string_view status, std::string message) {
  h.TelemetryStatus = std::string(status);
  h.Message = std::move(message);
}

void Set(Harness& h, const StatusMessage& sm) { Set(h, sm.first, sm.second); }

Result<json::Value> decodeSettings(std::string_view label, const std::string& path,
                                   std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) {
    Error err = v.error();
    if (auto at = json::FailurePosition(bytes)) {
      err = errors::Wrap(std::move(err), "line {} column {}", at->line, at->column);
    }
    return errors::Wrap(std::move(err), "{} settings file {} is not valid JSON", label, path);
  }
  if (v->is_null()) return json::Value::Object();
  if (!v->is_object()) {
    return errors::Wrap(errors::New("the top level is " + std::string(json::KindName(v->kind())) +
                                    ", not an object"),
                        "{} settings file {} is not valid JSON", label, path);
  }
  return std::move(*v);
}

bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DefaultHomeDir() { return sys::GetenvOr("HOME"); }

namespace detail {

std::string Join(const std::string& base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  return (fs::path(base) / fs::path(rest)).string();
}

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

std::string Trimmed(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

Result<std::string> ReadStatusFile(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return sys::ErrnoError(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Wrap(sys::ErrNotRegular, "read {}", path);
  if (static_cast<uint64_t>(st.st_size) > kMaxStatusFileBytes) {
    return errors::Wrap(sys::ErrTooLarge, "read {}", path);
  }
  // A regular file ignores O_NONBLOCK; clear it so the reads behave plainly.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) {
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return sys::ReadFd(fd.get(), path, kMaxStatusFileBytes);
}

HostPort SplitEndpoint(std::string_view value) {
  HostPort out;
  std::string_view rest = sys::TrimSpace(value);
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    out.scheme = true;
    rest = rest.substr(scheme + 3);
  }
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      out.valid = false;
      return out;
    }
    out.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after[0] == ':') out.port = std::string(after.substr(1));
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      out.host = std::string(rest.substr(0, colon));
      out.port = std::string(rest.substr(colon + 1));
    } else {
      out.host = std::string(rest);
    }
  }
  for (char c : out.port) {
    if (c < '0' || c > '9') out.valid = false;
  }
  for (char& c : out.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace detail

bool localHostEndpoint(std::string_view value) {
  detail::HostPort hp = detail::SplitEndpoint(value);
  if (!hp.valid) return false;
  return hp.host == "127.0.0.1" || hp.host == "localhost";
}

bool localOTLPEndpointMatches(std::string_view endpoint, std::string_view expected) {
  detail::HostPort hp = detail::SplitEndpoint(endpoint);
  // Without a scheme the text is not an address this test accepts.
  if (!hp.scheme || !hp.valid) return false;
  if (hp.host != "127.0.0.1" && hp.host != "localhost") return false;
  if (!sys::TrimSpace(expected).empty()) {
    detail::HostPort want = detail::SplitEndpoint(expected);
    if (want.scheme && want.valid && !want.port.empty()) return hp.port == want.port;
  }
  return true;
}

std::string_view RunningOS() { return "linux"; }

std::string shellExportValue(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = sys::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      std::string_view value = sys::TrimSpace(line.substr(name.size() + 1));
      while (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    if (end == text.size()) break;
  }
  return "";
}

std::optional<std::string> settingText(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::kString:
      return value->text();
    case json::Kind::kBool:
      return std::string(value->AsBool() ? "true" : "false");
    case json::Kind::kNumber: {
      if (auto i = value->AsInt64()) return std::to_string(*i);
      if (auto d = value->AsDouble()) return json::FormatDouble(*d);
      return value->text();
    }
    default:
      return json::Encode(*value);
  }
}

bool localOTLPEndpoint(const json::Value* value) {
  auto text = settingText(value);
  if (!text) return false;
  return localHostEndpoint(*text);
}

bool truthySetting(const json::Value* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->AsBool();
  if (value->is_number()) {
    auto d = value->AsDouble();
    return d && *d == 1.0;
  }
  if (value->is_string()) {
    std::string t(sys::TrimSpace(value->text()));
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "true" || t == "1";
  }
  return false;
}

std::string shellProfilePath(const std::string& home) {
  std::string shell = sys::GetenvOr("SHELL");
  std::string base = fs::path(shell).filename().string();
  if (base == "zsh") return detail::Join(home, ".zshrc");
  if (base == "bash") return detail::Join(home, ".bash_profile");
  return detail::Join(home, ".profile");
}

// The replaceable entry points declared in harness.h, defined once here
// rather than in every file that includes it.
std::function<std::string(std::string_view)> lookPath = DefaultLookPath;
std::function<std::string(const std::string&)> commandVersion = DefaultCommandVersion;
std::function<std::string()> homeDir = DefaultHomeDir;

}  // namespace wispen::endpoint::harness
