// Claude Cowork, which sends its activity as OpenTelemetry straight to a
// collector that an organisation administrator names in the Claude admin
// settings: where Claude Desktop lives, and whether Cowork events reached the
// runtime log. Writes nothing and never fails. Depends on the runtime-log
// scans, lib/json and lib/sys only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/logscan/logscan.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::cowork::discover {

inline constexpr std::string_view kHarnessName =
    catalog::kDescriptors[static_cast<size_t>(catalog::Runtime::kClaudeCowork)].harness;
// The oldest Claude Desktop that exports Cowork telemetry.
inline constexpr std::string_view kMinimumDesktopVersion = "1.1.4173";
inline constexpr std::string_view kConfigureMessage =
    "Configure Claude Cowork in Claude Desktop organization settings";
inline constexpr std::string_view kObservedMessage =
    "Claude Cowork events have been observed in the endpoint runtime log";

struct Status {
  bool Detected = false;
  std::string DesktopPath;
  bool LastEventObserved = false;
  std::string LastEventObservedAt;  // UTC, RFC 3339, whole seconds; empty when unknown
  std::string Message = std::string(kConfigureMessage);
};
// The record as one compact JSON object: name, display_name, detected,
// desktop_path (left out when empty), minimum_version, configuration,
// last_event_observed, last_event_observed_at (left out when empty), message.
std::string EncodeStatus(const Status& s);

// The folders where Claude Desktop may live on the system named "darwin",
// "windows" or another (none).
std::vector<std::string> DesktopPathsForOS(std::string_view os);

// Whether Claude Desktop is here (the first candidate folder of the running
// system that exists) and the latest Cowork event of the live log.
Status GetStatus(const std::string& log_path);

// The latest Cowork event of the live log, any collection method.
runtimelog::logscan::LastEvent LastCoworkEvent(const std::string& log_path);

}  // namespace wispen::runtimes::cowork::discover
