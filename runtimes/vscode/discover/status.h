// The integration status of GitHub Copilot Chat in VS Code, which exports
// OpenTelemetry when its settings say so: VS Code's discovery, the settings
// file that applies and the runtime log. Writes nothing and never fails.
// Depends on VS Code's discovery, the runtime-log scans and lib/json only.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtimelog/logscan/logscan.h"

namespace wispen::runtimes::vscode::discover {

inline constexpr std::string_view kObservedMessage =
    "VS Code events have been observed in the endpoint runtime log";

struct Status {
  bool Detected = false;
  std::string ExecutablePath;
  std::string Version;
  std::string SettingsPath;
  std::string TelemetryStatus;  // "enabled", "disabled", "missing" or "misconfigured"
  bool LastEventObserved = false;
  std::string LastEventObservedAt;  // UTC, RFC 3339, whole seconds; empty when unknown
  std::string Message;
};
// One compact JSON object: name, display_name, detected, executable_path,
// version, settings_path (these three left out when empty),
// telemetry_status, last_event_observed, last_event_observed_at (left out
// when empty), message.
std::string EncodeStatus(const Status& s);

// VS Code discovery, the telemetry judged on the workspace settings file
// when a workspace is given (else the user settings) against `endpoint`,
// and the latest VS Code event of the live log.
Status GetStatusForConfig(const std::string& log_path, const std::string& endpoint,
                          const std::string& workspace);

// An event of VS Code (either of its harness names) with a known time at or
// after `since`.
bool HasVSCodeEventSince(const std::string& log_path, const runtimelog::logscan::Time& since);

// The later of the latest events carrying VS Code's harness and its
// Copilot chat harness.
runtimelog::logscan::LastEvent LastVSCodeEvent(const std::string& log_path);

}  // namespace wispen::runtimes::vscode::discover
