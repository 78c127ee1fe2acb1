#include "runtimes/openclaw/install/otel/otel.h"

#include <fmt/core.h>

#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::openclaw::install::otel {

namespace {

std::string_view OpenClawOrDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

std::string_view OpenClawTrimmedOrDefault(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = sys::TrimSpace(value);
  return trimmed.empty() ? fallback : trimmed;
}

}  // namespace

std::string_view DocsURL() { return WISPEN_OPENCLAW_OTEL_DOCS_URL; }

std::string PrintConfig(std::string_view endpoint, std::string_view protocol,
                        std::string_view service_name, std::string_view sample_rate,
                        std::string_view flush_interval_ms, bool capture_content) {
  endpoint = OpenClawOrDefault(endpoint, "http://127.0.0.1:4318");
  protocol = OpenClawOrDefault(protocol, "http/protobuf");
  service_name = OpenClawOrDefault(
      service_name, catalog::Describe(catalog::Runtime::kOpenClaw).otlp_service_name);
  sample_rate = OpenClawTrimmedOrDefault(sample_rate, "1.0");
  flush_interval_ms = OpenClawTrimmedOrDefault(flush_interval_ms, "60000");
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

}  // namespace wispen::runtimes::openclaw::install::otel
