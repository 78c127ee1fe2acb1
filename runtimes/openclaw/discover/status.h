// The integration status of the OpenClaw Gateway, which exports OpenTelemetry
// through its diagnostics plug-in: whether events that came in over OTLP
// reached the runtime log. Writes nothing and never fails. Depends on the
// runtime-log scans and lib/json only.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtimelog/logscan/logscan.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::openclaw::discover {

inline constexpr std::string_view kHarnessName =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kOpenClaw)].harness;
inline constexpr std::string_view kCollectionMethod = "otlp";
inline constexpr std::string_view kConfigureMessage =
    "Configure OpenClaw Gateway diagnostics-otel to export OTLP/HTTP to Wispen's local collector";
inline constexpr std::string_view kObservedMessage =
    "OpenClaw OTLP-derived events have been observed in the endpoint runtime log";

struct Status {
  bool LastEventObserved = false;
  std::string LastEventObservedAt;  // UTC, RFC 3339, whole seconds; empty when unknown
  std::string Message = std::string(kConfigureMessage);
};
// One compact JSON object: name, display_name, configuration,
// last_event_observed, last_event_observed_at (left out when empty), message.
std::string EncodeStatus(const Status& s);

// The latest OpenClaw Gateway event of the live log that came in over OTLP;
// events of other collection methods do not count.
Status GetStatus(const std::string& log_path);

// That latest OTLP event has a known time at or after `since`.
bool HasOpenClawEventSince(const std::string& log_path, const runtimelog::logscan::Time& since);

}  // namespace wispen::runtimes::openclaw::discover
