// Codex CLI's row of the managed MCP servers' table
// (internal/mcpmanaged/server/managed_row.h).
#include "internal/mcpmanaged/server/managed_row.h"
#include "runtimes/codex/install/mcp/managed.h"

namespace wispen::mcpmanaged {

namespace codex_managed = runtimes::codex::install::mcp;

constinit const ManagedRow managed_rows::kCodexCli{.paths = codex_managed::ManagedPaths,
                                                   .apply = codex_managed::ApplyManaged,
                                                   .status = codex_managed::ManagedStatus,
                                                   .help = codex_managed::kManagedHelp};

}  // namespace wispen::mcpmanaged
