// The cloud MCP entry's table: each runtime's connect target row, in list
// order.
#include "internal/mcpconnect/target/mcp_row.h"
#include "runtimes/tables/table.h"

namespace wispen::mcpconnect {

namespace {

constinit const runtimes::tables::Table<McpRow> kMcpTable = {
#define WISPEN_RUNTIME(E, folder) WISPEN_TABLE_ENTRY(McpRow, HasMcpRow, mcp_rows, E)
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

}  // namespace

const McpRow* McpRowOf(runtimes::catalog::Runtime r) { return kMcpTable[static_cast<size_t>(r)]; }

}  // namespace wispen::mcpconnect
