// Points Gemini CLI's OpenTelemetry export at the local collector and takes it
// out again, keeping the rest of its file and a dated copy of it as it was.
#include "runtimes/gemini/install/otel/otel.h"

#include <filesystem>
#include <optional>
#include <string>

#include "internal/endpoint/harness/otelconfig/otelconfig.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/foreignfile/foreignfile.h"
#include "runtimes/gemini/discover/discover.h"

namespace wispen::runtimes::gemini::install::otel {

using endpoint::harness::ConfigHome;
using endpoint::harness::EncodeSettings;
using endpoint::harness::readSettingsForUpdate;
using endpoint::harness::UnconfigureJSONMembers;
using endpoint::harness::WriteSettings;
using gemini::discover::GeminiSettingsPath;

Result<std::string> ConfigureGemini(const std::string& endpoint, bool, bool) {
  auto home = ConfigHome();
  if (!home) return home.error();
  const std::string path = GeminiSettingsPath(*home);
  auto settings = readSettingsForUpdate("Gemini", path);
  if (!settings) return settings.error();
  json::Value telemetry;
  if (const json::Value* t = settings->Find("telemetry"); t != nullptr && t->is_object()) {
    telemetry = *t;
  } else {
    telemetry = json::Value::Object();
  }
  telemetry.Set("enabled", json::Value::Bool(true));
  telemetry.Set("target", json::Value::String("local"));
  telemetry.Set("otlpEndpoint", json::Value::String(endpoint));
  telemetry.Set("otlpProtocol", json::Value::String("grpc"));
  telemetry.Set("useCollector", json::Value::Bool(true));
  telemetry.Set("logPrompts", json::Value::Bool(true));
  telemetry.Set("traces", json::Value::Bool(true));
  telemetry.Erase("outfile");
  settings->Set("telemetry", std::move(telemetry));
  // The user's layout and key order outside the telemetry members stay.
  std::optional<std::string> before;
  if (auto bytes = foreignfile::Read(path)) before = std::move(*bytes);
  if (auto st = WriteSettings(path, endpoint::hooks::KeepJSONLayout(before, EncodeSettings(*settings)));
      !st) {
    return st.error();
  }
  return path;
}

Result<bool> UnconfigureGemini(const std::string& path, std::optional<std::string_view> before) {
  return UnconfigureJSONMembers(path, before, {"telemetry"},
                                {"enabled", "target", "otlpEndpoint", "otlpProtocol",
                                 "useCollector", "logPrompts", "traces", "outfile"},
                                "otlpEndpoint");
}

bool IsGeminiSettingsFile(const std::string& path) {
  return std::filesystem::path(path).parent_path().filename() == ".gemini";
}

}  // namespace wispen::runtimes::gemini::install::otel
