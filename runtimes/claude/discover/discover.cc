// Claude Code: its settings file (the managed one when present) and whether its
// OpenTelemetry environment points at this machine.
#include "runtimes/claude/discover/discover.h"

#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::runtimes::claude::discover {

using endpoint::harness::decodeSettings;
using endpoint::harness::detectExecutable;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::localOTLPEndpoint;
using endpoint::harness::Set;
using endpoint::harness::settingText;
using endpoint::harness::Start;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

StatusMessage Status(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

}  // namespace

StatusMessage claudeStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  auto settings = decodeSettings("Claude", path, *bytes);
  if (!settings) return Status(kMisconfigured, settings.error().Message());
  const json::Value* env = settings->Find("env");
  if (env == nullptr || !env->is_object()) {
    return Status(kDisabled, "Claude telemetry env is missing");
  }
  auto enabled = settingText(env->Find("CLAUDE_CODE_ENABLE_TELEMETRY"));
  if (!enabled || *enabled != "1") {
    return Status(kDisabled, "CLAUDE_CODE_ENABLE_TELEMETRY is not enabled");
  }
  if (!localOTLPEndpoint(env->Find("OTEL_EXPORTER_OTLP_ENDPOINT"))) {
    return Status(kMisconfigured, "OTLP endpoint does not point to localhost");
  }
  for (std::string_view key :
       {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "BETA_TRACING_ENDPOINT"}) {
    const json::Value* v = env->Find(key);
    auto text = settingText(v);
    if (!text || sys::TrimSpace(*text).empty()) continue;
    if (!localOTLPEndpoint(v)) {
      return Status(kMisconfigured,
                    std::string(key) + " sends Claude telemetry away from localhost");
    }
  }
  return Status(kEnabled, "Claude telemetry is configured for local OTLP");
}

Harness Detect() {
  Harness h = Start(catalog::Runtime::kClaudeCode);
  detectExecutable(h, catalog::Executables(catalog::Runtime::kClaudeCode));
  const std::string home = homeDir();
  const std::string managed = "/Library/Application Support/ClaudeCode/managed-settings.json";
  const std::string folder = claudesession::InstallConfigDir(home).folder;
  if (fileExists(managed)) {
    h.ConfigPath = managed;
  } else if (!folder.empty()) {
    h.ConfigPath = Join(folder, "settings.json");
  }
  if (!h.Detected) {
    h.Detected = dirExists(folder) ||
                 dirExists(morvellanobserve::RuntimeConfigDir(catalog::Runtime::kClaudeCode, home));
  }
  if (!h.ConfigPath.empty() && fileExists(h.ConfigPath)) {
    Set(h, claudeStatus(h.ConfigPath));
  } else {
    Set(h, kMissing, "Claude settings file was not found");
  }
  return h;
}

}  // namespace wispen::runtimes::claude::discover
