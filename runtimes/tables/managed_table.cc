// The managed MCP servers' table: each runtime's writer row, in list order.
#include "internal/mcpmanaged/server/managed_row.h"
#include "runtimes/tables/table.h"

namespace wispen::mcpmanaged {

namespace {

constinit const runtimes::tables::Table<ManagedRow> kManagedTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(ManagedRow, HasManagedRow, managed_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const ManagedRow* ManagedRowOf(runtimes::catalog::Runtime r) {
  return kManagedTable[static_cast<size_t>(r)];
}

}  // namespace wispen::mcpmanaged
