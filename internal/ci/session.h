// One CI telemetry session: the private base directory with the job-local
// collector's configuration and runtime log, the harness settings pointing
// the job's agents at it, the detected CI run, upload destinations, and the
// state file that carries a detached session from `ci start` to
// `ci finish`. Depends on the endpoint configuration and collector writer,
// never on the command layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::ci {

// Where a session's log goes after validation.
struct UploadDestination {
  std::string Provider;  // "s3" or "gcs"
  std::string Bucket;
  std::string Key;
  std::string URI;  // s3://bucket/key or gs://bucket/key
};

// The running collector of this command run (defined with the process code).
struct CollectorProcess;

struct Session {
  std::string BaseDir;
  std::string LogPath;
  std::string ConfigPath;
  std::string CollectorBinary;
  std::string GRPCEndpoint;
  std::string HTTPEndpoint;
  std::string Harness;
  std::vector<std::string> Harnesses;
  std::string WorkDir;
  std::string StartedAt;
  std::string UploadSession;
  std::string StatePath;
  int64_t CollectorPID = 0;
  std::optional<morvellanobserve::RunInfo> Run;
  std::string Forward;
  std::string ForwardEndpoint;
  std::vector<UploadDestination> Uploads;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Paths;

  // In memory only.
  std::optional<runtimelog::config::Config> Config;
  std::chrono::system_clock::time_point StartTime{};
  std::shared_ptr<CollectorProcess> Collector;
};

struct ProvisionOptions {
  std::string BaseDir;
  std::string LogPath;
  std::string WorkDir;
  std::string Collector;
  int64_t GRPCPort = 0;  // 0 means 4317
  int64_t HTTPPort = 0;  // 0 means 4318
  std::string Harness;
  bool KeepArtifacts = false;
  bool IncludeCodexSpans = false;
  std::string Forward;
  std::string ForwardEndpoint;
  std::vector<std::string> Uploads;
};

// Lays out the base directory (runtime log, otelcol.yaml, spool, Codex home),
// resolves the collector, the run, the forward and upload destinations and
// the harness environment. Starts nothing. The first failure is returned;
// files written before it stay.
//
// A default base folder under the system temporary directory (no
// RUNNER_TEMP) that is a symbolic link or owned by another account is
// refused, since another local user could have planted it.
Result<Session> Provision(const ProvisionOptions& options);

// wispen/session.json and wispen/runtime.jsonl under RUNNER_TEMP (when not
// blank) or the system temporary directory.
std::string DefaultStatePath();
std::string DefaultLogPath();
// The folder both defaults live in.
std::string DefaultBaseDir();

// Writes the session as two-space-indented JSON, mode 0600, replacing an
// earlier file; the parent is created (0755). An empty path is the default.
// The file is written beside the path and renamed over it, so a planted link
// at the path is replaced, never written through.
Status SaveState(const Session* session, const std::string& path);
// Reads a saved session (unknown keys ignored) without following a final
// symbolic link; an empty path is the default.
Result<Session> LoadState(const std::string& path);

// The in-memory start time, else StartedAt parsed as RFC 3339; zero when
// neither is usable.
std::chrono::system_clock::time_point StartedAtTime(const Session* session);

// The collector's health port for these OTLP ports (each its default when
// not positive): the first of h+8815, h+1, h-1, h+2, h-2 in 1..65535 that is
// neither port, else 13133.
int64_t HealthPort(int64_t grpc_port, int64_t http_port);

// "" (no forwarding), "splunk" or "falcon"; anything else fails.
Result<std::string> normalizeForward(std::string_view name);
// The one destination a canonical forward name names, with its endpoint (the
// flag, else WISPEN_CI_<NAME>_HEC_ENDPOINT) and its token (only from
// WISPEN_CI_<NAME>_HEC_TOKEN). None for an empty name.
Result<std::optional<runtimelog::config::Destinations>> resolveForwardDestinations(
    std::string_view name, std::string_view endpoint_flag);

// The CI run of this process's environment: GitHub Actions, a generic CI
// (CI set), or none.
std::optional<morvellanobserve::RunInfo> detectRunInfo();
// The pull request number of "refs/pull/<n>/...", or empty.
std::string PRNumber(std::string_view ref);

// Replaceable: the collector configuration writer and the collector lookup.
extern std::function<Status(const runtimelog::config::Config&)> writeCollectorConfig;
extern std::function<Result<std::string>(const std::string&)> resolveCollectorBinary;

// The JSON of a session as the state file holds it (indented or compact).
std::string EncodeSession(const Session& session, bool indent);

}  // namespace wispen::ci
