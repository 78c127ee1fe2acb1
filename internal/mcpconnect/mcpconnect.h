// The cloud MCP connect engine: plans, writes, removes and reports the one
// remote MCP server entry "wispen-managed" in each agent runtime's MCP
// configuration, recording every write in ~/.wispen/mcp/connections.json so
// a disconnect undoes exactly that write. Edits keep every byte outside the
// entry, are verified against the file's parsed tree before they are written,
// back the file up first and replace it atomically. Depends on the runtimes'
// location helpers, the JSON-with-comments and TOML editors, lib/http and
// lib/sys; never on the command tree.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/mcpconnect/records.h"
#include "internal/mcpconnect/targets.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::mcpconnect {

// One item per target, in order: what is there and what a connect would do.
// Writes nothing; only a manifest that cannot be loaded fails.
Result<std::vector<Item>> Plan(const std::vector<const Target*>& targets, const Options& options);

// Applies the writing items; each failure stays on its item (`Err`). Only a
// manifest that cannot be loaded fails the call.
Result<std::vector<Item>> Apply(const context::Context& ctx, std::vector<Item> items,
                                const Options& options);

// Removes what the manifest records for the automatic targets: one item per
// record, or an "absent" item for a target without records. Only a manifest
// that cannot be loaded fails the call.
Result<std::vector<Item>> Disconnect(const context::Context& ctx,
                                     const std::vector<const Target*>& targets,
                                     const Options& options);

// One status per target, in order.
Result<std::vector<Status>> Inspect(const std::vector<const Target*>& targets,
                                    const Options& options);

// The URL of the most recent write in the manifest; empty when there is none
// or the manifest cannot be read.
std::string RecordedURL(const std::string& home);

// The URL to check: the explicit one (trailing "/" removed), else the cloud
// base URL followed by "/mcp" (derived). "no Wispen Cloud MCP URL: ...".
Result<std::pair<std::string, bool>> ResolveURL(std::string_view explicit_url,
                                                std::string_view cloud_base);

// Proves the URL is the MCP resource its server advertises (RFC 9728
// metadata at the origin's /.well-known/oauth-protected-resource, no
// redirects followed, at most 64 KiB read, `timeout` overall). A derived URL
// is followed once to an advertised resource on the same origin.
Result<std::string> CheckURL(const context::Context& ctx, const std::string& url, bool derived,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace wispen::mcpconnect
