// Codex CLI's managed MCP servers: tables of the shared machine-wide
// config.toml, each marked as Wispen's. Only marked tables are replaced,
// every other byte is kept, and an edit is proved on the parsed trees before
// it is written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mcpmanaged/server/server.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::runtimes::codex::install::mcp {

// Its lines of the `mcp managed` help: where its servers go.
inline constexpr std::string_view kManagedHelp =
    "  Codex CLI    [mcp_servers.org-<name>] tables in /etc/codex/config.toml, marked as\n"
    "               Wispen's (the org- prefix keeps them from merging into a person's own\n"
    "               server of the same name)\n";

// The line below a table's header that marks it as Wispen's.
inline constexpr std::string_view kManagedMarker =
    "# Pushed by `wispen mcp managed`; Wispen replaces this table on every apply.";

// The shared config.toml (config) and the requirements file whose
// [mcp_servers] allowlist disables every server it does not list (policy),
// for an operating system "linux" or "darwin"; empty paths for another.
mcpmanaged::RuntimePaths ManagedPaths(std::string_view os);

// The marked table of one server under `key` ("org-NAME"), lines ending in
// `eol`.
std::string ManagedBlock(std::string_view key, const mcpmanaged::Server& s, std::string_view eol);
// The keys of the marked tables, in byte order.
std::vector<std::string> ManagedOwned(std::string_view text);
// The text without the table `name` and its sub-tables; false when it has
// none.
std::pair<std::string, bool> RemoveOwnedTable(std::string_view text, std::string_view name);
// The edit of a config.toml: its new text, the keys written and the keys a
// person's own table holds already (left alone). Refuses a file that is not
// TOML, whose mcp_servers is not a table, or an edit that would change more
// than Wispen's tables.
struct ManagedPlan {
  std::string text;
  std::vector<std::string> written;
  std::vector<std::string> conflicts;
};
errors::Result<ManagedPlan> PlanManaged(std::string_view text, const mcpmanaged::Servers& servers);

// Makes the marked tables exactly `servers`. The file is compared with what
// was read just before it is replaced, so another writer's change is never
// lost. Dry run: the same result, nothing written.
mcpmanaged::Result ApplyManaged(const mcpmanaged::Servers& servers,
                                const mcpmanaged::RuntimePaths& paths, bool dry_run);
mcpmanaged::RuntimeStatus ManagedStatus(const mcpmanaged::RuntimePaths& paths);

}  // namespace wispen::runtimes::codex::install::mcp
