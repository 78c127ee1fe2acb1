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
// Installs the hooks at `level` ("user" or empty, "project"); foreign
// entries, events and members of the file stay as read.
Result<CopilotStatus> InstallCopilot(const Level& level, const std::string& log_path,
                                     bool user_mode);
// Takes the system's entries out; the file goes when nothing else is left.
Result<CopilotStatus> UninstallCopilot(const Level& level, const std::string& log_path,
                                       bool user_mode);
CopilotStatus CopilotHookStatus(const Level& level, const std::string& log_path, bool user_mode);
// The hooks file of a level.
Result<std::filesystem::path> CopilotHooksPath(const Level& level);

}  // namespace wispen::endpoint::hooks
