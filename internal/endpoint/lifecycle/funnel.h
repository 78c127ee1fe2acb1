// The install funnel's analytics: how an install was started, and the
// properties of its "cli_install_started" and "cli_install_completed"
// events. Sending them and the facts they are made from (profile, terminal,
// clock) belong to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/harness/harness.h"
#include "lib/json/value.h"

namespace wispen::endpoint::lifecycle {

inline constexpr std::string_view kInstallStartedEvent = "cli_install_started";
inline constexpr std::string_view kInstallCompletedEvent = "cli_install_completed";

// How the install was started, asked in this order and each only when the
// ones before said no: "package" when `install_source` (WISPEN_INSTALL_SOURCE)
// is "package" (any case, spaces around it ignored), "ci", "wizard" when the
// onboarding wizard runs, "agent" when an agent started it without a
// terminal, else "noninteractive".
struct InstallSetupQuestions {
  std::function<bool()> ci;
  std::function<bool()> wizard_runs;
  std::function<bool()> agent_without_terminal;
};
std::string InstallSetupPath(std::string_view install_source, const InstallSetupQuestions& q);

// The names of the detected runtimes, sorted.
std::vector<std::string> DetectedHarnessNames(const std::vector<harness::Harness>& found);
// The runtimes configured through OTLP settings or hooks: sorted, each once.
std::vector<std::string> ConfiguredTargetNames(const std::vector<std::string>& otlp,
                                               const std::vector<std::string>& hooks);

// {"setup_path", "detected_harnesses", "is_first_for_device"}.
json::Value InstallStartedProperties(const std::string& setup_path,
                                     const std::vector<harness::Harness>& found, bool first);

// What an install did, for its completion event.
struct InstallCompletion {
  bool connected = false;             // the endpoint forwards to the cloud afterwards
  bool connected_by_install = false;  // this install made that connection
  std::vector<std::string> otlp;
  std::vector<std::string> hooks;
  int64_t backfill_sessions = 0;
  std::chrono::milliseconds duration{0};
  bool first = false;
};
// {"destination": "cloud"|"local", "cloud_connect": "none"|"new"|"existing",
// "harnesses_configured", "backfill_session_count", "duration_ms",
// "is_first_for_device"}.
json::Value InstallCompletedProperties(const InstallCompletion& c);

}  // namespace wispen::endpoint::lifecycle
