// What the inventory looks for on the machine, runtime by runtime: the
// configuration files that may hold MCP servers or the system's own hooks,
// the skill roots, and how a runtime's file tells that it carries the
// system's own installation. Each runtime's rows and test live in
// runtimes/<folder>/discover/; the inventory walks them through one switch.
// Paths here are joined and cleaned lexically, never resolved.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

// One candidate configuration file of a runtime.
struct ConfigCandidate {
  std::string runtime;
  std::string path;
  std::string scope;   // "user", "project" or "managed"
  std::string format;  // "json", "toml", "yaml" or "metadata_only"
  std::string kind;    // "native_config", "hook_config", "plugin", ...
  bool volatile_ = false;
};
using ConfigCandidates = std::vector<ConfigCandidate>;

// One folder of Agent Skills.
struct SkillRoot {
  std::string runtime;
  std::string path;
  std::string scope;
};

// What the inventory asks of one runtime; a member left empty: nothing.
struct InventoryParts {
  // Appends the runtime's candidates for a home and a working folder.
  void (*candidates)(ConfigCandidates& rows, const std::string& home,
                     const std::string& working_dir) = nullptr;
  // Whether a file of the runtime's carries the system's own installation.
  bool (*managed)(std::string_view bytes) = nullptr;
  // Appends the runtime's skill roots.
  void (*skill_roots)(std::vector<SkillRoot>& roots, const std::string& home,
                      const std::string& working_dir) = nullptr;
};

// Paths, joined and cleaned lexically ("" parts skipped, as the platform's
// join does).
std::string JoinPath(std::initializer_list<std::string_view> parts);

void AddCandidate(ConfigCandidates& rows, std::string_view runtime, std::string path,
                  std::string_view scope, std::string_view format, std::string_view kind,
                  bool vol = false);

// A variable trimmed of white space; "" when unset or blank.
std::string CandidateEnv(const char* name);
// Begins with "/".
bool IsAbsPath(std::string_view p);
// Made absolute against the working folder and cleaned; unchanged when that
// fails.
std::string AbsolutePath(const std::string& p);
// A directory from a variable (a leading "~" expanded against the home), or
// nullopt when the expansion fails.
std::optional<std::string> ExpandedDir(const std::string& value, const std::string& home);
// The variable's directory, else `fallback` under the home.
std::string DirOr(const char* var, const std::string& home, std::string_view fallback);
// The user's shell profile by the base name of SHELL (trailing slashes
// dropped): .zshrc, .bash_profile, else .profile.
std::string CandidateShellProfile(const std::string& home);

// Whether the path is a folder; nullopt when it cannot be looked up. Paths
// under a confined root go through internal/sessionfs.
std::optional<bool> CandidateIsDir(const std::string& path);
// The names in a folder; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> CandidateDirNames(const std::string& path);

// The tests a runtime's file passes to count as the system's own.
bool HoldsAny(std::string_view bytes, std::initializer_list<std::string_view> texts);
// A hook settings file whose hook commands are the system's: the endpoint
// mode variable, or a hook command the hook recognition calls its own.
bool HookCommandManaged(std::string_view bytes);

// The configuration files of a runtime that keeps one at the user level
// (`user`, under the home) and one in the project (`project`, under the
// working folder), both of `format` and `kind`.
struct UserAndProjectFiles {
  std::string_view runtime;
  std::string_view user;
  std::string_view project;
  std::string_view format;
  std::string_view kind;
};

// The candidates of such a runtime, for InventoryParts: its user file, then
// its project file.
template <const UserAndProjectFiles& F>
void UserAndProjectCandidates(ConfigCandidates& rows, const std::string& home,
                              const std::string& working_dir) {
  AddCandidate(rows, F.runtime, JoinPath({home, F.user}), "user", F.format, F.kind);
  AddCandidate(rows, F.runtime, JoinPath({working_dir, F.project}), "project", F.format, F.kind);
}
// The same for a runtime whose user folder is resolved from the home by
// `user_dir` (no user row when it cannot be), `user` naming the file in it.
struct ResolvedUserAndProjectFiles {
  std::string_view runtime;
  Result<std::string> (*user_dir)(const std::string& home);
  std::string_view user;
  std::string_view project;
  std::string_view format;
  std::string_view kind;
};

template <const ResolvedUserAndProjectFiles& F>
void ResolvedUserAndProjectCandidates(ConfigCandidates& rows, const std::string& home,
                                      const std::string& working_dir) {
  if (auto dir = F.user_dir(home)) {
    AddCandidate(rows, F.runtime, JoinPath({*dir, F.user}), "user", F.format, F.kind);
  }
  AddCandidate(rows, F.runtime, JoinPath({working_dir, F.project}), "project", F.format, F.kind);
}

// The plug-in or extension file of the system's own that a runtime loads,
// listed under the runtime's id as metadata only: `user` in the folder
// `user_dir` finds for a home (no user row when it finds none), then
// `project` below the working folder.
struct PluginFiles {
  runtimes::catalog::Runtime runtime;
  std::optional<std::string> (*user_dir)(const std::string& home);
  std::string_view user;
  std::string_view project;
};
void AddPluginCandidates(const PluginFiles& f, ConfigCandidates& rows, const std::string& home,
                         const std::string& working_dir);
// Whether the file carries the runtime's install marker.
bool InstallMarkerHeld(runtimes::catalog::Runtime r, std::string_view bytes);

// The candidates of such a runtime, for InventoryParts.
template <const PluginFiles& F>
void PluginCandidates(ConfigCandidates& rows, const std::string& home,
                      const std::string& working_dir) {
  AddPluginCandidates(F, rows, home, working_dir);
}
// The install-marker test as a managed test for InventoryParts.
template <runtimes::catalog::Runtime R>
bool InstallMarkerManaged(std::string_view bytes) {
  return InstallMarkerHeld(R, bytes);
}
// The inventory row of such a runtime: its files, and its own copy told by
// the install marker.
template <const PluginFiles& F>
InventoryParts PluginInventory() {
  return {.candidates = PluginCandidates<F>, .managed = InstallMarkerManaged<F.runtime>};
}

// The file runs the hook handler for the runtime `word`: it holds
// "--platform <word>" or "--platform=<word>".
bool PlatformFlagHeld(std::string_view bytes, std::string_view word);
// The same as a managed test for InventoryParts.
template <const std::string_view& Word>
bool PlatformFlagManaged(std::string_view bytes) {
  return PlatformFlagHeld(bytes, Word);
}

// The text names 127.0.0.1 or localhost.
bool LocalEndpointText(std::string_view text);
// "true" or "1" once trimmed and lower-cased.
bool TruthyText(std::string_view text);
// The value a shell profile assigns to `name`, comment lines skipped.
std::string ProfileExportValue(std::string_view text, std::string_view name);

}  // namespace wispen::endpoint::harness
