// `wispen endpoint hooks`: the hook commands and the helpers the endpoint
// commands share with them (the mode flags, configuration loading, the hook
// target selection and planned-action printing).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/endpoint/install/plan.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "internal/runtimelog/config/config.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Adds --user, --system and --log-path.
void addEndpointModeFlags(cli::Command& c);
// User mode unless --system is given or --user is set to false.
bool endpointUserMode(const cli::Command& c);

// The stored configuration of a mode with its log replaced by a non-empty
// log path; the mode's defaults (with that path, else the mode's default log)
// when it cannot be loaded. Never fails; replaceable.
runtimelog::config::Config defaultLoadConfigForMode(bool user_mode, const std::string& log_path);
extern std::function<runtimelog::config::Config(bool, const std::string&)> loadConfigForMode;
// loadConfigForMode with the command's mode flags and --log-path.
runtimelog::config::Config loadOrDefaultConfig(const cli::Command& c);

// The comma-separated items, trimmed, empty ones dropped; splitHarnessCSV
// gives an empty list for a blank text.
std::vector<std::string> splitCSV(std::string_view text);
std::vector<std::string> splitHarnessCSV(std::string_view text);

// The hook targets a hook command selects with --all, --harness and --level:
// the all-targets list (without the user-scope-only targets at level
// "project"), else the canonical names of --harness ("unsupported hook
// harness %q" for the first that is none), duplicates dropped.
Result<std::vector<std::string>> hookTargets(const cli::Command& c);

// With the command's --json the list as one JSON array on one line;
// otherwise a line per action: the action, " target" when set, " (message)"
// when set.
Status printPlannedActions(const cli::Command& c, const std::vector<plannedAction>& actions);

// What a hook installer reports that the install command prints.
using HookInstallRecord = endpoint::hooks::TargetInstallRecord;

// Runs the installer of one canonical hook target at a level; replaceable.
// Targets whose installer this build does not carry fail with "<display
// name> endpoint hooks are not supported yet".
inline Result<HookInstallRecord> defaultInstallHookTarget(const std::string& target,
                                                          const std::string& level,
                                                          const std::string& log_path,
                                                          bool user_mode) {
  return endpoint::hooks::InstallTarget(target, level, log_path, user_mode);
}
extern std::function<Result<HookInstallRecord>(const std::string&, const std::string&,
                                               const std::string&, bool)>
    installHookTarget;

// The display name of a canonical hook target ("" for none).
inline std::string_view hookTargetDisplayName(std::string_view target) {
  return endpoint::hooks::TargetDisplayName(target);
}

// Installs one target and prints its result lines on `out` and its advice
// on `notes`. An empty name does nothing; a name that is not canonical fails
// with "unsupported hook harness %q".
Status installEndpointHookTargetTo(cli::Writer& out, cli::Writer& notes, const std::string& target,
                                   const runtimelog::config::Config& cfg, const std::string& level);
// Installs the targets in order; with `sweep` the refusals skipInHookSweep
// accepts, and a file that may not be written, are warned about and passed
// over, and a run that left a runtime's own file unchanged fails at the end
// (refusedRuntimeFilesError).
Status installEndpointHookTargets(cli::Writer& out, cli::Writer& warnings,
                                  const std::vector<std::string>& targets, bool sweep,
                                  const runtimelog::config::Config& cfg, const std::string& level);
// Prints "Warning: skipped <runtime>: <error>" and returns true for a
// refusal a sweep steps past; false and nothing printed otherwise.
bool skipInHookSweep(cli::Writer& warnings, const Error& err);
// True for a runtime file left unchanged because it does not parse or may
// not be written.
bool refusedRuntimeFile(const Error& err);
// The failure of a run that left the files of `targets` unchanged, naming
// them; none for no targets.
Status refusedRuntimeFilesError(const std::vector<std::string>& targets);

// Runs the uninstaller of one canonical hook target at a level and returns
// the message of the status record it reports; replaceable.
inline Result<std::string> defaultUninstallHookTarget(const std::string& target,
                                                      const std::string& level,
                                                      const std::string& log_path,
                                                      bool user_mode) {
  return endpoint::hooks::UninstallTarget(target, level, log_path, user_mode);
}
extern std::function<Result<std::string>(const std::string&, const std::string&,
                                         const std::string&, bool)>
    uninstallHookTarget;

// Removes one target's own hooks and prints the uninstaller's message on
// `out`. An empty name does nothing; a name that is not canonical fails with
// "unsupported hook harness %q"; an uninstaller error comes back unchanged.
Status uninstallEndpointHookTarget(cli::Writer& out, const std::string& target,
                                   const runtimelog::config::Config& cfg, const std::string& level);
// Removes the targets in order; with `sweep` the refusals skipInHookSweep
// accepts, and a file that may not be written, are warned about and passed
// over, and a run that left a runtime's own file unchanged fails at the end.
// What was removed before a failure stays removed.
Status uninstallEndpointHookTargets(cli::Writer& out, cli::Writer& warnings,
                                    const std::vector<std::string>& targets, bool sweep,
                                    const runtimelog::config::Config& cfg, const std::string& level);

// `endpoint hooks status`, `endpoint hooks repair-installed`: the commands,
// each with its handler and flags.
std::unique_ptr<cli::Command> NewEndpointHooksStatusCommand();
std::unique_ptr<cli::Command> NewEndpointHooksRepairCommand();

std::unique_ptr<cli::Command> NewEndpointHooksCommand();

}  // namespace wispen::cmd
