// Discovery's and the inventory's table: each runtime's discovery row, in
// list order.
#include "internal/endpoint/harness/detect/discover_row.h"
#include "runtimes/tables/table.h"

namespace wispen::endpoint::harness {

namespace {

constinit const runtimes::tables::Table<DiscoverRow> kDiscoverTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(DiscoverRow, HasDiscoverRow, discover_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const DiscoverRow* DiscoverRowOf(runtimes::catalog::Runtime r) {
  return kDiscoverTable[static_cast<size_t>(r)];
}

}  // namespace wispen::endpoint::harness
