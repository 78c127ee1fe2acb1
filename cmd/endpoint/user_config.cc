#include "cmd/endpoint/user_config.h"

#include <algorithm>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/repair.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/hooks/hooks.h"
#include "lib/json/writer.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

namespace harness = endpoint::harness;

void WriteResult(json::Writer& w, const endpointUserConfigRepairResult& r) {
  w.BeginObject();
  writeTextMember(w, "user", r.user);
  writeTextMember(w, "home_dir", r.home_dir);
  writeTextMember(w, "runtime_log_path", r.runtime_log_path);
  writeTextsMember(w, "native_config_targets", r.native_config_targets);
  writeTextsMember(w, "native_config_paths", r.native_config_paths);
  writeTextsMember(w, "hook_targets", r.hook_targets);
  writeTextMember(w, "skipped_reason", r.skipped_reason);
  if (!r.users.empty()) {
    w.Key("users");
    w.BeginArray();
    for (const endpointUserConfigRepairResult& u : r.users) WriteResult(w, u);
    w.EndArray();
  }
  writeTextMember(w, "error", r.error);
  w.EndObject();
}

bool Windows() { return sys::standin::Platform() == sys::standin::kWindows; }

nativeConfigOutcome repairNativeRuntimeConfigForUser(const std::string& user,
                                                     const std::string& home,
                                                     const std::vector<std::string>& native,
                                                     const runtimelog::config::Config& cfg) {
  nativeConfigOutcome out;
  if (native.empty()) return out;
  const int64_t port = cfg.collector.grpc_port;
  const bool capture = cfg.claude_capture_model_context;
  if (writeAsConsoleUser()) {
    auto written = runNativeConfigAsUser(user, home, native, port, capture);
    if (!written) {
      out.error = written.error();
    } else {
      out.written = std::move(*written);
    }
    return out;
  }
  return consoleuser::withUserHome(
      home, [&] { return harness::ApplyNativeRuntimeConfig(native, port, capture); });
}

endpointUserConfigRepairResult repairEndpointUserConfigFor(
    cli::Writer& out, const std::string& user, const std::string& home, const std::string& log_path,
    const runtimelog::config::Config& cfg, const harness::UserConfigTargets& targets, const std::string& level,
    std::optional<Error>& failure) {
  endpointUserConfigRepairResult r;
  r.user = user;
  r.home_dir = home;
  r.runtime_log_path = log_path;
  nativeConfigOutcome native = repairNativeRuntimeConfigForUser(user, home, targets.native, cfg);
  r.native_config_targets = std::move(native.written.native_config_targets);
  r.native_config_paths = std::move(native.written.native_config_paths);
  if (native.error) {
    failure = native.error;
    return r;
  }
  if (targets.hooks.empty()) return r;
  hookRepairOutcome hooks =
      repairHookTargetsForUser(out, user, home, log_path, level, targets.hooks);
  r.hook_targets = std::move(hooks.targets);
  failure = hooks.error;
  return r;
}

std::pair<endpointUserConfigRepairResult, Status> repairInstalledEndpointUserConfig(
    cli::Command& c) {
  endpointUserConfigRepairResult result;
  const std::vector<std::string>& accounts = storedList("user-config.account");
  if (!accounts.empty() && Windows()) {
    result.error = "--account is supported on Linux and macOS only";
    return {result, errors::New(result.error)};
  }
  if (c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool()) {
    result.skipped_reason = "requires_system_endpoint";
    return {result, errors::New("endpoint user-config repair-installed is intended for system "
                                "endpoint installs; pass --system")};
  }
  std::vector<consoleuser::consoleUserInfo> users;
  if (!accounts.empty()) {
    std::vector<std::string> failures;
    for (const std::string& raw : accounts) {
      std::string name(sys::TrimSpace(raw));
      auto found = consoleuser::resolveConfigAccount(name);
      if (!found) {
        failures.push_back(
            errors::Wrap(found.error(), "cannot configure account {}", textquote::Quote(name))
                .Message());
      } else if (!found->Found) {
        failures.push_back("cannot configure account " + textquote::Quote(name) +
                           ": no such account, or it is root or has no home directory");
      } else if (std::none_of(users.begin(), users.end(),
                              [&](const auto& u) { return u.Username == found->Username; })) {
        users.push_back({found->Username, found->HomeDir});
      }
    }
    if (!failures.empty()) {
      result.error = joinStrings(failures, "\n");
      return {result, errors::New(result.error)};
    }
  } else {
    auto active = consoleuser::activeConsoleUsers();
    if (!active) return {result, active.error()};
    users = std::move(*active);
  }
  if (users.empty()) {
    result.skipped_reason = "no_active_console_user";
    return {result, Status()};
  }
  runtimelog::config::Config cfg = loadRepairConfig(false, c.LookupFlag("log-path")->String());
  std::string log = cfg.log_path;
  if (log.empty()) log = endpoint::hooks::defaultLogPath(false);
  auto targets = harness::ResolveUserConfigTargets(splitCSV(c.LookupFlag("harness")->String()));
  if (!targets) return {endpointUserConfigRepairResult{}, targets.error()};
  std::vector<Error> failures;
  const std::string& level = c.LookupFlag("level")->String();
  for (const consoleuser::consoleUserInfo& u : users) {
    std::optional<Error> failure;
    endpointUserConfigRepairResult one = repairEndpointUserConfigFor(
        c.OutOrStdout(), u.Username, u.HomeDir, log, cfg, *targets, level, failure);
    if (failure) {
      one.error = failure->Message();
      failures.push_back(*failure);
    }
    result.users.push_back(std::move(one));
  }
  const endpointUserConfigRepairResult& first = result.users.front();
  result.user = first.user;
  result.home_dir = first.home_dir;
  result.runtime_log_path = first.runtime_log_path;
  result.native_config_targets = first.native_config_targets;
  result.native_config_paths = first.native_config_paths;
  result.hook_targets = first.hook_targets;
  result.error = first.error;
  if (failures.empty()) return {result, Status()};
  if (failures.size() == 1) return {result, failures.front()};
  return {result, errors::Join(std::move(failures))};
}

void reportUserConfigRepair(cli::Writer& out, const endpointUserConfigRepairResult& r) {
  if (r.skipped_reason == "no_active_console_user") {
    out.Write(
        "No logged-in user to configure: nobody is logged in, or only root is, so no one's agent "
        "runtime points at the collector yet.\n");
    out.Write(
        std::string("Each person who runs agents on this machine configures themselves "
                    "once, logged in: wispen endpoint user-config repair-installed --system") +
        (Windows() ? " (from an elevated shell)" : " (as root)") + "\n");
    return;
  }
  for (const endpointUserConfigRepairResult& u : r.users) {
    if (!u.error.empty()) {
      out.Write("Could not configure " + u.user + " (" + u.home_dir + "): " + u.error + "\n");
      continue;
    }
    std::vector<std::string> parts;
    if (!u.native_config_targets.empty()) {
      parts.push_back("telemetry for " + joinStrings(u.native_config_targets, ", "));
    }
    if (!u.hook_targets.empty()) parts.push_back("hooks for " + joinStrings(u.hook_targets, ", "));
    if (parts.empty()) parts.push_back("nothing to configure");
    out.Write("Configured " + u.user + " (" + u.home_dir + "): " + joinStrings(parts, "; ") +
              ", writing to " + u.runtime_log_path + "\n");
  }
}

}  // namespace

std::string EncodeUserConfigRepairResult(const endpointUserConfigRepairResult& r) {
  json::Writer w;
  WriteResult(w, r);
  return w.str();
}

bool defaultWriteAsConsoleUser() { return !Windows() && sys::standin::IsSuperuser(); }

Result<nativeConfigResult> defaultRunNativeConfigAsUser(const std::string& user,
                                                        const std::string& home,
                                                        const std::vector<std::string>& names,
                                                        int64_t grpc_port, bool claude_capture) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  std::vector<std::string> args = {"endpoint",
                                   "user-config",
                                   "apply-native",
                                   "--harness",
                                   joinStrings(names, ","),
                                   "--grpc-port",
                                   std::to_string(grpc_port)};
  if (claude_capture) args.push_back("--claude-capture-model-context");
  sys::RunOptions o = consoleUserCommand(kConsoleUserChildDeadline, user, home, *exe, args);
  o.stderr_to = sys::RunOptions::Stderr::kCapture;
  sys::RunResult run = sys::RunProgram(o);
  if (!run.Succeeded()) {
    return errors::Wrap(childRunError(run, kConsoleUserChildDeadline),
                        "configure runtimes for {}: {}", user, sys::TrimSpace(run.error_output));
  }
  auto decoded = harness::DecodeNativeConfigResult(run.output);
  if (!decoded) {
    return errors::Wrap(decoded.error(), "configure runtimes for {}: read result", user);
  }
  return decoded;
}

Status runEndpointUserConfigRepairInstalled(cli::Command& c, const std::vector<std::string>&) {
  auto [result, st] = repairInstalledEndpointUserConfig(c);
  if (c.LookupFlag("json")->Bool()) {
    c.OutOrStdout().Write(EncodeUserConfigRepairResult(result) + "\n");
  } else {
    reportUserConfigRepair(c.OutOrStdout(), result);
  }
  return st;
}

Status runEndpointUserConfigApplyNative(cli::Command& c, const std::vector<std::string>&) {
  const int64_t port = c.LookupFlag("grpc-port")->Int();
  if (port < 1 || port > 65535) {
    return errors::Errorf("--grpc-port must be a TCP port, got {}", port);
  }
  nativeConfigOutcome out =
      harness::ApplyNativeRuntimeConfig(splitCSV(c.LookupFlag("harness")->String()), port,
                                        c.LookupFlag("claude-capture-model-context")->Bool());
  if (out.error) return *out.error;
  c.OutOrStdout().Write(harness::EncodeNativeConfigResult(out.written) + "\n");
  return {};
}

std::function<runtimelog::config::Config(bool, const std::string&)> loadRepairConfig =
    [](bool user_mode, const std::string& log_path) {
      return loadConfigForMode(user_mode, log_path);
    };
std::function<bool()> writeAsConsoleUser = defaultWriteAsConsoleUser;
std::function<Result<nativeConfigResult>(const std::string&, const std::string&,
                                         const std::vector<std::string>&, int64_t, bool)>
    runNativeConfigAsUser = defaultRunNativeConfigAsUser;

}  // namespace wispen::cmd
