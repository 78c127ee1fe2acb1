// What the cloud MCP entry asks one runtime, as a row of plain data and
// function pointers: its connect target. Every runtime whose descriptor gives
// an mcp_target_order defines its row, `mcp_rows::<enumerator>`, in its
// folder's install/mcp/; runtimes/tables/mcp_table.cc assembles the table
// from runtimes/runtimes.def, so such a runtime without its row does not
// link.
#pragma once

#include "internal/mcpconnect/target/target.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpconnect {

struct McpRow {
  // Where and how the cloud MCP entry reaches the runtime.
  Target (*target)() = nullptr;
};

// Whether the descriptor's runtime has an MCP row: the entry reaches it.
constexpr bool HasMcpRow(const runtimes::catalog::Descriptor& d) { return d.mcp_target_order > 0; }

// One row per runtime of the list, defined in the runtime's install/mcp/
// folder where HasMcpRow holds (the others are declared and never defined).
namespace mcp_rows {
#define WISPEN_RUNTIME(E, folder) extern const McpRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace mcp_rows

// The row of `r`; null for a runtime the entry does not reach.
const McpRow* McpRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::mcpconnect
