// The hook commands' table: each runtime's hook target row, in list order.
#include "internal/endpoint/hooks/target_row.h"
#include "runtimes/tables/table.h"

namespace wispen::endpoint::hooks {

constinit const runtimes::tables::Table<TargetOps> kTargetTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(TargetOps, HasTargetRow, target_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace wispen::endpoint::hooks
