// The OpenTelemetry setup text of the OpenClaw Gateway, which an
// administrator enters in the gateway's configuration; Wispen writes none of
// it. Depends on the catalogue and lib/textquote only.
#pragma once

#include <string>
#include <string_view>

namespace wispen::runtimes::openclaw::install::otel {

// OpenClaw's gateway OpenTelemetry documentation page (a build setting).
std::string_view DocsURL();

// The setup text, ending with a line break. Empty values print their
// defaults: endpoint "http://127.0.0.1:4318", protocol "http/protobuf",
// the service name of OpenClaw's descriptor (`otlp_service_name`); the
// sample rate ("1.0") and the flush interval ("60000") are trimmed first
// and printed trimmed.
std::string PrintConfig(std::string_view endpoint, std::string_view protocol,
                        std::string_view service_name, std::string_view sample_rate,
                        std::string_view flush_interval_ms, bool capture_content);

}  // namespace wispen::runtimes::openclaw::install::otel
