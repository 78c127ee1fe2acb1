// Claude Code's managed MCP servers: a drop-in of its machine-wide
// managed-settings.d folder, wholly Wispen's, written, kept or deleted.
#pragma once

#include <string>
#include <string_view>

#include "internal/mcpmanaged/server/server.h"

namespace wispen::runtimes::claude::install::mcp {

// Its lines of the `mcp managed` help: where its servers go.
inline constexpr std::string_view kManagedHelp =
    "  Claude Code  managedMcpServers in a Wispen-owned managed-settings.d drop-in\n"
    "               (Claude Code 2.1.259 or later)\n";

// The drop-in (config) and, on macOS, the configuration profile whose
// managed preferences make Claude Code ignore managed-settings files
// (policy), for an operating system "linux" or "darwin"; empty paths for
// another.
mcpmanaged::RuntimePaths ManagedPaths(std::string_view os);

// The drop-in's text: {"managedMcpServers": ...}, two-space indent.
std::string RenderManaged(const mcpmanaged::Servers& servers);

// Makes the drop-in hold exactly `servers` (none: no drop-in). Dry run: the
// same result, nothing written.
mcpmanaged::Result ApplyManaged(const mcpmanaged::Servers& servers,
                                const mcpmanaged::RuntimePaths& paths, bool dry_run);
mcpmanaged::RuntimeStatus ManagedStatus(const mcpmanaged::RuntimePaths& paths);

}  // namespace wispen::runtimes::claude::install::mcp
