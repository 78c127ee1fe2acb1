#include "internal/runtimelog/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimelog::config {
namespace {

namespace fs = std::filesystem;
using textquote::Quote;

constexpr std::string_view kProtocolGRPC = "grpc";
constexpr std::string_view kProtocolHTTP = "http/protobuf";
constexpr int64_t kDefaultHealthPort = 13133;
constexpr std::string_view kDashboardMarker =
    "The administrator disabled the local Wispen dashboard on this machine (config.json "
    "\"dashboard\").\n";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

bool IsBlank(std::string_view s) { return sys::TrimSpace(s).empty(); }

Status AtomicWrite(const fs::path& path, std::string_view bytes, uint32_t mode) {
  return atomicfile::Write(path, bytes, mode);
}

// Owner-only: user mode through the atomic writer with 0600, system mode
// through the secret writer (readable by administrators only).
Status WriteSecretFile(bool user_mode, const fs::path& path, std::string_view bytes) {
  if (user_mode) return AtomicWrite(path, bytes, 0600);
  return sysacl::posix::WriteSecretFile(path, bytes);
}

Status RemoveIfExists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys::ErrnoError(errno, "remove", path);
  return {};
}

// A well-formed shell glob: escapes complete, brackets closed, ranges whole.
bool ValidGlob(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (++i >= p.size()) return false;
    } else if (c == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      bool first = true;
      for (;;) {
        if (i >= p.size()) return false;
        if (p[i] == ']' && !first) break;
        first = false;
        // One character (possibly escaped), optionally "-" and another.
        auto one = [&]() -> bool {
          if (i >= p.size()) return false;
          if (p[i] == '-' || p[i] == ']') return false;
          if (p[i] == '\\') {
            if (++i >= p.size()) return false;
          }
          ++i;
          return true;
        };
        if (!one()) return false;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!one()) return false;
        }
      }
    }
  }
  return true;
}

bool HoldsCredential(const json::Value& doc, std::string_view dest) {
  auto find = [](const json::Value& obj, std::string_view key) -> const json::Value* {
    if (!obj.is_object()) return nullptr;
    if (const json::Value* v = obj.Find(key)) return v;
    for (const auto& m : obj.members()) {
      if (Lower(m.key) == key) return &m.value;
    }
    return nullptr;
  };
  const json::Value* d = find(doc, "destinations");
  if (!d) return false;
  const json::Value* h = find(*d, dest);
  if (!h) return false;
  const json::Value* t = find(*h, "token");
  if (!t || t->is_null()) return false;
  if (t->is_string() && t->text().empty()) return false;
  return true;
}

// Whether raw configuration bytes carry a Splunk or Falcon token; bytes that
// are not JSON at all are treated as holding one.
bool RawConfigHoldsCredential(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return true;
  return HoldsCredential(*doc, "splunk_hec") || HoldsCredential(*doc, "falcon_hec");
}

struct HeaderSecrets {
  std::map<std::string, std::string> headers;
};
constexpr auto JsonFields(json::Tag<HeaderSecrets>) {
  return json::List{json::Field{"headers", &HeaderSecrets::headers}};
}

struct DashboardOnly {
  std::string dashboard;
};
constexpr auto JsonFields(json::Tag<DashboardOnly>) {
  return json::List{json::Field{"dashboard", &DashboardOnly::dashboard}};
}

std::string DashboardModeOf(std::string_view text) {
  std::string m = Lower(sys::TrimSpace(text));
  return (m.empty() || m == "enabled") ? "enabled" : "disabled";
}

bool HECConfigured(const HECDestination& h) {
  return h.enabled || !h.endpoint.empty() || !h.token.empty() || !h.index.empty() ||
         !h.source.empty() || !h.sourcetype.empty() || h.insecure_skip_verify || !h.ca_file.empty();
}

Status ValidateHEC(const std::optional<HECDestination>& h, std::string_view lower,
                   std::string_view title) {
  if (!h || !HECConfigured(*h)) return {};
  if (IsBlank(h->endpoint)) {
    return errors::Errorf("{} HEC endpoint is required when {} forwarding is configured", lower,
                          title);
  }
  if (IsBlank(h->token)) {
    return errors::Errorf("{} HEC token is required when {} forwarding is configured", lower,
                          title);
  }
  return {};
}

void NormalizeHEC(std::optional<HECDestination>& h, std::string_view sourcetype) {
  if (!h) return;
  if (!h->endpoint.empty() || !h->token.empty()) h->enabled = true;
  if (h->enabled) {
    if (h->source.empty()) h->source = "wispen-endpoint-agent";
    if (h->sourcetype.empty()) h->sourcetype = std::string(sourcetype);
  }
}

}  // namespace

const std::vector<std::string>& DefaultOTLPForwardHarnesses() {
  // Built when first asked for, not when the program starts.
  static const std::vector<std::string> harnesses = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
      const auto r = static_cast<runtimes::catalog::Runtime>(i);
      if (runtimes::catalog::OtlpForwardDefault(r)) {
        out.emplace_back(runtimes::catalog::Harness(r));
      }
    }
    return out;
  }();
  return harnesses;
}

Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

std::string Config::DashboardMode() const { return DashboardModeOf(dashboard); }

bool Config::RestrictedLogAccess() const {
  if (user_mode) return false;
  return Lower(sys::TrimSpace(log_access)) == "restricted";
}

namespace {

// `dir / rest` for a relative `rest`, as std::filesystem joins them (a
// separator between the two unless `dir` is empty or ends in one), built as
// one string: each `/` of a path splits the whole path into its components
// again, and a status asks for these places a hundred times.
fs::path Under(std::string dir, std::string_view rest) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += rest;
  return fs::path(std::move(dir));
}

}  // namespace

fs::path SystemBaseDir() {
  std::string pd = sys::GetenvOr("ProgramData");
  if (!pd.empty()) return Under(std::move(pd), "Wispen/Endpoint");
  return fs::path("/var/lib/wispen/endpoint");
}
fs::path SystemConfigPath() { return SystemBaseDir() / "config.json"; }
fs::path SystemLogDir() { return SystemBaseDir() / "logs"; }
fs::path SystemLogPath() { return SystemLogDir() / "runtime.jsonl"; }

fs::path UserBaseDir() {
  std::string home = sys::GetenvOr("HOME");
  if (IsBlank(home)) return fs::path(".wispen") / "endpoint";
  return Under(std::move(home), ".wispen/endpoint");
}

fs::path BaseDir(bool user_mode) { return user_mode ? UserBaseDir() : SystemBaseDir(); }
fs::path ConfigPath(bool user_mode) { return BaseDir(user_mode) / "config.json"; }
fs::path OTLPForwardSecretsPath(bool user_mode) {
  return ConfigPath(user_mode).parent_path() / "otlp-forward-headers.json";
}
fs::path DashboardMarkerPath(const fs::path& config_path) {
  return config_path.parent_path() / "dashboard-disabled";
}
fs::path HistoryStorePath() {
  std::string db = sys::GetenvOr("WISPEN_HISTORY_DB");
  if (!IsBlank(db)) return fs::path(std::string(sys::TrimSpace(db)));
  return UserBaseDir() / "history.db";
}

Config Default(bool user_mode, const std::string& log_path) {
  Config c;
  c.user_mode = user_mode;
  c.log_path = log_path;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<runtimes::catalog::Runtime>(i);
    if (runtimes::catalog::RuntimeLogDefault(r))
      c.harnesses.emplace_back(runtimes::catalog::OtlpTarget(r));
  }
  c.collector.config_path = (BaseDir(user_mode) / "otelcol.yaml").string();
  c.collector.spool_path = (BaseDir(user_mode) / "spool" / "otlp.jsonl").string();
  c.collector.grpc_port = 4317;
  c.collector.http_port = 4318;
  return c;
}

void NormalizeDestinations(Config& cfg) {
  if (!cfg.destinations) return;
  Destinations& d = *cfg.destinations;
  NormalizeHEC(d.splunk_hec, "wispen:endpoint");
  if (d.otlp_forward) {
    OTLPForward& o = *d.otlp_forward;
    o.endpoint = Trim(o.endpoint);
    o.protocol = Lower(sys::TrimSpace(o.protocol));
    if (o.protocol == "http" || o.protocol == "otlphttp" || o.protocol == kProtocolHTTP) {
      o.protocol = std::string(kProtocolHTTP);
    }
    if (!o.endpoint.empty()) o.enabled = true;
    if (o.enabled) {
      if (o.protocol.empty()) o.protocol = std::string(kProtocolGRPC);
      if (o.harnesses.empty()) o.harnesses = DefaultOTLPForwardHarnesses();
    }
    if (!o.headers.empty()) {
      o.header_names.clear();
      for (const auto& [name, value] : o.headers) o.header_names.push_back(name);
    }
  }
  NormalizeHEC(d.falcon_hec, "json");
}

Status ValidateDestinations(const std::optional<Destinations>& d) {
  if (!d) return {};
  if (const auto& o = d->otlp_forward;
      o && (o->enabled || !o->endpoint.empty() || !o->headers.empty() || o->insecure ||
            o->insecure_skip_verify || !o->ca_file.empty())) {
    if (IsBlank(o->endpoint)) {
      return errors::New("OTLP forward endpoint is required when OTLP forwarding is configured");
    }
    if (!o->protocol.empty() && o->protocol != kProtocolGRPC && o->protocol != kProtocolHTTP) {
      return errors::Errorf("unsupported OTLP forward protocol {}: use {} or {}",
                            Quote(o->protocol), Quote(kProtocolGRPC), Quote(kProtocolHTTP));
    }
    if (o->protocol == kProtocolHTTP && !o->endpoint.starts_with("https://") &&
        !o->endpoint.starts_with("http://")) {
      return errors::Errorf(
          "OTLP forward endpoint {} must be an http:// or https:// URL for the {} "
          "protocol",
          Quote(o->endpoint), kProtocolHTTP);
    }
    for (const auto& [name, value] : o->headers) {
      if (IsBlank(name) || name.find_first_of(":\r\n") != std::string::npos) {
        return errors::Errorf("invalid OTLP forward header name {}", Quote(name));
      }
      if (value.find_first_of("\r\n") != std::string::npos) {
        return errors::Errorf("OTLP forward header {} has a line break in its value", Quote(name));
      }
    }
  }
  if (auto s = ValidateHEC(d->splunk_hec, "splunk", "Splunk"); !s) return s;
  if (auto s = ValidateHEC(d->falcon_hec, "falcon", "Falcon"); !s) return s;
  return {};
}

Status ValidateCollectorPorts(const Collector& c) {
  auto in_range = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (!in_range(c.grpc_port)) {
    return errors::Errorf(
        "collector OTLP gRPC port {} is out of range; choose a port between 1 and 65535 with "
        "--otlp-grpc-port",
        c.grpc_port);
  }
  if (!in_range(c.http_port)) {
    return errors::Errorf(
        "collector OTLP HTTP port {} is out of range; choose a port between 1 and 65535 with "
        "--otlp-http-port",
        c.http_port);
  }
  if (c.grpc_port == c.http_port) {
    return errors::Errorf(
        "collector OTLP gRPC and HTTP ports are both {}; choose different --otlp-grpc-port and "
        "--otlp-http-port values",
        c.grpc_port);
  }
  if (c.health_port < 0 || c.health_port > 65535) {
    return errors::Errorf(
        "collector health-check port {} is out of range; choose a port between 1 and 65535 with "
        "--health-port",
        c.health_port);
  }
  int64_t health = c.health_port == 0 ? kDefaultHealthPort : c.health_port;
  if (health == c.grpc_port || health == c.http_port) {
    return errors::Errorf(
        "collector health-check port {} is also an OTLP receiver port; choose a different "
        "--health-port",
        health);
  }
  return {};
}

namespace {

// A configuration that does not decode, named with its file, the place the
// reader stopped and the way out.
Error UnreadableConfig(const fs::path& path, std::string_view bytes, Error err) {
  if (auto at = json::FailurePosition(bytes)) {
    err = errors::Wrap(std::move(err), "line {} column {}", at->line, at->column);
  }
  return errors::Wrap(std::move(err),
                      "endpoint config {} could not be read (fix it, or move it aside and run "
                      "`wispen endpoint install` to write a new one)",
                      path.string());
}

}  // namespace

Result<Config> DefaultLoad(bool user_mode) {
  fs::path path = ConfigPath(user_mode);
  auto bytes = sys::ReadFile(path);
  if (!bytes) return bytes.error();
  Config cfg;
  if (auto s = json::Unmarshal(*bytes, cfg); !s) return UnreadableConfig(path, *bytes, s.error());

  if (cfg.destinations && cfg.destinations->otlp_forward &&
      !cfg.destinations->otlp_forward->header_names.empty()) {
    OTLPForward& o = *cfg.destinations->otlp_forward;
    auto secrets = sys::ReadFile(OTLPForwardSecretsPath(cfg.user_mode));
    if (!secrets) {
      if (errors::Is(secrets.error(), sys::ErrNotExist)) o.headers_missing = true;
    } else {
      HeaderSecrets h;
      if (json::Unmarshal(*secrets, h) && !h.headers.empty()) o.headers = std::move(h.headers);
    }
  }
  NormalizeDestinations(cfg);

  std::vector<std::string> roots;
  for (const auto& r : cfg.workspace_spool_roots) {
    std::string t = Trim(r);
    if (!t.empty() && fs::path(t).is_absolute() && ValidGlob(t)) roots.push_back(std::move(t));
  }
  cfg.workspace_spool_roots = std::move(roots);

  if (auto s = ValidateDestinations(cfg.destinations); !s) return s.error();
  return cfg;
}

Result<fs::path> DefaultSave(Config cfg) {
  NormalizeDestinations(cfg);
  if (auto s = ValidateDestinations(cfg.destinations); !s) return s.error();
  fs::path path = ConfigPath(cfg.user_mode);
  if (auto s = sys::MkdirAll(path.parent_path(), 0755); !s) return s.error();
  std::string data = json::Marshal(cfg, json::WriteOptions{.indent = true});

  fs::path secrets = OTLPForwardSecretsPath(cfg.user_mode);
  const OTLPForward* o = cfg.destinations && cfg.destinations->otlp_forward
                             ? &*cfg.destinations->otlp_forward
                             : nullptr;
  if (o && o->enabled && !o->headers.empty()) {
    HeaderSecrets h{o->headers};
    if (auto s = WriteSecretFile(cfg.user_mode, secrets,
                                 json::Marshal(h, json::WriteOptions{.indent = true}));
        !s) {
      return s.error();
    }
  } else if (auto s = RemoveIfExists(secrets); !s) {
    return s.error();
  }

  bool secret = cfg.destinations &&
                ((cfg.destinations->splunk_hec && !cfg.destinations->splunk_hec->token.empty()) ||
                 (cfg.destinations->falcon_hec && !cfg.destinations->falcon_hec->token.empty()));
  Status wrote =
      secret ? WriteSecretFile(cfg.user_mode, path, data) : AtomicWrite(path, data, 0644);
  if (!wrote) return wrote.error();

  if (!cfg.user_mode) {
    fs::path marker = DashboardMarkerPath(path);
    Status s = cfg.DashboardMode() == "disabled" ? AtomicWrite(marker, kDashboardMarker, 0644)
                                                 : RemoveIfExists(marker);
    if (!s) return errors::Wrap(s.error(), "record the dashboard switch");
  }
  return path;
}

Status RewriteConfig(bool user_mode, const fs::path& path, std::string_view raw,
                     bool force_secret) {
  if (force_secret || RawConfigHoldsCredential(raw)) return WriteSecretFile(user_mode, path, raw);
  return AtomicWrite(path, raw, 0644);
}

Result<std::string> ParseDashboardMode(std::string_view value) {
  std::string m = Lower(sys::TrimSpace(value));
  if (m.empty() || m == "enabled" || m == "disabled") return m;
  return errors::Errorf("--dashboard must be enabled or disabled, not {}", Quote(value));
}

Result<bool> DashboardDisabledAt(const fs::path& config_path) {
  auto bytes = sys::ReadFile(config_path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    if (errors::Is(bytes.error(), sys::ErrPermission)) {
      fs::path marker = DashboardMarkerPath(config_path);
      struct stat st;
      if (::lstat(marker.c_str(), &st) == 0) return true;
      if (errno == ENOENT) return false;
      return errors::Wrap(sys::ErrnoError(errno, "lstat", marker), "check {}", marker.string());
    }
    return bytes.error();
  }
  DashboardOnly d;
  if (auto s = json::Unmarshal(*bytes, d); !s) {
    return errors::Wrap(s.error(), "parse {}", config_path.string());
  }
  return DashboardModeOf(d.dashboard) == "disabled";
}

Result<bool> DefaultSystemDashboardDisabled() { return DashboardDisabledAt(SystemConfigPath()); }

// The replaceable entry points declared in config.h, defined once here
// rather than in every file that includes it.
std::function<Result<Config>(bool)> Load = DefaultLoad;
std::function<Result<std::filesystem::path>(Config)> Save = DefaultSave;
std::function<Result<bool>()> SystemDashboardDisabled = DefaultSystemDashboardDisabled;

}  // namespace wispen::runtimelog::config

WISPEN_JSON_INSTANTIATE(wispen::runtimelog::config::Config)
WISPEN_JSON_INSTANTIATE(wispen::runtimelog::config::HECDestination)
WISPEN_JSON_INSTANTIATE(wispen::runtimelog::config::OTLPForward)
