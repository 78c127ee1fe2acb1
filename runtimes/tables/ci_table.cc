// The CI harness's table: each CI runtime's row, in list order.
#include "internal/ci/ci_row.h"
#include "runtimes/tables/table.h"

namespace wispen::ci {

namespace {

constinit const runtimes::tables::Table<CIRow> kCITable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(CIRow, HasCIRow, ci_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const CIRow* CIRowOf(runtimes::catalog::Runtime r) { return kCITable[static_cast<size_t>(r)]; }

}  // namespace wispen::ci
