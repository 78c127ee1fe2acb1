// Codex CLI's row of the CI harness (internal/ci/ci_row.h): a private
// configuration home under the job's folder that exports to the job's
// collector.
#include "internal/ci/ci_row.h"
#include "runtimes/codex/install/otel/ci.h"

namespace wispen::ci {

namespace {

Status ConfigureCodexForCI(const CIJob& job, const CISettings& out) {
  auto home = runtimes::codex::install::otel::WriteCIHome(std::string(job.base_dir), job.endpoint);
  if (!home) return home.error();
  SetConfigDir(runtimes::catalog::Runtime::kCodexCli, *home, out);
  return {};
}

}  // namespace

constinit const CIRow ci_rows::kCodexCli{.configure = ConfigureCodexForCI};

}  // namespace wispen::ci
