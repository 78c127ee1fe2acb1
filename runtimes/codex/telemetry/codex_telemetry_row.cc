// Codex CLI's row of the collector's telemetry table
// (internal/otelcol/row/telemetry_row.h): its tool results and prompts
// arrive as log records, which read as those actions.
#include "internal/otelcol/row/telemetry_row.h"
#include "runtimes/codex/telemetry/telemetry.h"

namespace wispen::otelcol {

constinit const TelemetryRow telemetry_rows::kCodexCli{
    .map_log = runtimes::codex::telemetry::MapCodexLog};

}  // namespace wispen::otelcol
