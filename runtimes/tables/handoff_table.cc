// The hand-over's table: each runtime's hand-over row, in list order.
#include "internal/handoff/handoff_row.h"
#include "runtimes/tables/table.h"

namespace wispen::handoff {

namespace {

constinit const runtimes::tables::Table<HandoffRow> kHandoffTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(HandoffRow, HasHandoffRow, handoff_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const HandoffRow* HandoffRowOf(runtimes::catalog::Runtime r) {
  return kHandoffTable[static_cast<size_t>(r)];
}

}  // namespace wispen::handoff
