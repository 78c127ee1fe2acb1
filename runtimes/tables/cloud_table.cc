// The cloud sandbox setup's table: each runtime's cloud row, in list order.
#include "internal/cloudsetup/row/cloud_row.h"
#include "runtimes/tables/table.h"

namespace wispen::cloudsetup {

namespace {

constinit const runtimes::tables::Table<CloudRow> kCloudTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(CloudRow, HasCloudRow, cloud_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const CloudRow* CloudRowOf(runtimes::catalog::Runtime r) {
  return kCloudTable[static_cast<size_t>(r)];
}

}  // namespace wispen::cloudsetup
