// The endpoint install's and jobs' table: each runtime's lifecycle row, in
// list order.
#include "internal/endpoint/lifecycle/lifecycle_row.h"
#include "runtimes/tables/table.h"

namespace wispen::endpoint::lifecycle {

namespace {

constinit const runtimes::tables::Table<LifecycleRow> kLifecycleTable = {
#define WISPEN_RUNTIME(E, folder) \
  WISPEN_TABLE_ENTRY(LifecycleRow, HasLifecycleRow, lifecycle_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const LifecycleRow* LifecycleRowOf(runtimes::catalog::Runtime r) {
  return kLifecycleTable[static_cast<size_t>(r)];
}

}  // namespace wispen::endpoint::lifecycle
