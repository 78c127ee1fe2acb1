// What pushing an administrator's managed MCP servers asks one runtime, as a
// row of plain data and function pointers: where its machine-wide files are,
// its writer and its status reader. Every runtime whose descriptor takes
// managed servers (managed_mcp) defines its row, `managed_rows::<enumerator>`,
// in its folder's install/mcp/; runtimes/tables/managed_table.cc assembles
// the table from runtimes/runtimes.def, so such a runtime without its row
// does not link.
#pragma once

#include <string_view>

#include "internal/mcpmanaged/server/server.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpmanaged {

struct ManagedRow {
  // Its machine-wide files for an operating system ("linux", "darwin").
  RuntimePaths (*paths)(std::string_view os) = nullptr;
  // Makes its pushed servers exactly `servers`; a dry run writes nothing.
  Result (*apply)(const Servers& servers, const RuntimePaths& paths, bool dry_run) = nullptr;
  RuntimeStatus (*status)(const RuntimePaths& paths) = nullptr;
  // Its lines of the `mcp managed` help, each ending in a line break.
  std::string_view help;
};

// Whether the descriptor's runtime has a managed row: it takes managed
// servers.
constexpr bool HasManagedRow(const runtimes::catalog::Descriptor& d) { return d.managed_mcp; }

// One row per runtime of the list, defined in the runtime's install/mcp/
// folder where HasManagedRow holds (the others are declared and never
// defined).
namespace managed_rows {
#define WISPEN_RUNTIME(E, folder) extern const ManagedRow E;
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
}  // namespace managed_rows

// The row of `r`; null for a runtime that takes no managed servers.
const ManagedRow* ManagedRowOf(runtimes::catalog::Runtime r);

}  // namespace wispen::mcpmanaged
