// Managed MCP servers: an administrator's JSON list of remote MCP servers
// pushed into the machine-wide configuration of every runtime whose
// descriptor takes them, each through its own writer, its row of the managed
// table (server/managed_row.h, rows in runtimes/*/install/mcp/). System files
// are read and written without following links. Depends on the row header,
// the JSON-with-comments quoting, lib/json and lib/http; never on the command
// tree.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcpmanaged/server/server.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpmanaged {

// The runtimes that take managed servers, in list order: those whose
// descriptor says so.
std::vector<runtimes::catalog::Runtime> ManagedRuntimes();

// What a runtime's writer tells of where its servers go: lines of the
// `mcp managed` help, each ending in a line break; empty for a runtime that
// takes none.
std::string_view ManagedHelp(runtimes::catalog::Runtime r);

// The machine-wide files of each runtime that takes managed servers.
using Paths = std::map<runtimes::catalog::Runtime, RuntimePaths>;

// The server list: one JSON value with a "servers" object, unknown members
// refused at every level, every server checked.
errors::Result<Servers> ParseDeclaration(std::string_view bytes);
errors::Status checkServer(const std::string& name, const Server& server);

// Each runtime's paths for an operating system ("linux", "darwin"); "pushing
// managed MCP servers is supported on macOS and Linux, not %s" elsewhere.
errors::Result<Paths> DefaultPaths(std::string_view os);

// Apply makes the pushed servers exactly `servers` for the runtimes named by
// their first command names (empty: every one that takes managed servers),
// in list order. Dry run: the same results, nothing written.
std::vector<Result> Apply(const Servers& servers, const Paths& paths,
                          const std::vector<std::string>& runtimes, bool dry_run);
std::vector<RuntimeStatus> Status(const Paths& paths, const std::vector<std::string>& runtimes);

// JSON of the records, keys in their order.
std::string EncodeResult(const Result& r, bool with_error);
std::string EncodeRuntimeStatus(const RuntimeStatus& s);

}  // namespace wispen::mcpmanaged
