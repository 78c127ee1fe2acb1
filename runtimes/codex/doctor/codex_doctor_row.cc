// Codex CLI's row of the endpoint doctor (internal/endpoint/diagnostics/
// doctor/doctor_row.h): whether its turns' token usage in the live log can be
// attributed to them.
#include <utility>

#include "internal/endpoint/diagnostics/doctor/doctor_row.h"
#include "internal/runtimelog/logscan/logscan.h"
#include "runtimes/codex/discover/doctor.h"

namespace wispen::endpoint::doctor {

namespace {

std::optional<DoctorFinding> CodexTokenAttribution(const std::string& log_path,
                                                   std::string_view repair) {
  runtimes::codex::discover::DoctorRow row = runtimes::codex::discover::TokenAttributionCheck(
      runtimelog::logscan::ScanTurnUsageSignals(log_path, runtimes::catalog::Runtime::kCodexCli),
      repair);
  return DoctorFinding{std::move(row.name),    std::move(row.status),
                       std::move(row.severity), std::move(row.message),
                       std::move(row.evidence), std::move(row.action)};
}

}  // namespace

constinit const DoctorRow doctor_rows::kCodexCli{.usage_check = CodexTokenAttribution};

}  // namespace wispen::endpoint::doctor
