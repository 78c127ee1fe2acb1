// Which hook targets a command means, and the installation state of each as
// one uniform row. The per-runtime knowledge (where each runtime keeps its
// hooks, how an own entry is recognised) is in the hook installers' status
// operations; this reduces each status record to the row and keeps the whole
// record beside it. Light header; the JSON field list is in
// cmd/endpoint/hooks/targets_json.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::cmd {

// One target's row.
struct hookTargetResult {
  std::string Target;
  // "configured", "not_installed", or "disabled", "shadowed", "needs_reinstall".
  std::string Status;
  bool Installed = false;
  std::string Message;
  std::string Path;
  // The complete status record, with its own keys; null when absent.
  json::Value Raw;
};

// Target name to row; encoded with sorted keys.
using hookStatusMap = std::map<std::string, hookTargetResult>;

// The targets of --all, --harness and --level: with `all` the 30 targets of
// every hook runtime but claude (without the seven that have no project
// hooks when the level is exactly "project"); otherwise the canonical names
// of the comma-separated list, or "unsupported hook harness %q".
Result<std::vector<std::string>> hookTargets(bool all, std::string_view harness_list,
                                             std::string_view level);
// The target the hook commands mean when no --harness is given.
std::string defaultHookHarness();

// Every hook target in the fixed order hook repairs refresh them.
std::vector<std::string> hookTargetsInRepairOrder();

// The inventory's variant: its hook view with no list names every target.
Result<std::vector<std::string>> inventoryHookTargets(bool all, bool hooks,
                                                      std::string_view harness_list,
                                                      std::string_view level);

// The status record of one canonical target as JSON (its own keys), from the
// runtime's status operation at a level. Targets whose status operation this
// build does not carry answer not installed with a message saying so.
// Replaceable.
std::string defaultHookStatusRecord(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode);
inline std::function<std::string(const std::string&, const std::string&, const std::string&,
                                 bool)>
    hookStatusRecord = defaultHookStatusRecord;

// The rows of the targets that have one, at `level` with the configuration's
// log path and mode. Never fails: a list that is not canonical gives an
// empty map, and names without a row are skipped.
hookStatusMap hookStatusesWithConfig(const std::vector<std::string>& targets,
                                     const runtimelog::config::Config& cfg,
                                     const std::string& level);

// The member of a target's status record that names its runtime file; ""
// for a target without a row.
std::string_view hookStatusPathKey(std::string_view target);

// Every hook target (Claude Code's included) whose own user-level entries
// are in place, in the order of the hook registry.
std::vector<std::string> installedHookTargets(bool user_mode, const std::string& log_path);

// The display names of the runtimes whose own user-level hooks are in
// place, when this is a hooks-only setup: no endpoint configuration file and
// no install manifest of the mode (the hooks then record with the defaults).
// Empty for a full install or when no hook is in place.
std::vector<std::string> hooksOnlyRuntimes(bool user_mode, const std::string& log_path);

// The map as one compact JSON object.
std::string EncodeHookStatusMap(const hookStatusMap& statuses);

}  // namespace wispen::cmd
