// Which runtime log a reader reads: the requested mode's log, or the system
// log when a system collector on the same OTLP ports is running while the
// user's is not (events user-mode runtimes send then land there). Never
// writes anything. Depends on the endpoint configuration, the runtime-log
// writer's paths and the service layer.
#pragma once

#include <functional>
#include <string>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/service/service.h"

namespace wispen::endpoint::lifecycle {

struct RuntimeLogSource {
  bool RequestedUserMode = false;
  bool EffectiveUserMode = false;
  std::string RequestedLogPath;
  std::string EffectiveLogPath;
  std::string Reason;
  std::string Warning;
};
// One compact JSON object: requested_user_mode, effective_user_mode,
// requested_log_path, effective_log_path, then reason and warning when set.
std::string EncodeRuntimeLogSource(const RuntimeLogSource& source);

// The stored configuration of the mode, or its defaults when it cannot be
// loaded (with `log_path`, else the mode's default runtime log). A non-empty
// `log_path` replaces the configured one. Never fails.
runtimelog::config::Config loadOrDefault(bool user_mode, const std::string& log_path);

// The default-kind collector service's status for a mode; replaceable.
service::Status defaultCollectorServiceStatus(bool user_mode);
inline std::function<service::Status(bool)> collectorServiceStatus =
    defaultCollectorServiceStatus;

// The log to read for a requested mode and an explicit path (empty: none).
// An explicit path and a system request are never redirected; the service
// statuses are asked only when the files already point at a split.
RuntimeLogSource ResolveRuntimeLog(bool user_mode, const std::string& log_path);

// The last step: redirect to the system log when only the system collector
// runs.
RuntimeLogSource selectRuntimeLog(const service::Status& user_status, RuntimeLogSource answer,
                                  const service::Status& system_status,
                                  const runtimelog::config::Config& system_config);

}  // namespace wispen::endpoint::lifecycle
