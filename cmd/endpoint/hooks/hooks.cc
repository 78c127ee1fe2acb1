#include "cmd/endpoint/hooks/hooks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/endpoint/hooks/hooks_detail.h"
#include "cmd/endpoint/hooks/targets.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/writer.h"

namespace wispen::cmd {

namespace harness = endpoint::harness;
namespace hooks = endpoint::hooks;

void addEndpointModeFlags(cli::Command& c) {
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths and the system collector service");
  c.Flags().String("log-path", 0, "", "Runtime JSONL log path");
}

bool endpointUserMode(const cli::Command& c) {
  return c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool();
}

runtimelog::config::Config defaultLoadConfigForMode(bool user_mode, const std::string& log_path) {
  return endpoint::lifecycle::loadOrDefault(user_mode, log_path);
}

runtimelog::config::Config loadOrDefaultConfig(const cli::Command& c) {
  return loadConfigForMode(endpointUserMode(c), c.LookupFlag("log-path")->String());
}

std::vector<std::string> splitCSV(std::string_view text) { return harness::splitCSV(text); }

std::vector<std::string> splitHarnessCSV(std::string_view text) {
  return harness::splitHarnessCSV(text);
}

Result<std::vector<std::string>> hookTargets(const cli::Command& c) {
  const std::string& level = c.LookupFlag("level")->String();
  if (c.LookupFlag("all")->Bool()) return harness::AllHookTargets(level);
  return harness::canonicalHookTargets(splitCSV(c.LookupFlag("harness")->String()));
}

Status printPlannedActions(const cli::Command& c, const std::vector<plannedAction>& actions) {
  cli::Writer& out = c.OutOrStdout();
  const cli::Flag* json_flag = c.LookupFlag("json");
  if (json_flag != nullptr && json_flag->Bool()) {
    json::Writer w;
    w.BeginArray();
    for (const plannedAction& a : actions) {
      w.BeginObject();
      w.Key("action");
      w.String(a.Action);
      if (!a.Target.empty()) {
        w.Key("target");
        w.String(a.Target);
      }
      if (!a.Message.empty()) {
        w.Key("message");
        w.String(a.Message);
      }
      w.EndObject();
    }
    w.EndArray();
    out.Write(w.str() + "\n");
    return {};
  }
  for (const plannedAction& a : actions) {
    std::string line = a.Action;
    if (!a.Target.empty()) line += " " + a.Target;
    if (!a.Message.empty()) line += " (" + a.Message + ")";
    out.Write(line + "\n");
  }
  return {};
}

namespace {

// Each layer of the error and everything it wraps or joins.
bool AnyLayer(const Error& err, const std::function<bool(const Error&)>& test) {
  if (test(err)) return true;
  for (const Error& cause : err.Causes()) {
    if (AnyLayer(cause, test)) return true;
  }
  return false;
}

bool ContextStarts(const Error& e, std::string_view prefix) {
  return e.Context().rfind(prefix, 0) == 0;
}

}  // namespace

bool skipInHookSweep(cli::Writer& warnings, const Error& err) {
  const std::string text = err.Message();
  if (AnyLayer(err, [](const Error& e) {
        return ContextStarts(e, "DeepSeek Harness hook telemetry was not installed: ");
      })) {
    warnings.Write("Warning: skipped DeepSeek Harness: " + text + "\n");
    return true;
  }
  std::string runtime;
  if (AnyLayer(err, [&](const Error& e) {
        if (!hooks::IsUnreadableConfig(e)) return false;
        runtime = e.Context().substr(0, e.Context().find(" config "));
        return true;
      })) {
    warnings.Write("Warning: skipped " + runtime + ": " + text + "\n");
    return true;
  }
  if (AnyLayer(err, [](const Error& e) {
        return ContextStarts(e, "Muse Code already registers a managed hooks file at ");
      })) {
    warnings.Write("Warning: skipped Muse Code: " + text + "\n");
    return true;
  }
  // A runtime whose installer this build does not carry yet is passed over
  // too, so a run over every target still installs the others.
  if (AnyLayer(err, [&](const Error& e) {
        const std::string& c = e.Context();
        if (c.size() <= kHookNotSupportedSuffix.size() || !c.ends_with(kHookNotSupportedSuffix)) {
          return false;
        }
        runtime = c.substr(0, c.size() - kHookNotSupportedSuffix.size());
        return true;
      })) {
    warnings.Write("Warning: skipped " + runtime + ": " + text + "\n");
    return true;
  }
  return false;
}

bool refusedRuntimeFile(const Error& err) {
  return AnyLayer(err, [](const Error& e) { return hooks::IsUnreadableConfig(e); }) ||
         errors::Is(err, foreignfile::ErrReadOnly);
}

Status refusedRuntimeFilesError(const std::vector<std::string>& targets) {
  if (targets.empty()) return {};
  std::string names;
  for (const std::string& t : targets) names += (names.empty() ? "" : ", ") + t;
  return errors::Errorf(
      "{} not configured: {} settings {} left unchanged (see the warnings above); fix {} and "
      "run the command again",
      names, targets.size() == 1 ? "its" : "their", targets.size() == 1 ? "file was" : "files were",
      targets.size() == 1 ? "it" : "them");
}

namespace {

// Runs `one` over the targets; with `sweep`, steps past the refusals
// skipInHookSweep knows, and fails at the end when a runtime's own file was
// refused (it could not be read or may not be written), so the run does not
// look like success.
Status SweepHookTargets(cli::Writer& warnings, const std::vector<std::string>& targets,
                        bool sweep, const std::function<Status(const std::string&)>& one) {
  std::vector<std::string> refused;
  for (const std::string& t : targets) {
    Status st = one(t);
    if (st) continue;
    if (!sweep) return st;
    if (errors::Is(st.error(), foreignfile::ErrReadOnly)) {
      warnings.Write("Warning: skipped " + t + ": " + st.error().Message() + "\n");
    } else if (!skipInHookSweep(warnings, st.error())) {
      return st;
    }
    if (refusedRuntimeFile(st.error())) refused.push_back(t);
  }
  return refusedRuntimeFilesError(refused);
}

}  // namespace

Status installEndpointHookTargets(cli::Writer& out, cli::Writer& warnings,
                                  const std::vector<std::string>& targets, bool sweep,
                                  const runtimelog::config::Config& cfg, const std::string& level) {
  return SweepHookTargets(warnings, targets, sweep, [&](const std::string& t) {
    return installEndpointHookTargetTo(out, out, t, cfg, level);
  });
}

Status uninstallEndpointHookTarget(cli::Writer& out, const std::string& target,
                                   const runtimelog::config::Config& cfg,
                                   const std::string& level) {
  auto name = namedHookTarget(target);
  if (!name) return name.error();
  if (name->empty()) return {};
  auto message = uninstallHookTarget(*name, level, cfg.log_path, cfg.user_mode);
  if (!message) return message.error();
  out.Write(*message + "\n");
  return {};
}

Status uninstallEndpointHookTargets(cli::Writer& out, cli::Writer& warnings,
                                    const std::vector<std::string>& targets, bool sweep,
                                    const runtimelog::config::Config& cfg,
                                    const std::string& level) {
  return SweepHookTargets(warnings, targets, sweep, [&](const std::string& t) {
    return uninstallEndpointHookTarget(out, t, cfg, level);
  });
}

namespace {

void AddHookFlags(cli::Command& c, bool json) {
  addEndpointModeFlags(c);
  c.Flags().String("harness", 0, defaultHookHarness(), "Comma-separated hook harnesses");
  c.Flags().String("level", 0, "user", "Hook install level: user or project");
  c.Flags().Bool("all", 0, false, "Target all supported hook harnesses");
  if (json) {
    c.Flags().Bool("json", 0, false, "Print the result as JSON");
  } else {
    c.Flags().Bool("dry-run", 0, false, "Print planned hook actions without changing files");
  }
}

Status runEndpointHooksInstall(cli::Command& c, const std::vector<std::string>&) {
  auto targets = hookTargets(c);
  if (!targets) return targets.error();
  if (c.LookupFlag("dry-run")->Bool()) {
    std::vector<plannedAction> plan;
    for (const std::string& t : *targets) {
      plan.push_back({"configure_harness", t, "install endpoint hook integration"});
    }
    return printPlannedActions(c, plan);
  }
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  Status st =
      installEndpointHookTargets(c.OutOrStdout(), c.ErrOrStderr(), *targets,
                                 c.LookupFlag("all")->Bool(), cfg, c.LookupFlag("level")->String());
  if (!st) return sessionsync::WithSystemPrivilegeHint(st.error(), endpointUserMode(c));
  return {};
}

// Like the install, without the elevation hint: a refusal comes back as
// the uninstaller gave it.
Status runEndpointHooksUninstall(cli::Command& c, const std::vector<std::string>&) {
  auto targets = hookTargets(c);
  if (!targets) return targets.error();
  if (c.LookupFlag("dry-run")->Bool()) {
    std::vector<plannedAction> plan;
    for (const std::string& t : *targets) {
      plan.push_back({"remove_hook", t, "uninstall endpoint hook integration"});
    }
    return printPlannedActions(c, plan);
  }
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  return uninstallEndpointHookTargets(c.OutOrStdout(), c.ErrOrStderr(), *targets,
                                      c.LookupFlag("all")->Bool(), cfg,
                                      c.LookupFlag("level")->String());
}

// The install command's long help: every runtime with a hook, plug-in or
// extension channel and a hook target, as its --harness name and display
// name in list order, wrapped at 80 columns.
std::string InstallLongHelp() {
  namespace catalog = runtimes::catalog;
  std::string out =
      "Install endpoint hooks for supported harnesses.\n\nHarnesses (--harness NAME):";
  size_t column = out.size() - out.rfind('\n') - 1;
  bool first = true;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (!catalog::Has(d, catalog::kHooks | catalog::kPlugin | catalog::kExtension)) return;
    const std::string_view target = catalog::HookTarget(d.runtime);
    if (target.empty()) return;
    const std::string_view name =
        d.hook_display_name.empty() ? d.display_name : d.hook_display_name;
    std::string item = std::string(target) + " (" + std::string(name) + ")";
    if (!first) out += ',';
    column += first ? 0 : 1;
    first = false;
    // The item and the comma or full stop after it end within 80 columns.
    if (column + 1 + item.size() + 1 > 80) {
      out += "\n";
      column = 0;
    } else {
      out += ' ';
      ++column;
    }
    out += item;
    column += item.size();
  });
  out += '.';
  return out;
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointHooksCommand() {
  auto group = std::make_unique<cli::Command>("hooks", "Manage endpoint hook integrations");
  auto install =
      std::make_unique<cli::Command>("install", "Install endpoint hooks for supported harnesses");
  install->long_help = InstallLongHelp();
  install->args = cli::ArbitraryArgs();
  install->silence_usage = true;
  AddHookFlags(*install, false);
  install->run = runEndpointHooksInstall;
  group->AddCommand(std::move(install));
  auto uninstall = std::make_unique<cli::Command>(
      "uninstall", "Uninstall endpoint hooks for supported harnesses");
  uninstall->args = cli::ArbitraryArgs();
  uninstall->silence_usage = true;
  AddHookFlags(*uninstall, false);
  uninstall->run = runEndpointHooksUninstall;
  group->AddCommand(std::move(uninstall));
  group->AddCommand(NewEndpointHooksStatusCommand());
  group->AddCommand(NewEndpointHooksRepairCommand());
  return group;
}

// The replaceable entry points declared in cmd/endpoint/hooks/hooks.h, defined once here
// rather than in every file that includes it.
std::function<runtimelog::config::Config(bool, const std::string&)> loadConfigForMode =
    defaultLoadConfigForMode;
std::function<Result<HookInstallRecord>(const std::string&, const std::string&, const std::string&,
                                        bool)>
    installHookTarget = defaultInstallHookTarget;
std::function<Result<std::string>(const std::string&, const std::string&, const std::string&, bool)>
    uninstallHookTarget = defaultUninstallHookTarget;

}  // namespace wispen::cmd
