// Managed MCP servers: an administrator's JSON list of remote MCP servers
// pushed into the machine-wide configuration of Claude Code (a drop-in file
// wholly owned by Wispen) and Codex CLI (marked tables in the shared
// /etc/codex/config.toml, every other byte kept). System files are read and
// written without following links. Depends on the TOML line helpers and the
// JSON-with-comments quoting, lib/json, lib/toml and lib/sys; never on the
// command tree.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::mcpmanaged {

// One pushed server: its https URL and literal header values.
struct Server {
  std::string url;
  std::map<std::string, std::string> headers;
};
using Servers = std::map<std::string, Server>;

// The outcome of one runtime in apply or remove.
struct Result {
  std::string runtime;  // the runtime's first command name
  std::string path;
  std::string action;  // write, unchanged, remove, absent, failed
  // Names written; nullopt only in a failed result.
  std::optional<std::vector<std::string>> servers = std::vector<std::string>{};
  std::vector<std::string> conflicts;
  std::string detail;
  std::optional<Error> Err;
};

// One server found in a runtime's file.
struct Pushed {
  std::string name;
  std::string url;
};

struct RuntimeStatus {
  std::string runtime;
  std::string path;
  std::vector<Pushed> servers;
  std::vector<std::string> warnings;
  std::string error;
};

// The four system paths; the last two may be empty.
struct Paths {
  std::string ClaudeDropInPath;
  std::string CodexConfigPath;
  std::string ClaudeProfilePath;
  std::string CodexAllowlistPath;
};

// The server list: one JSON value with a "servers" object, unknown members
// refused at every level, every server checked.
errors::Result<Servers> ParseDeclaration(std::string_view bytes);
// Names in ascending byte order.
std::vector<std::string> Names(const Servers& servers);
errors::Status checkServer(const std::string& name, const Server& server);

// The paths for an operating system ("linux", "darwin"); "pushing managed MCP
// servers is supported on macOS and Linux, not %s" elsewhere.
errors::Result<Paths> DefaultPaths(std::string_view os);

// Apply makes the pushed servers exactly `servers` for the runtimes named
// (empty: both that take managed servers), Claude Code first. Dry run: the same results,
// nothing written.
std::vector<Result> Apply(const Servers& servers, const Paths& paths,
                          const std::vector<std::string>& runtimes, bool dry_run);
std::vector<RuntimeStatus> Status(const Paths& paths, const std::vector<std::string>& runtimes);

// JSON of the records, keys in their order.
std::string EncodeResult(const Result& r, bool with_error);
std::string EncodeRuntimeStatus(const RuntimeStatus& s);

}  // namespace wispen::mcpmanaged
