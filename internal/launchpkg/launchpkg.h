// Launch packages of MCP servers: the package a launcher command (npx, uvx
// and their kin) would fetch and run, and whether its registry is private.
// Reads package-manager configuration files and the environment; never
// contacts a registry. Depends on lib/json, lib/errors and lib/sys only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"

namespace wispen::launchpkg {

// One named package: "npm:" or "pypi:" and the lower-cased name (an npm
// scope kept), the version text the command asks for, and whether it comes
// from a registry other than the public one (or that cannot be told).
struct Package {
  std::string Ref;
  std::string Version;  // not serialised
  bool Private = false;
};

// The answer to one query: the package and whether one was named.
struct Answer {
  Package package;
  bool OK = false;
};

// One question: a server's launch definition (command, args, env, ...) and
// the project directories whose configuration names it.
struct Query {
  json::Value Launch;
  std::vector<std::string> ProjectDirs;
};

// Where registry settings are looked up: the user's home, the project
// directory, the environment as NAME=VALUE texts, and whether system-wide
// settings count.
struct RegistryEnv {
  std::string Home;
  std::string WorkingDir;
  std::vector<std::string> Environ;
  bool System = false;
};

// Registry addresses that count as the public registries. A configured
// registry is public only when it equals one of these after trimming,
// unquoting, lower-casing and dropping trailing slashes. Empty by default,
// so any configured registry makes its packages private; deployments set
// the addresses here.
inline std::vector<std::string> PublicRegistries;

// The package `command` with `args` would fetch and run: npx, bunx, pnpx;
// bun, pnpm and yarn with dlx or x; npm exec or x (npm references); uvx,
// uv tool run, pipx run (PyPI references). cmd /c and /k wrappers are looked
// through and launcher options skipped; any other command, an option the
// launcher tables do not know, or a file, URL or git spec names nothing.
// `Private` is set when a registry option appears on the command line.
std::optional<Package> DefaultFromCommand(std::string_view command,
                                          const std::vector<std::string>& args);
extern std::function<std::optional<Package>(std::string_view, const std::vector<std::string>&)>
    FromCommand;

// Reads the registry configuration of `env` once (npm: .npmrc of the home,
// the working directory and each query's project directories, and the
// npm_config_registry and npm_config_@scope:registry variables; PyPI:
// pip.conf of the home and PIP_INDEX_URL), then answers every query in order.
// An empty query list gives no answers and reads nothing. A file that exists
// but cannot be read makes its family private. Never fails.
std::vector<Answer> DefaultResolveAll(const RegistryEnv& env, const std::vector<Query>& queries);
extern std::function<std::vector<Answer>(const RegistryEnv&, const std::vector<Query>&)> ResolveAll;

}  // namespace wispen::launchpkg
