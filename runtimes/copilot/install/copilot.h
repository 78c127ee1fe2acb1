// Copilot CLI's hooks: a hooks file of the system's own,
// wispen-copilot-cli.json, in the folder of hook files Copilot CLI reads
// (~/.copilot/hooks, or $COPILOT_HOME/hooks; .github/hooks in a project),
// in Copilot CLI's own form: {"version": 1, "hooks": {"preToolUse": [{"type":
// "command", "bash": ..., "timeoutSec": ...}], ...}}.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

using CopilotStatus = HookFileStatus;
const runtimeHooks& CopilotRuntime();
// Installs the hooks at `level` ("user" or empty, "project"); foreign
// entries, events and members of the file stay as read.
inline constexpr auto InstallCopilot = HookFileOps<CopilotRuntime>::Install;
// Takes the system's entries out; the file goes when nothing else is left.
inline constexpr auto UninstallCopilot = HookFileOps<CopilotRuntime>::Uninstall;
inline constexpr auto CopilotHookStatus = HookFileOps<CopilotRuntime>::Status;
// The hooks file of a level.
Result<std::filesystem::path> CopilotHooksPath(const Level& level);

}  // namespace wispen::endpoint::hooks
