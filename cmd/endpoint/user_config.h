// `endpoint user-config`: pointing the native runtime configurations (Claude
// Code, Codex, Gemini CLI) of the machine's users at the local collector and
// refreshing their hooks, for a system-mode install. Light header.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtimelog/config/config.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

struct endpointUserConfigRepairResult {
  std::string user;
  std::string home_dir;
  std::string runtime_log_path;
  std::vector<std::string> native_config_targets;
  std::vector<std::string> native_config_paths;
  std::vector<std::string> hook_targets;
  std::string skipped_reason;
  std::vector<endpointUserConfigRepairResult> users;
  std::string error;
};
// One compact JSON object, each member left out when empty.
std::string EncodeUserConfigRepairResult(const endpointUserConfigRepairResult& r);

// What apply-native wrote: both lists always present in its JSON form.
struct nativeConfigResult {
  std::vector<std::string> native_config_targets;
  std::vector<std::string> native_config_paths;
};
std::string EncodeNativeConfigResult(const nativeConfigResult& r);
Result<nativeConfigResult> DecodeNativeConfigResult(std::string_view text);

// What was written and, when the writing stopped early, why.
struct nativeConfigOutcome {
  nativeConfigResult written;
  std::optional<Error> error;
};

// Writes the configurations of `names` ("claude", "codex", "gemini"; any
// other name is passed over) pointing at 127.0.0.1:<grpc_port> into the
// current profile, each once, and keeps one backup beside each file. The
// first failure stops the loop; what was written before it is kept.
nativeConfigOutcome applyNativeRuntimeConfig(const std::vector<std::string>& names,
                                             int64_t grpc_port, bool claude_capture);

// Replaces the stamped backups "<file>.wispen.<stamp>.bak" beside `path`
// with one "<file>.wispen.bak" (mode 0600) holding the latest stamp's
// content. No stamped backup, or a folder that cannot be listed: nothing.
Status collapseUserConfigBackups(const std::string& path);

// The replaceable steps of the repair.
extern std::function<runtimelog::config::Config(bool, const std::string&)> loadRepairConfig;
// Whether the configurations are written by a child run as the user: when
// this process runs as root (never on Windows).
bool defaultWriteAsConsoleUser();
extern std::function<bool()> writeAsConsoleUser;
// apply-native run as the user through consoleUserCommand; its answer, or
// "configure runtimes for %s: %s: %w" and "configure runtimes for %s: read
// result: %w".
Result<nativeConfigResult> defaultRunNativeConfigAsUser(const std::string& user,
                                                        const std::string& home,
                                                        const std::vector<std::string>& names,
                                                        int64_t grpc_port, bool claude_capture);
extern std::function<Result<nativeConfigResult>(const std::string&, const std::string&,
                                                const std::vector<std::string>&, int64_t, bool)>
    runNativeConfigAsUser;

// The handlers of `endpoint user-config repair-installed` and `apply-native`.
Status runEndpointUserConfigRepairInstalled(cli::Command& c, const std::vector<std::string>& args);
Status runEndpointUserConfigApplyNative(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
