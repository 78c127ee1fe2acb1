// The collector's table of telemetry rows: each runtime's reading of its
// action log records, in list order.
#include "internal/otelcol/row/telemetry_row.h"
#include "runtimes/tables/table.h"

namespace wispen::otelcol {

namespace {

constinit const runtimes::tables::Table<TelemetryRow> kTelemetryTable = {
#define WISPEN_RUNTIME(E, folder) \
  WISPEN_TABLE_ENTRY(TelemetryRow, HasTelemetryRow, telemetry_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const TelemetryRow* TelemetryRowOf(runtimes::catalog::Runtime r) {
  return kTelemetryTable[static_cast<size_t>(runtimes::catalog::Describe(r).flavour_of)];
}

}  // namespace wispen::otelcol
