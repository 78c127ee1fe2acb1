// Claude Code's row of the CI harness (internal/ci/ci_row.h): its OTLP
// variables for the job's collector, and the job's wish for raw API bodies.
#include "internal/ci/ci_row.h"
#include "runtimes/claude/install/otelenv/claudeotel.h"

namespace wispen::ci {

namespace {

Status ConfigureClaudeForCI(const CIJob& job, const CISettings& out) {
  for (auto& [k, v] : claudeotel::CIEnv(job.endpoint, job.inherited)) out.env[k] = v;
  return {};
}

}  // namespace

constinit const CIRow ci_rows::kClaudeCode{
    .configure = ConfigureClaudeForCI,
    .captures_model_context = claudeotel::InlineRawBodiesFromEnv,
};

}  // namespace wispen::ci
