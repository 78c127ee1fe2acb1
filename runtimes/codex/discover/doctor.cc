#include "runtimes/codex/discover/doctor.h"

namespace wispen::runtimes::codex::discover {

DoctorRow TokenAttributionCheck(const runtimelog::logscan::TurnUsageSignals& signals,
                                std::string_view repair) {
  const std::string restart = std::string(repair) + " and restart Codex";
  auto row = [](std::string status, std::string severity, std::string message, std::string evidence,
                std::string action = "") {
    return DoctorRow{"codex_token_attribution", std::move(status),   std::move(severity),
                     std::move(message),        std::move(evidence), std::move(action)};
  };
  // Turn spans are dropped by the collector unless asked for; the same usage
  // also arrives as session-attributed log records.
  if (signals.TurnSpans > 0 || signals.SessionUsageEvents > 0) {
    return row("ok", "info", "session-attributed Codex turn usage is present",
               "codex_turn_usage_observed");
  }
  if (signals.SessionStartContexts > 0) {
    return row("warn", "medium",
               "Codex session context is present but no attributable turn usage span has arrived",
               "codex_session_without_turn_usage", restart);
  }
  if (signals.LegacyTokenUsageMetrics == 0) {
    return row("ok", "info", "no Codex token usage has been observed yet",
               "codex_usage_not_observed");
  }
  return row("warn", "low",
             "only legacy aggregate Codex token metrics are present; session and user attribution "
             "are unavailable",
             "codex_legacy_usage_metrics", restart);
}

}  // namespace wispen::runtimes::codex::discover
