// The endpoint install's table of OpenTelemetry configurators, in list order.
#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "runtimes/tables/table.h"

namespace wispen::endpoint::harness {

constinit const runtimes::tables::Table<OtlpConfigRow> kOtlpConfigTable = {
#define WISPEN_RUNTIME(E, folder) \
  WISPEN_TABLE_ENTRY(OtlpConfigRow, HasOtlpConfigRow, otlp_config_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace wispen::endpoint::harness
