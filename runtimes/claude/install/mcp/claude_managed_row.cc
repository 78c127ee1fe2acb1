// Claude Code's row of the managed MCP servers' table
// (internal/mcpmanaged/server/managed_row.h).
#include "internal/mcpmanaged/server/managed_row.h"
#include "runtimes/claude/install/mcp/managed.h"

namespace wispen::mcpmanaged {

namespace claude_managed = runtimes::claude::install::mcp;

constinit const ManagedRow managed_rows::kClaudeCode{.paths = claude_managed::ManagedPaths,
                                                     .apply = claude_managed::ApplyManaged,
                                                     .status = claude_managed::ManagedStatus,
                                                     .help = claude_managed::kManagedHelp};

}  // namespace wispen::mcpmanaged
