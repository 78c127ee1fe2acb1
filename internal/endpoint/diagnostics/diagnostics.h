// The endpoint's health checks: one record per concern (configuration, the
// collector's configuration and health port, the runtime log and who may
// write it, the rule store and its excerpt plan, and on a system install how
// hooks reach a restricted log), each with a status, a severity, a fixed
// evidence code and the command that repairs it. Checks only look; they
// never change anything. Depends on the configuration, the collector, the
// log switch, the ingest client and the rule store; never on the install
// flow or the commands. Light header: standard types only.
#pragma once

#include <string>
#include <vector>

namespace wispen::runtimelog::config {
struct Config;
}

namespace wispen::endpoint::diagnostics {

// One health check: status "ok", "warn", "fail" or "unknown" (the state could
// not be determined); severity "info", "low", "medium" or "high"; a fixed
// snake_case code in Evidence and the repairing command in Action.
struct Check {
  std::string Name;
  std::string Target;
  std::string Status;
  std::string Severity;
  std::string Message;
  std::string Evidence;
  std::string Action;
};

// The checks of a configuration of the effective mode, in their fixed order:
// config, collector_config, runtime_log, runtime_log_permissions,
// collector_health, rules_store, excerpt_plan and, in system mode only,
// runtime_log_access. Never fails: every problem becomes a check.
std::vector<Check> Run(const runtimelog::config::Config& cfg);

// The checks as one compact JSON array.
std::string EncodeChecks(const std::vector<Check>& checks);

}  // namespace wispen::endpoint::diagnostics
