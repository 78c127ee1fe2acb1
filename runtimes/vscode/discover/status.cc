#include "runtimes/vscode/discover/status.h"

#include <vector>

#include "internal/endpoint/harness/detect/observed.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/vscode/discover/discover.h"

namespace wispen::runtimes::vscode::discover {

namespace {
// VS Code's events carry its id or, from the Copilot extension, its harness.
const std::string_view kVSCodeId = catalog::Id(catalog::Runtime::kVSCode);
const std::string_view kVSCodeHarness = catalog::Harness(catalog::Runtime::kVSCode);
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
  endpoint::harness::AppendObservedMembers(m, s);
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

runtimelog::logscan::LastEvent LastVSCodeEvent(const std::string& log_path) {
  runtimelog::logscan::LastEvent plain =
      runtimelog::logscan::lastHarnessEvent(log_path, std::string(kVSCodeId), "");
  runtimelog::logscan::LastEvent copilot =
      runtimelog::logscan::lastHarnessEvent(log_path, std::string(kVSCodeHarness), "");
  if (plain.Found && copilot.Found)
    return runtimelog::logscan::Before(plain.At, copilot.At) ? copilot : plain;
  return plain.Found ? plain : copilot;
}

bool HasVSCodeEventSince(const std::string& log_path, const runtimelog::logscan::Time& since) {
  return runtimelog::logscan::HasHarnessEventSince(log_path, std::string(kVSCodeId), since) ||
         runtimelog::logscan::HasHarnessEventSince(log_path, std::string(kVSCodeHarness), since);
}

Status GetStatusForConfig(const std::string& log_path, const std::string& endpoint,
                          const std::string& workspace) {
  const auto h = Detect(endpoint);
  Status s;
  s.Detected = h.Detected;
  s.ExecutablePath = h.ExecutablePath;
  s.Version = h.Version;
  s.SettingsPath = h.ConfigPath;
  s.TelemetryStatus = h.TelemetryStatus;
  s.Message = h.Message;
  if (!sys::TrimSpace(workspace).empty()) {
    if (auto path = VSCodeWorkspaceSettingsPath(workspace)) s.SettingsPath = *path;
  }
  if (!s.SettingsPath.empty()) {
    auto [status, message] = VSCodeOTelStatus(s.SettingsPath, endpoint);
    s.TelemetryStatus = status;
    s.Message = message;
  }
  runtimelog::logscan::LastEvent last = LastVSCodeEvent(log_path);
  endpoint::harness::NoteLastEvent(s, last, kObservedMessage);
  return s;
}

}  // namespace wispen::runtimes::vscode::discover
