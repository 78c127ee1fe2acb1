// Claude Code's row of the cloud sandbox setup's table
// (internal/cloudsetup/row/cloud_row.h).
#include "internal/cloudsetup/row/cloud_row.h"
#include "runtimes/claude/install/cloud.h"

namespace wispen::cloudsetup {

constinit const CloudRow cloud_rows::kClaudeCode{
    .modal_settings_path = endpoint::hooks::kClaudeModalSettingsPath,
    .render_sandbox_hooks = endpoint::hooks::RenderClaudeSandboxHooks};

}  // namespace wispen::cloudsetup
