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

using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::localOTLPEndpoint;
using endpoint::harness::MakeStatus;
using endpoint::harness::settingText;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

StatusMessage claudeStatus(const std::string& path) {
  return endpoint::harness::SettingsSectionRule(
      "Claude", path, "env", "Claude telemetry env is missing",
      [](const json::Value& env) -> StatusMessage {
        auto enabled = settingText(env.Find("CLAUDE_CODE_ENABLE_TELEMETRY"));
        if (!enabled || *enabled != "1") {
          return MakeStatus(endpoint::harness::kDisabled,
                            "CLAUDE_CODE_ENABLE_TELEMETRY is not enabled");
        }
        if (!localOTLPEndpoint(env.Find("OTEL_EXPORTER_OTLP_ENDPOINT"))) {
          return MakeStatus(kMisconfigured, "OTLP endpoint does not point to localhost");
        }
        for (std::string_view key :
             {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
              "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "BETA_TRACING_ENDPOINT"}) {
          const json::Value* v = env.Find(key);
          auto text = settingText(v);
          if (!text || sys::TrimSpace(*text).empty()) continue;
          if (!localOTLPEndpoint(v)) {
            return MakeStatus(kMisconfigured,
                              std::string(key) + " sends Claude telemetry away from localhost");
          }
        }
        return MakeStatus(kEnabled, "Claude telemetry is configured for local OTLP");
      });
}

Harness Detect() {
  Harness h = endpoint::harness::StartProbed(catalog::Runtime::kClaudeCode);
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
  endpoint::harness::SetFileStatus(h, claudeStatus, "Claude settings file was not found");
  return h;
}

}  // namespace wispen::runtimes::claude::discover
