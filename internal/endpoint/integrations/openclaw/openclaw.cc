#include "internal/endpoint/integrations/openclaw/openclaw.h"

#include <fmt/core.h>

#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::integrations::openclaw {

namespace {

std::string_view OrDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

std::string_view TrimmedOrDefault(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = sys::TrimSpace(value);
  return trimmed.empty() ? fallback : trimmed;
}

runtimelog::logscan::LastEvent LastOTLPEvent(const std::string& log_path) {
  return runtimelog::logscan::LastHarnessEventByCollectionMethod(log_path, kHarnessName, kCollectionMethod);
}

}  // namespace

std::string_view DocsURL() { return WISPEN_OPENCLAW_OTEL_DOCS_URL; }

std::string EncodeStatus(const Status& s) {
  std::vector<json::Member> m;
  m.push_back({"name", json::Value::String(std::string(kHarnessName))});
  m.push_back({"display_name", json::Value::String("OpenClaw Gateway")});
  m.push_back({"configuration", json::Value::String("gateway_configured")});
  m.push_back({"last_event_observed", json::Value::Bool(s.LastEventObserved)});
  if (!s.LastEventObservedAt.empty()) {
    m.push_back({"last_event_observed_at", json::Value::String(s.LastEventObservedAt)});
  }
  m.push_back({"message", json::Value::String(s.Message)});
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

std::string PrintConfig(std::string_view endpoint, std::string_view protocol,
                        std::string_view service_name, std::string_view sample_rate,
                        std::string_view flush_interval_ms, bool capture_content) {
  endpoint = OrDefault(endpoint, "http://127.0.0.1:4318");
  protocol = OrDefault(protocol, "http/protobuf");
  service_name = OrDefault(
      service_name,
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kOpenClaw).otlp_service_name);
  sample_rate = TrimmedOrDefault(sample_rate, "1.0");
  flush_interval_ms = TrimmedOrDefault(flush_interval_ms, "60000");
  std::string out;
  out += "OpenClaw Gateway OpenTelemetry setup\n\n";
  out += "Install and enable the diagnostics plugin:\n\n";
  out += "  openclaw plugins install clawhub:@openclaw/diagnostics-otel\n";
  out += "  openclaw plugins enable diagnostics-otel\n\n";
  out += "Add this to your OpenClaw Gateway config:\n\n";
  out += "  {\n";
  out += "    plugins: {\n";
  out += "      allow: [\"diagnostics-otel\"],\n";
  out += "      entries: {\n";
  out += "        \"diagnostics-otel\": { enabled: true },\n";
  out += "      },\n";
  out += "    },\n";
  out += "    diagnostics: {\n";
  out += "      enabled: true,\n";
  out += "      otel: {\n";
  out += "        enabled: true,\n";
  out += fmt::format("        endpoint: {},\n", textquote::Quote(endpoint));
  out += fmt::format("        protocol: {},\n", textquote::Quote(protocol));
  out += fmt::format("        serviceName: {},\n", textquote::Quote(service_name));
  out += "        traces: true,\n";
  out += "        metrics: true,\n";
  out += "        logs: true,\n";
  out += fmt::format("        sampleRate: {},\n", sample_rate);
  out += fmt::format("        flushIntervalMs: {},\n", flush_interval_ms);
  out += "        captureContent: {\n";
  out += fmt::format("          enabled: {},\n", capture_content ? "true" : "false");
  out += "          inputMessages: false,\n";
  out += "          outputMessages: false,\n";
  out += "          toolInputs: false,\n";
  out += "          toolOutputs: false,\n";
  out += "          systemPrompt: false,\n";
  out += "        },\n";
  out += "      },\n";
  out += "    },\n";
  out += "  }\n\n";
  out += "Notes:\n";
  out +=
      "- Wispen listens for OTLP/HTTP on the local endpoint collector and writes normalized "
      "events to the runtime JSONL log.\n";
  out +=
      "- OpenClaw does not export raw prompt, response, tool, or system-prompt content unless "
      "captureContent is explicitly enabled.\n";
  out +=
      "- Validation only confirms that Wispen observed at least one OpenClaw OTLP-derived event; "
      "it does not prove every signal type is flowing.\n";
  out += fmt::format("- OpenClaw OTEL reference: {}\n", DocsURL());
  return out;
}

Status GetStatus(const std::string& log_path) {
  Status s;
  runtimelog::logscan::LastEvent last = LastOTLPEvent(log_path);
  if (last.Found) {
    s.LastEventObserved = true;
    if (!last.At.IsZero()) s.LastEventObservedAt = runtimelog::logscan::FormatSeconds(last.At);
    s.Message = std::string(kObservedMessage);
  }
  return s;
}

bool HasOpenClawEventSince(const std::string& log_path, const runtimelog::logscan::Time& since) {
  runtimelog::logscan::LastEvent last = LastOTLPEvent(log_path);
  return last.Found && !last.At.IsZero() && !runtimelog::logscan::Before(last.At, since);
}

}  // namespace wispen::endpoint::integrations::openclaw
