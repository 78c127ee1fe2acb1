#include "internal/ci/session.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "internal/atomicfile/atomicfile.h"
#include "internal/ci/ci_detail.h"
#include "internal/ci/ci_row.h"
#include "internal/ci/harness.h"
#include "internal/ci/session_json.h"
#include "internal/ci/upload.h"
#include "internal/endpoint/collector/collector.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"

namespace wispen::ci {
namespace {

namespace fs = std::filesystem;

using detail::Blank;
using detail::Trimmed;

std::string SystemTempDir() {
  std::string tmp = sys::GetenvOr("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string RunnerTemp() { return Trimmed(sys::GetenvOr("RUNNER_TEMP")); }

Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Error(fmt::format("abs {}: {}", path, ec.message()));
  return abs.lexically_normal().string();
}

Result<std::string> CreateAbsolute(const std::string& dir) {
  if (auto st = sys::MkdirAll(dir, 0755); !st) return st.error();
  return Absolute(dir);
}

// A shared temporary directory lets any local account create the folder
// first; refuse one that is a link or belongs to someone else.
Status CheckSharedTempDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sys::ErrnoError(errno, "lstat", dir);
  if (S_ISLNK(st.st_mode)) {
    return Error(fmt::format(
        "CI base directory {} is a symbolic link; pass --base-dir or set RUNNER_TEMP", dir));
  }
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("CI base directory {} is not a directory", dir));
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format(
        "CI base directory {} is owned by another account (uid {}); pass --base-dir or set "
        "RUNNER_TEMP",
        dir, st.st_uid));
  }
  return {};
}

Result<std::string> ResolveBaseDir(const ProvisionOptions& o) {
  if (!Blank(o.BaseDir)) return CreateAbsolute(o.BaseDir);
  if (!Blank(o.LogPath)) {
    fs::path parent = fs::path(o.LogPath).parent_path();
    return CreateAbsolute(parent.empty() ? "." : parent.string());
  }
  if (std::string runner = RunnerTemp(); !runner.empty()) {
    return CreateAbsolute((fs::path(runner) / "wispen").string());
  }
  std::string dir = (fs::path(SystemTempDir()) / "wispen").string();
  // Checked before creating too, so nothing is created through a planted link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (auto c = CheckSharedTempDir(dir); !c) return c.error();
  }
  auto abs = CreateAbsolute(dir);
  if (!abs) return abs;
  if (auto c = CheckSharedTempDir(dir); !c) return c.error();
  return abs;
}

// RFC 3339 with the fraction's trailing zeros dropped (none when zero).
std::string FormatStartedAt(std::chrono::system_clock::time_point t) {
  std::string s = morvellanobserve::FormatTimestamp(t);
  size_t dot = s.find('.');
  if (dot == std::string::npos || s.empty() || s.back() != 'Z') return s;
  std::string frac = s.substr(dot + 1, s.size() - dot - 2);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return s.substr(0, dot) + (frac.empty() ? "" : "." + frac) + "Z";
}

}  // namespace

std::function<Status(const runtimelog::config::Config&)> writeCollectorConfig =
    [](const runtimelog::config::Config& cfg) { return endpoint::collector::WriteConfig(cfg); };
std::function<Result<std::string>(const std::string&)> resolveCollectorBinary =
    [](const std::string& path) { return endpoint::collector::ResolveBinary(path); };

std::string DefaultBaseDir() {
  std::string runner = RunnerTemp();
  return (fs::path(runner.empty() ? SystemTempDir() : runner) / "wispen").string();
}
std::string DefaultStatePath() { return (fs::path(DefaultBaseDir()) / "session.json").string(); }
std::string DefaultLogPath() { return (fs::path(DefaultBaseDir()) / "runtime.jsonl").string(); }

int64_t HealthPort(int64_t grpc_port, int64_t http_port) {
  int64_t g = grpc_port > 0 ? grpc_port : 4317;
  int64_t h = http_port > 0 ? http_port : 4318;
  for (int64_t c : {h + 8815, h + 1, h - 1, h + 2, h - 2}) {
    if (c >= 1 && c <= 65535 && c != g && c != h) return c;
  }
  return endpoint::collector::kDefaultHealthPort;
}

Result<std::string> normalizeForward(std::string_view name) {
  std::string key = unicode::ToLower(sys::TrimSpace(name));
  if (key.empty() || key == "splunk" || key == "falcon") return key;
  return Error(fmt::format("unsupported --forward {}; supported values are splunk and falcon",
                           textquote::Quote(name)));
}

Result<std::optional<runtimelog::config::Destinations>> resolveForwardDestinations(
    std::string_view name, std::string_view endpoint_flag) {
  if (name.empty()) return std::optional<runtimelog::config::Destinations>();
  std::string upper = name == "splunk" ? "SPLUNK" : "FALCON";
  std::string endpoint_var = "WISPEN_CI_" + upper + "_HEC_ENDPOINT";
  std::string token_var = "WISPEN_CI_" + upper + "_HEC_TOKEN";
  std::string endpoint = Trimmed(endpoint_flag);
  if (endpoint.empty()) endpoint = Trimmed(sys::GetenvOr(endpoint_var.c_str()));
  std::string token = Trimmed(sys::GetenvOr(token_var.c_str()));
  if (endpoint.empty()) {
    return Error(fmt::format("--forward {} requires an endpoint; pass --forward-endpoint or set {}",
                             name, endpoint_var));
  }
  if (token.empty()) {
    return Error(fmt::format(
        "--forward {} requires a token; set {} in the environment (tokens are not accepted as "
        "flags)",
        name, token_var));
  }
  runtimelog::config::HECDestination dest;
  dest.enabled = true;
  dest.endpoint = endpoint;
  dest.token = token;
  runtimelog::config::Destinations out;
  if (name == "splunk") {
    out.splunk_hec = dest;
  } else {
    out.falcon_hec = dest;
  }
  return std::optional<runtimelog::config::Destinations>(std::move(out));
}

std::string PRNumber(std::string_view ref) {
  constexpr std::string_view kPrefix = "refs/pull/";
  if (ref.substr(0, kPrefix.size()) != kPrefix) return "";
  std::string_view rest = ref.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  std::string_view num = rest.substr(0, slash);
  for (char c : num) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(num);
}

std::optional<morvellanobserve::RunInfo> detectRunInfo() {
  auto env = [](const char* n) { return sys::GetenvOr(n); };
  if (env("GITHUB_ACTIONS") == "true") {
    morvellanobserve::RunInfo run;
    run.provider = "github_actions";
    run.run_id = env("GITHUB_RUN_ID");
    run.run_attempt = env("GITHUB_RUN_ATTEMPT");
    run.workflow = env("GITHUB_WORKFLOW");
    run.job = env("GITHUB_JOB");
    run.event_name = env("GITHUB_EVENT_NAME");
    run.commit = env("GITHUB_SHA");
    run.repository = env("GITHUB_REPOSITORY");
    run.actor = env("GITHUB_ACTOR");
    run.ephemeral = true;
    std::string head = Trimmed(env("GITHUB_HEAD_REF"));
    run.branch = head.empty() ? env("GITHUB_REF_NAME") : head;
    std::string ref = env("GITHUB_REF");
    if ((run.event_name == "pull_request" || run.event_name == "pull_request_target") &&
        ref.rfind("refs/pull/", 0) == 0) {
      run.pr = ref;
      run.pr_number = PRNumber(ref);
    }
    return run;
  }
  if (!env("CI").empty()) {
    morvellanobserve::RunInfo run;
    run.provider = "ci";
    run.ephemeral = true;
    return run;
  }
  return std::nullopt;
}

Result<Session> Provision(const ProvisionOptions& o) {
  auto harnesses = NormalizeHarnesses(o.Harness, DefaultHarness());
  if (!harnesses) return harnesses.error();
  auto base = ResolveBaseDir(o);
  if (!base) return base.error();
  std::string log_path;
  if (o.LogPath.empty()) {
    log_path = (fs::path(*base) / "runtime.jsonl").string();
  } else if (fs::path(o.LogPath).is_absolute()) {
    log_path = o.LogPath;
  } else {
    auto abs = Absolute(o.LogPath);
    if (!abs) return abs.error();
    log_path = *abs;
  }

  int64_t grpc = o.GRPCPort != 0 ? o.GRPCPort : 4317;
  int64_t http = o.HTTPPort != 0 ? o.HTTPPort : 4318;
  auto cfg = runtimelog::config::Default(true, log_path);
  cfg.harnesses = *harnesses;
  cfg.collector.binary_path = o.Collector;
  cfg.collector.config_path = (fs::path(*base) / "otelcol.yaml").string();
  cfg.collector.spool_path = (fs::path(*base) / "spool" / "otlp.jsonl").string();
  cfg.collector.grpc_port = grpc;
  cfg.collector.http_port = http;
  cfg.collector.health_port = HealthPort(grpc, http);
  cfg.collector.include_codex_spans = o.IncludeCodexSpans;
  cfg.claude_capture_model_context = CapturesModelContext();

  auto forward = normalizeForward(o.Forward);
  if (!forward) return forward.error();
  std::string forward_endpoint;
  if (!forward->empty()) {
    auto dests = resolveForwardDestinations(*forward, o.ForwardEndpoint);
    if (!dests) return dests.error();
    cfg.destinations = std::move(**dests);
    if (cfg.destinations->splunk_hec) {
      forward_endpoint = cfg.destinations->splunk_hec->endpoint;
    } else if (cfg.destinations->falcon_hec) {
      forward_endpoint = cfg.destinations->falcon_hec->endpoint;
    }
    // The collector reads the token from its environment at start; the
    // configuration file only names the variable.
    if (cfg.destinations->splunk_hec && !cfg.destinations->splunk_hec->token.empty()) {
      cfg.destinations->splunk_hec->token = "${env:WISPEN_CI_SPLUNK_HEC_TOKEN}";
    }
    if (cfg.destinations->falcon_hec && !cfg.destinations->falcon_hec->token.empty()) {
      cfg.destinations->falcon_hec->token = "${env:WISPEN_CI_FALCON_HEC_TOKEN}";
    }
  }

  auto now = sys::Now();
  auto upload_session = newUploadSession(now);
  if (!upload_session) return upload_session.error();
  auto run = detectRunInfo();
  auto uploads = resolveUploadDestinations(o.Uploads, run, log_path, *upload_session);
  if (!uploads) return uploads.error();

  fs::path log_dir = fs::path(log_path).parent_path();
  if (!log_dir.empty()) {
    if (auto st = sys::MkdirAll(log_dir, 0755); !st) return st.error();
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(log_path, ec))) {
    if (auto st = sys::WriteFile(log_path, "", 0644); !st) return st.error();
  }

  if (auto st = writeCollectorConfig(cfg); !st) return st.error();
  auto binary = resolveCollectorBinary(o.Collector);
  if (!binary) return binary.error();

  std::string grpc_endpoint = fmt::format("http://127.0.0.1:{}", grpc);
  std::string joined;
  for (const auto& h : *harnesses) joined += (joined.empty() ? "" : ",") + h;
  auto harness_cfg = BuildHarnessConfig(ProcessEnviron(), joined, grpc_endpoint, *base, run);
  if (!harness_cfg) return harness_cfg.error();

  Session s;
  s.BaseDir = *base;
  s.LogPath = log_path;
  s.ConfigPath = cfg.collector.config_path;
  s.CollectorBinary = *binary;
  s.GRPCEndpoint = grpc_endpoint;
  s.HTTPEndpoint = fmt::format("http://127.0.0.1:{}", http);
  s.Harness = joined;
  s.Harnesses = harness_cfg->names;
  s.WorkDir = o.WorkDir;
  s.StartedAt = FormatStartedAt(now);
  s.StartTime = now;
  s.UploadSession = *upload_session;
  s.Run = run;
  s.Forward = *forward;
  s.ForwardEndpoint = forward_endpoint;
  s.Uploads = std::move(*uploads);
  s.Env = std::move(harness_cfg->env);
  s.Paths = std::move(harness_cfg->paths);
  s.Config = std::move(cfg);
  return s;
}

std::string EncodeSession(const Session& session, bool indent) {
  json::WriteOptions opts;
  opts.indent = indent;
  return json::Marshal(session, opts);
}

Status SaveState(const Session* session, const std::string& path_in) {
  if (session == nullptr) return Error("ci session is nil");
  std::string path = path_in.empty() ? DefaultStatePath() : path_in;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto st = sys::MkdirAll(parent, 0755); !st) return st.error();
  }
  return atomicfile::Write(path, EncodeSession(*session, true), 0600);
}

Result<Session> LoadState(const std::string& path_in) {
  std::string path = path_in.empty() ? DefaultStatePath() : path_in;
  // The default lives in a shared temporary folder: never follow a link there.
  if (path_in.empty() && RunnerTemp().empty()) {
    if (auto c = CheckSharedTempDir(DefaultBaseDir()); !c) return c.error();
  }
  auto bytes = path_in.empty() ? sys::ReadRegularFile(path, 16 << 20) : sys::ReadFile(path);
  if (!bytes) return bytes.error();
  Session s;
  if (auto st = json::Unmarshal(*bytes, s); !st) return st.error();
  s.StartTime = StartedAtTime(&s);
  return s;
}

std::chrono::system_clock::time_point StartedAtTime(const Session* session) {
  if (session == nullptr) return {};
  if (session->StartTime != std::chrono::system_clock::time_point{}) return session->StartTime;
  auto t = sys::ParseRFC3339(session->StartedAt);
  return t ? *t : std::chrono::system_clock::time_point{};
}

}  // namespace wispen::ci
