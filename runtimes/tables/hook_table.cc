// The hook dispatch's table: each runtime's hook row, in list order.
#include "internal/hookhandler/dispatch/hook_row.h"
#include "runtimes/tables/table.h"

namespace wispen::hookhandler::dispatch {

constinit const runtimes::tables::Table<HookRow> kHookTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(HookRow, HasHookRow, hook_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace wispen::hookhandler::dispatch
