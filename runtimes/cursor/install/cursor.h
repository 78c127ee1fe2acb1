// Cursor's hooks: .cursor/hooks.json under the home or working directory,
// and the hooks file of its cloud agents.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// Cursor: .cursor/hooks.json under the home or working directory.
using CursorStatus = HookFileStatus;
inline constexpr std::string_view kCursorPathKey = "hooks_json_path";
const runtimeHooks& CursorRuntime();
inline constexpr auto InstallCursor = HookFileOps<CursorRuntime>::Install;
inline constexpr auto UninstallCursor = HookFileOps<CursorRuntime>::Uninstall;
inline constexpr auto CursorHookStatus = HookFileOps<CursorRuntime>::Status;
Result<std::filesystem::path> cursorHooksJSONPath(const Level& level);

// The hooks of Cursor's cloud agents: environment assignments instead of
// --log and --config; the shell and edit events are left out with safe hooks.
std::map<std::string, std::vector<HookRef>> CursorCloudHookRefs(const std::string& hook_program,
                                                                const std::string& log_path,
                                                                bool safe_hooks);
// The cloud hooks file: {"hooks": ..., "version": 1}, two-space indent, one
// final line feed. An empty log path stands for "/tmp/wispen/runtime.jsonl".
Result<std::string> RenderCursorCloudHooks(const std::string& hook_program,
                                           const std::string& log_path, bool safe_hooks);

}  // namespace wispen::endpoint::hooks
