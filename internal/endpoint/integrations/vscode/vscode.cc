#include "internal/endpoint/integrations/vscode/vscode.h"

#include <fmt/core.h>

#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::endpoint::integrations::vscode {

namespace discover = runtimes::vscode::discover;

namespace {
// VS Code's events carry its id or, from the Copilot extension, its harness.
const std::string_view kVSCodeId = runtimes::catalog::Id(runtimes::catalog::Runtime::kVSCode);
const std::string_view kVSCodeHarness =
    runtimes::catalog::Harness(runtimes::catalog::Runtime::kVSCode);
}  // namespace

std::string EncodeStatus(const Status& s) {
  std::vector<json::Member> m;
  auto optional = [&](std::string key, const std::string& value) {
    if (!value.empty()) m.push_back({std::move(key), json::Value::String(value)});
  };
  m.push_back({"name", json::Value::String(std::string(kVSCodeId))});
  m.push_back({"display_name", json::Value::String("VS Code")});
  m.push_back({"detected", json::Value::Bool(s.Detected)});
  optional("executable_path", s.ExecutablePath);
  optional("version", s.Version);
  optional("settings_path", s.SettingsPath);
  m.push_back({"telemetry_status", json::Value::String(s.TelemetryStatus)});
  m.push_back({"last_event_observed", json::Value::Bool(s.LastEventObserved)});
  optional("last_event_observed_at", s.LastEventObservedAt);
  m.push_back({"message", json::Value::String(s.Message)});
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

std::string PrintConfig(std::string_view endpoint, bool capture_content,
                        std::string_view workspace) {
  if (endpoint.empty()) endpoint = "http://127.0.0.1:4318";
  const bool in_workspace = !sys::TrimSpace(workspace).empty();
  std::string out;
  out += "VS Code Copilot OpenTelemetry setup\n\n";
  out += fmt::format("Add this to your VS Code {}:\n\n",
                     in_workspace ? "workspace settings" : "user settings");
  out += "  {\n";
  out += "    \"github.copilot.chat.otel.enabled\": true,\n";
  out += "    \"github.copilot.chat.otel.exporterType\": \"otlp-http\",\n";
  out += fmt::format("    \"github.copilot.chat.otel.otlpEndpoint\": {},\n",
                     textquote::Quote(endpoint));
  out += fmt::format("    \"github.copilot.chat.otel.captureContent\": {},\n",
                     capture_content ? "true" : "false");
  out += "    \"github.copilot.chat.otel.maxAttributeSizeChars\": 8192\n";
  out += "  }\n\n";
  out += "Notes:\n";
  out +=
      "- Wispen listens for OTLP/HTTP on the local endpoint collector and writes low-noise "
      "normalized events to the runtime JSONL log.\n";
  out +=
      "- Wispen drops standalone chat spans, token/duration histograms, TTFT, HTTP "
      "instrumentation, and runtime/process metrics by default.\n";
  out +=
      "- Full prompt, response, tool argument, and tool result capture is off unless "
      "captureContent is explicitly enabled.\n";
  out +=
      "- Use VS Code hooks for Cursor-like lifecycle, prompt, tool, file, command, MCP, approval, "
      "and subagent telemetry.\n";
  return out;
}

runtimelog::logscan::LastEvent LastVSCodeEvent(const std::string& log_path) {
  runtimelog::logscan::LastEvent plain = runtimelog::logscan::lastHarnessEvent(log_path, std::string(kVSCodeId), "");
  runtimelog::logscan::LastEvent copilot = runtimelog::logscan::lastHarnessEvent(log_path, std::string(kVSCodeHarness), "");
  if (plain.Found && copilot.Found) return runtimelog::logscan::Before(plain.At, copilot.At) ? copilot : plain;
  return plain.Found ? plain : copilot;
}

bool HasVSCodeEventSince(const std::string& log_path, const runtimelog::logscan::Time& since) {
  return runtimelog::logscan::HasHarnessEventSince(log_path, std::string(kVSCodeId), since) ||
         runtimelog::logscan::HasHarnessEventSince(log_path, std::string(kVSCodeHarness), since);
}

Status GetStatusForConfig(const std::string& log_path, const std::string& endpoint,
                          const std::string& workspace) {
  harness::Harness h = discover::Detect(endpoint);
  Status s;
  s.Detected = h.Detected;
  s.ExecutablePath = h.ExecutablePath;
  s.Version = h.Version;
  s.SettingsPath = h.ConfigPath;
  s.TelemetryStatus = h.TelemetryStatus;
  s.Message = h.Message;
  if (!sys::TrimSpace(workspace).empty()) {
    if (auto path = discover::VSCodeWorkspaceSettingsPath(workspace)) s.SettingsPath = *path;
  }
  if (!s.SettingsPath.empty()) {
    auto [status, message] = discover::VSCodeOTelStatus(s.SettingsPath, endpoint);
    s.TelemetryStatus = status;
    s.Message = message;
  }
  runtimelog::logscan::LastEvent last = LastVSCodeEvent(log_path);
  if (last.Found) {
    s.LastEventObserved = true;
    if (!last.At.IsZero()) s.LastEventObservedAt = runtimelog::logscan::FormatSeconds(last.At);
    s.Message = std::string(kObservedMessage);
  }
  return s;
}

}  // namespace wispen::endpoint::integrations::vscode
