// The session sweep's table: each runtime's sweep row, in list order.
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/tables/table.h"

namespace wispen::sessionsweep {

namespace {

constinit const runtimes::tables::Table<SweepRow> kSweepTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(SweepRow, HasSweepRow, sweep_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const SweepRow* SweepRowOf(runtimes::catalog::Runtime r) {
  return kSweepTable[static_cast<size_t>(r)];
}

}  // namespace wispen::sessionsweep
