// The OpenClaw Gateway, which exports OpenTelemetry through its diagnostics
// plug-in: the setup text for the gateway's configuration and whether events
// that came in over OTLP reached the runtime log. Writes nothing and never
// fails. Depends on the runtime-log scans, lib/json and lib/textquote only.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtimelog/logscan/logscan.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::endpoint::integrations::openclaw {

inline constexpr std::string_view kHarnessName =
    runtimes::catalog::kDescriptors[static_cast<size_t>(runtimes::catalog::Runtime::kOpenClaw)]
        .harness;
inline constexpr std::string_view kCollectionMethod = "otlp";
inline constexpr std::string_view kConfigureMessage =
    "Configure OpenClaw Gateway diagnostics-otel to export OTLP/HTTP to Wispen's local collector";
inline constexpr std::string_view kObservedMessage =
    "OpenClaw OTLP-derived events have been observed in the endpoint runtime log";

// OpenClaw's gateway OpenTelemetry documentation page (a build setting).
std::string_view DocsURL();

struct Status {
  bool LastEventObserved = false;
  std::string LastEventObservedAt;  // UTC, RFC 3339, whole seconds; empty when unknown
  std::string Message = std::string(kConfigureMessage);
};
// One compact JSON object: name, display_name, configuration,
// last_event_observed, last_event_observed_at (left out when empty), message.
std::string EncodeStatus(const Status& s);

// The setup text, ending with a line break. Empty values print their
// defaults: endpoint "http://127.0.0.1:4318", protocol "http/protobuf",
// the service name of OpenClaw's descriptor (`otlp_service_name`); the sample rate ("1.0") and the flush
// interval ("60000") are trimmed first and printed trimmed.
std::string PrintConfig(std::string_view endpoint, std::string_view protocol,
                        std::string_view service_name, std::string_view sample_rate,
                        std::string_view flush_interval_ms, bool capture_content);

// The latest OpenClaw Gateway event of the live log that came in over OTLP;
// events of other collection methods do not count.
Status GetStatus(const std::string& log_path);

// That latest OTLP event has a known time at or after `since`.
bool HasOpenClawEventSince(const std::string& log_path, const runtimelog::logscan::Time& since);

}  // namespace wispen::endpoint::integrations::openclaw
