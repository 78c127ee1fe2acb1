// devkit subcommands of the endpoint command group's shared routines:
//   plan (install|repair|uninstall) [FLAGS] [--otlp-targets LIST] [--hook-targets LIST]
//        [--systemd-init yes|no]
//   hooks targets [--all] [--harness LIST] [--level L]
//   hooks statuses [--level L] [--user|--system] [--log-path P] TARGET...
//   endpoint otlp-forward-harnesses TEXT
//   dashboard gate | dashboard status-line < {"dashboard":...,"dashboard_error":...}
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets.h"
#include "cmd/endpoint/install/plan.h"
#include "cmd/endpoint/sync/sessions.h"
#include "internal/endpoint/service/service.h"
#include "lib/json/value.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace {

Result<std::string> FlagArg(std::span<const std::string> args, size_t& i) {
  if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", args[i]);
  return args[++i];
}

}  // namespace

Status RunPlan(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: plan (install|repair|uninstall) [FLAGS] [--otlp-targets LIST] [--hook-targets "
      "LIST] [--systemd-init yes|no]";
  if (args.empty() ||
      (args[0] != "install" && args[0] != "repair" && args[0] != "uninstall")) {
    return errors::New(std::string(kUsage));
  }
  const std::string op = args[0];
  auto root = std::make_unique<cli::Command>("wispen", "plan");
  root->AddCommand(cmd::NewEndpointCommand());
  cli::Command* command = root->FindChild("endpoint")->FindChild(op);
  cli::Flag& otlp = command->Flags().String("otlp-targets", 0, "", "OTLP runtimes to plan");
  cli::Flag& hook = command->Flags().String("hook-targets", 0, "", "hook runtimes to plan");
  cli::Flag& systemd = command->Flags().String("systemd-init", 0, "", "yes or no");
  cli::StringWriter text, err;
  command->run = [&](cli::Command& c, const std::vector<std::string>&) -> Status {
    if (!systemd.String().empty()) {
      if (systemd.String() != "yes" && systemd.String() != "no") {
        return errors::New("--systemd-init wants yes or no");
      }
      const bool on = systemd.String() == "yes";
      endpoint::service::systemdIsInit = [on] { return on; };
    }
    if (op == "uninstall") return cmd::printPlannedActions(text, cmd::plannedUninstallActions());
    auto kind = endpoint::service::ParseKind(cmd::storedString("service"));
    if (!kind) return kind.error();
    auto dashboard = cmd::dashboardSwitchOption();
    if (!dashboard) return dashboard.error();
    auto sync = cmd::sessionSyncOption(c);
    if (!sync) return sync.error();
    auto forward = cmd::otlpForwardOptions();
    if (!forward) return forward.error();
    return cmd::printPlannedActions(
        text, cmd::plannedInstallActions(op == "repair", *kind, cmd::splitCSV(otlp.String()),
                                         cmd::splitCSV(hook.String())));
  };
  root->SetOut(&text);
  root->SetErr(&err);
  root->silence_errors = true;
  std::vector<std::string> argv = {"endpoint"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto saved = endpoint::service::systemdIsInit;
  Status st = root->Execute(argv);
  endpoint::service::systemdIsInit = saved;
  out << text.str();
  return st;
}

Status RunHookTargetsCmd(std::span<const std::string> args, std::istream&, std::ostream& out) {
  bool all = false;
  std::string list, level = "user";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--all") {
      all = true;
    } else if (args[i] == "--harness" || args[i] == "--level") {
      auto v = FlagArg(args, i);
      if (!v) return v.error();
      (args[i - 1] == "--harness" ? list : level) = *v;
    } else {
      return errors::Errorf("unknown argument {}; usage: hooks targets [--all] [--harness LIST] "
                            "[--level L]",
                            args[i]);
    }
  }
  auto targets = cmd::hookTargets(all, list, level);
  if (!targets) return targets.error();
  for (const std::string& t : *targets) out << t << "\n";
  return {};
}

Status RunHookStatusesCmd(std::span<const std::string> args, std::istream&, std::ostream& out) {
  std::string level = "user", log_path;
  bool user_mode = true;
  std::vector<std::string> targets;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--level" || args[i] == "--log-path") {
      auto v = FlagArg(args, i);
      if (!v) return v.error();
      (args[i - 1] == "--level" ? level : log_path) = *v;
    } else if (args[i] == "--user" || args[i] == "--system") {
      user_mode = args[i] == "--user";
    } else {
      targets.push_back(args[i]);
    }
  }
  runtimelog::config::Config cfg = cmd::loadConfigForMode(user_mode, log_path);
  out << cmd::EncodeHookStatusMap(cmd::hookStatusesWithConfig(targets, cfg, level)) << "\n";
  return {};
}

Status RunEndpoint(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.size() != 2 || args[0] != "otlp-forward-harnesses") {
    return errors::New("usage: endpoint otlp-forward-harnesses TEXT");
  }
  auto names = cmd::otlpForwardHarnesses(args[1]);
  if (!names) return names.error();
  for (const std::string& n : *names) out << n << "\n";
  return {};
}

Status RunDashboardSwitch(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() == 1 && args[0] == "gate") return cmd::refuseDisabledDashboard();
  if (args.size() == 1 && args[0] == "status-line") {
    auto v = json::Parse(ReadAll(in));
    if (!v) return v.error();
    auto text = [&](std::string_view key) {
      const json::Value* m = v->Find(key);
      return m != nullptr && m->is_string() ? m->text() : std::string();
    };
    out << cmd::dashboardStatusLine(text("dashboard"), text("dashboard_error")) << "\n";
    return {};
  }
  return errors::New("usage: dashboard gate | dashboard status-line < status");
}

}  // namespace wispen::devkit
