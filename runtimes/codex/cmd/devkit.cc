#include "runtimes/codex/cmd/devkit.h"

#include <ostream>

#include "internal/runtimelog/logscan/logscan.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

std::string DevkitCodexUsageOp() {
  return std::string(
             runtimes::catalog::Describe(runtimes::catalog::Runtime::kCodexCli).sync_command) +
         "-usage";
}

Status RunDevkitCodexUsage(const std::string& log, std::ostream& out) {
  const runtimelog::logscan::TurnUsageSignals got =
      runtimelog::logscan::ScanTurnUsageSignals(log, runtimes::catalog::Runtime::kCodexCli);
  out << got.SessionStartContexts << " " << got.TurnSpans << " " << got.LegacyTokenUsageMetrics
      << "\n";
  return {};
}

}  // namespace wispen::cmd
