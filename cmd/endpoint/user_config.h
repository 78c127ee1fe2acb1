// `endpoint user-config`: pointing the native runtime configurations (Claude
// Code, Codex, Gemini CLI) of the machine's users at the local collector and
// refreshing their hooks, for a system-mode install: the accounts, a child
// run as each user, and the report. The configuration writes are
// internal/endpoint/harness/native_config.h. Light header.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/endpoint/harness/native_config.h"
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

// What apply-native wrote and, when it stopped early, why
// (internal/endpoint/harness/native_config.h).
using nativeConfigResult = endpoint::harness::NativeConfigResult;
using nativeConfigOutcome = endpoint::harness::NativeConfigOutcome;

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
