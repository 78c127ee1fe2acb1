// Telemetry status of the runtimes that export OpenTelemetry themselves:
// Claude Code, Codex CLI, Gemini CLI, GitHub Copilot CLI, Factory Droid and
// VS Code with Copilot Chat.
#include <string>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/harness_detail.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

namespace {

StatusMessage Status(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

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

StatusMessage codexStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  const std::string& text = *bytes;
  if (!Contains(text, "[otel]")) return Status(kDisabled, "Codex [otel] config is missing");
  if (!Contains(text, "otlp-grpc") && !Contains(text, "otlp-http")) {
    return Status(kDisabled, "Codex OTEL exporter is not configured");
  }
  if (!Contains(text, "127.0.0.1") && !Contains(text, "localhost")) {
    return Status(kMisconfigured, "Codex OTLP endpoint does not point to localhost");
  }
  return Status(kEnabled, "Codex telemetry is configured for local OTLP");
}

StatusMessage geminiStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  auto settings = decodeSettings("Gemini", path, *bytes);
  if (!settings) return Status(kMisconfigured, settings.error().Message());
  const json::Value* t = settings->Find("telemetry");
  if (t == nullptr || !t->is_object()) {
    return Status(kDisabled, "Gemini telemetry config is missing");
  }
  if (!truthySetting(t->Find("enabled"))) {
    return Status(kDisabled, "Gemini telemetry is not enabled");
  }
  auto target = settingText(t->Find("target"));
  if (!target || *target != "local") {
    return Status(kMisconfigured, "Gemini telemetry target is not local");
  }
  if (auto outfile = settingText(t->Find("outfile"));
      outfile && !sys::TrimSpace(*outfile).empty()) {
    return Status(kMisconfigured, "Gemini telemetry outfile is set and will bypass local OTLP");
  }
  if (!localOTLPEndpoint(t->Find("otlpEndpoint"))) {
    return Status(kMisconfigured, "Gemini OTLP endpoint does not point to localhost");
  }
  auto protocol = settingText(t->Find("otlpProtocol"));
  if (!protocol || *protocol != "grpc") {
    return Status(kMisconfigured, "Gemini OTLP protocol is not grpc");
  }
  if (truthySetting(t->Find("useCollector"))) {
    return Status(kEnabled,
                  "Gemini telemetry is configured for local OTLP; project settings and environment "
                  "variables may override this user config");
  }
  return Status(kDisabled, "Gemini telemetry is not configured to use an external collector");
}

StatusMessage factoryStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  std::string endpoint = shellExportValue(*bytes, "OTEL_TELEMETRY_ENDPOINT");
  if (endpoint.empty()) {
    return Status(kDisabled, "Factory Droid OTEL_TELEMETRY_ENDPOINT is not configured");
  }
  if (!localHostEndpoint(endpoint)) {
    return Status(kMisconfigured, "Factory Droid OTEL endpoint does not point to localhost");
  }
  return Status(kEnabled, "Factory Droid telemetry is configured for local OTLP HTTP");
}

StatusMessage copilotStatus(const std::string& profile_path,
                            const std::vector<std::string>& expected_endpoints) {
  struct Values {
    std::string enabled, endpoint, file_exporter;
  };
  auto first_non_blank = [](const std::string& a, const std::string& b) {
    return !sys::TrimSpace(a).empty() ? a : b;
  };
  Values process{sys::GetenvOr("COPILOT_OTEL_ENABLED"),
                 first_non_blank(sys::GetenvOr("COPILOT_OTEL_ENDPOINT"),
                                 sys::GetenvOr("OTEL_EXPORTER_OTLP_ENDPOINT")),
                 sys::GetenvOr("COPILOT_OTEL_FILE_EXPORTER_PATH")};
  std::string expected;
  for (const std::string& e : expected_endpoints) {
    if (!sys::TrimSpace(e).empty()) {
      expected = e;
      break;
    }
  }
  auto decide = [&](const Values& v) -> StatusMessage {
    if (!v.file_exporter.empty()) {
      return Status(kMisconfigured,
                    "GitHub Copilot CLI file exporter is configured and will bypass local OTLP");
    }
    json::Value sw = json::Value::String(v.enabled);
    if (!truthySetting(&sw)) return Status(kDisabled, "GitHub Copilot CLI OTel env is not configured");
    std::string endpoint = v.endpoint.empty() ? "http://localhost:4318" : v.endpoint;
    if (localOTLPEndpointMatches(endpoint, expected)) {
      return Status(kEnabled, "GitHub Copilot CLI telemetry is configured for local OTLP HTTP");
    }
    return Status(kMisconfigured, "GitHub Copilot CLI OTLP endpoint does not point to localhost");
  };
  auto bytes = sys::ReadFile(profile_path);
  if (!bytes) {
    StatusMessage got = decide(process);
    if (got.first != kDisabled) return got;
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return Status(kMissing,
                    "GitHub Copilot CLI telemetry is MDM-managed; set COPILOT_OTEL_ENABLED=true and "
                    "OTEL_EXPORTER_OTLP_ENDPOINT to the local OTLP HTTP receiver");
    }
    return Status(kMissing, bytes.error().Message());
  }
  Values profile{shellExportValue(*bytes, "COPILOT_OTEL_ENABLED"),
                 first_non_blank(shellExportValue(*bytes, "COPILOT_OTEL_ENDPOINT"),
                                 shellExportValue(*bytes, "OTEL_EXPORTER_OTLP_ENDPOINT")),
                 shellExportValue(*bytes, "COPILOT_OTEL_FILE_EXPORTER_PATH")};
  if (!process.enabled.empty()) profile.enabled = process.enabled;
  if (!process.endpoint.empty()) profile.endpoint = process.endpoint;
  if (!process.file_exporter.empty()) profile.file_exporter = process.file_exporter;
  return decide(profile);
}

StatusMessage VSCodeOTelStatus(const std::string& settings_path,
                               std::string_view expected_endpoint) {
  if (settings_path.empty()) return Status(kMissing, "VS Code settings path could not be resolved");
  auto bytes = sys::ReadFile(settings_path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) {
      return Status(kMissing, "VS Code settings.json was not found");
    }
    return Status(kMissing, bytes.error().Message());
  }
  auto settings = jsonc::Decode(*bytes);
  if (!settings) return Status(kMisconfigured, "VS Code settings JSON is invalid");
  auto text_of = [&](std::string_view key) {
    const json::Value* v = settings->Find(key);
    if (v == nullptr || v->is_null()) return std::string();
    std::string t = v->is_number() ? v->text() : settingText(v).value_or("");
    return std::string(sys::TrimSpace(t));
  };
  if (text_of("github.copilot.chat.otel.exporterType") == "file" ||
      !text_of("github.copilot.chat.otel.outfile").empty()) {
    return Status(kMisconfigured,
                  "VS Code Copilot OTel file exporter is configured and will bypass local OTLP");
  }
  json::Value sw = json::Value::String(text_of("github.copilot.chat.otel.enabled"));
  std::string endpoint = text_of("github.copilot.chat.otel.otlpEndpoint");
  if (!truthySetting(&sw) && endpoint.empty()) {
    return Status(kDisabled, "VS Code Copilot OTel is not enabled");
  }
  if (endpoint.empty()) endpoint = "http://localhost:4318";
  if (localVSCodeOTLPEndpointMatches(endpoint, expected_endpoint)) {
    return Status(kEnabled, "VS Code Copilot OTel is configured for local OTLP HTTP");
  }
  return Status(kMisconfigured,
                "VS Code Copilot OTLP endpoint does not point to the local Wispen HTTP receiver");
}

}  // namespace wispen::endpoint::harness
