// Launch packages of MCP servers: the package a launcher command (npx, uvx
// and their kin) would fetch and run, and whether its registry is private
// as the package managers' own settings (variables, user, system, project
// and Node-installation files) tell. Never contacts a registry. Depends on
// lib/json, lib/regex, lib/errors and lib/sys only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// One question: a server's launch definition (command, args, env, envFile,
// cwd, ...) and the project directories whose configuration names it.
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

// Registry addresses that count as the public registries (npm, Yarn, and the
// PyPI simple index under its current and former host). A configured
// registry is public only when it equals one of these after trimming,
// unquoting, lower-casing and dropping trailing slashes. Filled from the
// build settings; with none set, any configured registry makes its packages
// private.
extern std::vector<std::string> PublicRegistries;

// The registry verdict so far: which package families (and npm scopes) come
// from somewhere other than the public registries, or cannot be told.
struct Registries {
  bool NPM = false;
  std::set<std::string> NPMScopes;  // lower-case, with the "@"
  bool PyPI = false;

  std::string home;
  std::string yarnrc = ".yarnrc.yml";
  std::map<std::string, std::string> vars;  // lower-cased names
  std::set<std::string> read;               // npm files already read

  // The view of one launched server: its program's own Node installation,
  // the PATH of its `env`, its working directories (cwd members, and the
  // --directory or --project of uv and uvx) read on top of this verdict.
  // This verdict is never modified.
  Registries forServer(std::string_view program, const std::vector<std::string>& args,
                       const json::Value& launch,
                       const std::vector<std::string>& project_dirs) const;
  // Whether a package reference ("npm:..." or "pypi:...") is private; any
  // other reference is not.
  bool Private(std::string_view ref) const;
};

// The environment of this process: the account's home and the current
// directory (each empty when unknown), the environment, system files on.
RegistryEnv CurrentRegistryEnv();

// The machine-wide and user-wide verdict plus the project at `working_dir`:
// registry variables, then the npm, pnpm, Yarn, Bun, pip and uv files in the
// order the package managers read them. A file or variable that cannot be
// read or expanded makes its family private; a missing file does not count.
// Never fails.
Registries LocalRegistries(const std::string& home, const std::string& working_dir,
                           const std::vector<std::string>& environ, bool system);

// Which family a variable configures (name trimmed, any case): npm (the
// npm_config_*registry forms, npm's file locations, Yarn's and Bun's
// registry variables) and PyPI (uv, pip and pipx index variables).
std::pair<bool, bool> registryEnvKey(std::string_view name);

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

// The package of one launch definition and whether it is private: the
// command line's registry options, registry settings of its `env` or an env
// file (always private), else the server's view of `registries`.
std::optional<Package> Resolve(const json::Value& launch,
                               const std::vector<std::string>& project_dirs,
                               const Registries& registries);

// Reads the registry configuration of `env` once, then answers every query
// in order. An empty query list gives no answers and reads nothing. Never
// fails.
std::vector<Answer> DefaultResolveAll(const RegistryEnv& env, const std::vector<Query>& queries);
extern std::function<std::vector<Answer>(const RegistryEnv&, const std::vector<Query>&)> ResolveAll;

// The launcher-normalised name of the program a launch definition runs
// (cmd /c unwrapped, last path element, lower-cased, ".exe" and ".cmd"
// removed); empty when it has no command.
std::string Program(const json::Value& launch);

}  // namespace wispen::launchpkg
