#include "runtimes/claude/install/otelenv/claudeotel.h"

#include <utility>

#include "lib/sys/sys.h"

namespace wispen::claudeotel {

std::map<std::string, std::string> OTLPEnv(std::string_view endpoint,
                                           const std::map<std::string, std::string>& existing) {
  std::map<std::string, std::string> env = {
      {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
      {"OTEL_LOGS_EXPORTER", "otlp"},
      {"OTEL_METRICS_EXPORTER", "otlp"},
      {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "delta"},
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
      {"OTEL_LOG_TOOL_DETAILS", "1"},
      {"OTEL_LOG_USER_PROMPTS", "1"},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", std::string(endpoint)},
  };
  auto set = [&](const std::string& name) {
    auto it = existing.find(name);
    return it != existing.end() && !sys::TrimSpace(it->second).empty();
  };
  if (set("OTEL_EXPORTER_OTLP_HEADERS")) env["OTEL_EXPORTER_OTLP_HEADERS"] = "";
  for (const char* signal : {"LOGS", "METRICS", "TRACES"}) {
    const std::string base = std::string("OTEL_EXPORTER_OTLP_") + signal;
    if (set(base + "_PROTOCOL")) env[base + "_PROTOCOL"] = "grpc";
    if (set(base + "_HEADERS")) env[base + "_HEADERS"] = "";
  }
  for (const char* signal : {"LOGS", "METRICS", "TRACES"}) {
    const std::string name = std::string("OTEL_EXPORTER_OTLP_") + signal + "_ENDPOINT";
    if (set(name)) env[name] = "";
  }
  if (set("BETA_TRACING_ENDPOINT")) env["BETA_TRACING_ENDPOINT"] = "";
  return env;
}

std::map<std::string, std::string> CIEnv(std::string_view endpoint,
                                         const std::map<std::string, std::string>& existing) {
  static constexpr std::pair<std::string_view, std::string_view> kExportIntervals[] = {
      {"OTEL_METRIC_EXPORT_INTERVAL", "5000"},
      {"OTEL_BLRP_SCHEDULE_DELAY", "1000"},
      {"OTEL_BSP_SCHEDULE_DELAY", "1000"},
  };
  std::map<std::string, std::string> env = OTLPEnv(endpoint, existing);
  for (const auto& [name, fallback] : kExportIntervals) {
    auto it = existing.find(std::string(name));
    env[std::string(name)] = it != existing.end() && !sys::TrimSpace(it->second).empty()
                                 ? it->second
                                 : std::string(fallback);
  }
  return env;
}

bool InlineRawBodies(std::string_view text) {
  std::string t(sys::TrimSpace(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "1" || t == "true";
}

bool InlineRawBodiesFromEnv() { return InlineRawBodies(sys::GetenvOr("OTEL_LOG_RAW_API_BODIES")); }

}  // namespace wispen::claudeotel
