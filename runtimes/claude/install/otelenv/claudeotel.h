// The environment that makes Claude Code export its telemetry to a local
// OpenTelemetry collector, shared by the settings configurator and by
// callers that launch Claude Code themselves. Depends on nothing but the
// standard library and lib/sys.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wispen::claudeotel {

// The content length written beside raw request bodies.
inline constexpr std::string_view kContentMaxLength = "262144";

// The eight fixed pairs (telemetry on, OTLP logs and metrics over gRPC to
// `endpoint`, delta temporality, tool details and prompts logged), plus, for
// each override that `existing` sets to a non-blank value, that variable
// neutralised: OTEL_EXPORTER_OTLP_HEADERS, the per-signal headers and
// endpoints and BETA_TRACING_ENDPOINT as empty texts, the per-signal
// protocols as "grpc".
std::map<std::string, std::string> OTLPEnv(std::string_view endpoint,
                                           const std::map<std::string, std::string>& existing);

// The environment a CI job runs Claude Code with: OTLPEnv, and export
// intervals short enough for a job's life (metrics every 5 s, logs and spans
// every second) unless `existing` sets its own to a non-blank value.
std::map<std::string, std::string> CIEnv(std::string_view endpoint,
                                         const std::map<std::string, std::string>& existing);

// OTEL_LOG_RAW_API_BODIES is on: "1" or "true" once trimmed and lower-cased.
bool InlineRawBodies(std::string_view text);
// The same for the variable in this process's environment (unset: off).
bool InlineRawBodiesFromEnv();

}  // namespace wispen::claudeotel
