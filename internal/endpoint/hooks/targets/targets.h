// Each hook target's operations, chosen by the runtime or by the target's
// canonical name (a row of the target table, internal/endpoint/hooks/
// target_row.h), and the targets' display names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/endpoint/hooks/target.h"
#include "lib/errors/errors.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::hooks {

// The end of the error of a hook target this build has no installer or
// uninstaller for ("<display name> endpoint hooks are not supported yet").
inline constexpr std::string_view kHookNotSupportedSuffix = " endpoint hooks are not supported yet";

// The operations of a runtime's hook target; null for a runtime without one.
const TargetOps* Ops(runtimes::catalog::Runtime r);

// The runtime whose canonical hook target is `target` exactly.
std::optional<runtimes::catalog::Runtime> TargetRuntime(std::string_view target);

// The operations of a canonical hook target; null for none.
const TargetOps* TargetOpsOf(std::string_view target);

// The display name of a canonical hook target ("" for none).
std::string_view TargetDisplayName(std::string_view target);

// The first JSON, TOML or YAML file the target's status record names (its
// "..._path" members) that is there and does not parse, as an
// UnreadableConfigError naming the file and the line; nullopt when every
// one reads.
std::optional<Error> BrokenTargetFile(const std::string& target, const std::string& level,
                                      const std::string& log_path, bool user_mode);

// Runs the installer of one canonical hook target at a level. A target with
// a file that does not parse (BrokenTargetFile) is refused before anything
// is written. Targets whose installer this build does not carry fail with
// "<display name> endpoint hooks are not supported yet".
Result<TargetInstallRecord> InstallTarget(const std::string& target, const std::string& level,
                                          const std::string& log_path, bool user_mode);

// Runs the uninstaller of one canonical hook target at a level and returns
// the message of the status record it reports; a broken file and unknown
// targets fail as InstallTarget's do.
Result<std::string> UninstallTarget(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode);

// The status record of one canonical target as JSON (its own keys). Targets
// whose status operation this build does not carry answer not installed with
// a message saying so.
std::string TargetStatusRecord(const std::string& target, const std::string& level,
                               const std::string& log_path, bool user_mode);

// What TargetStatusRecord's "installed" says for the target, without
// writing and reading back the record where the target's row can answer
// directly; false for a target this build has no status operation for.
bool TargetInstalled(const std::string& target, const std::string& level,
                     const std::string& log_path, bool user_mode);
// The same for the hook target of a runtime; false for a runtime without one.
bool TargetInstalled(runtimes::catalog::Runtime r, const std::string& level,
                     const std::string& log_path, bool user_mode);

}  // namespace wispen::endpoint::hooks
