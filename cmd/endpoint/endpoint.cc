// `wispen endpoint`: the endpoint agent's command group, its four top-level
// shortcuts, and every flag of these commands (the traces, integrations,
// hooks, user-config and config subgroups in cmd/endpoint/subgroups.cc).
// Handlers stay with the code that builds them; a command whose handler this
// build does not carry is registered with its flags and answers "not
// available in this build".
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/connect.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/dashboard/dashboard.h"
#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "cmd/endpoint/diagnostics/doctor.h"
#include "cmd/endpoint/diagnostics/inventory.h"
#include "cmd/endpoint/diagnostics/jobs.h"
#include "cmd/endpoint/diagnostics/validate.h"
#include "cmd/endpoint/endpoint_detail.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/forwarders/destinations.h"
#include "cmd/endpoint/forwarders/proxy.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/endpoint/install/onboarding.h"
#include "cmd/endpoint/install/uninstall.h"
#include "cmd/endpoint/install/update.h"
#include "cmd/endpoint/status.h"
#include "cmd/endpoint/traces/traces.h"
#include "cmd/root.h"
#include "cmd/runtime_commands.h"
#include "runtimes/catalog/catalog.h"
#include "lib/errors/errors.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace endpoint_tree {

namespace {

Status NotAvailable(cli::Command&, const std::vector<std::string>&) {
  return Error("not available in this build");
}

}  // namespace

cli::Command& Group(cli::Command& parent, std::string use, std::string short_help, bool hidden) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->hidden = hidden;
  return parent.AddCommand(std::move(c));
}

// A leaf: any arguments, no usage text after its errors, the given handler
// (or the not-available answer).
std::unique_ptr<cli::Command> NewLeaf(std::string use, std::string short_help, bool hidden,
                                     cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->hidden = hidden;
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  c->run = run ? std::move(run) : cli::RunFunc(NotAvailable);
  return c;
}

cli::Command& Leaf(cli::Command& parent, std::string use, std::string short_help, bool hidden,
                   cli::RunFunc run) {
  return parent.AddCommand(
      NewLeaf(std::move(use), std::move(short_help), hidden, std::move(run)));
}

void Json(cli::Command& c, std::string help) {
  addStoredBool(c, "json", "json", false, std::move(help));
}

void StatusFlags(cli::Command& c) { Json(c, "Print status as JSON"); }

}  // namespace endpoint_tree

namespace {

// Flag sets. -----------------------------------------------------------------

void DoctorFlags(cli::Command& c) {
  endpoint_tree::Json(c, "Print doctor results as JSON");
  addStoredBool(c, "doctor.fix", "fix", false, "Apply safe endpoint doctor remediations");
}

void InventoryFlags(cli::Command& c) {
  endpoint_tree::Json(c, "Print inventory as JSON");
  addStoredBool(c, "all", "all", false, "Include all supported targets");
  addStoredBool(c, "inventory.mcp", "mcp", false,
                "Show only MCP server inventory and source configs");
  addStoredBool(c, "inventory.skills", "skills", false, "Show only local agent skill inventory");
  addStoredBool(c, "inventory.hooks", "hooks", false,
                "Show only hook integration and hook config inventory");
  addStoredBool(c, "inventory.contents", "contents", false,
                "Include redacted, size-limited config/hook/skill file contents and full MCP "
                "server definitions");
  addStoredBool(c, "inventory.write-event", "write-event", false,
                "Append inventory events to the endpoint runtime log");
}

void HeartbeatFlags(cli::Command& c) {
  addStoredBool(c, "heartbeat.force", "force", false,
                "Write the heartbeat even when inventory_heartbeat.enabled is false");
  addStoredBool(c, "scheduled", "scheduled", false, "Internal: run as the scheduled inventory job")
      .hidden = true;
  addStoredString(c, "heartbeat.config", "config", "", "Endpoint config path");
  constexpr const char* kIgnored = "Ignored; kept for hook commands written by older versions";
  addStoredString(c, "heartbeat.working-dir", "working-dir", "", kIgnored).hidden = true;
  addStoredString(c, "heartbeat.trigger", "trigger", "", kIgnored).hidden = true;
  addStoredString(c, "heartbeat.trigger-harness", "trigger-harness", "", kIgnored).hidden = true;
  addJobEnvFlag(c);
  endpoint_tree::Json(c, "Print heartbeat result as JSON");
}

void InstallFlags(cli::Command& c, bool repair) {
  addStoredString(c, "install.harness", "harness", "auto",
                  "Harnesses to configure: auto (detected runtimes), all, or a comma-separated "
                  "list");
  addStoredInt(c, "otlp-grpc-port", "otlp-grpc-port", 4317, "Local OTLP gRPC port");
  addStoredInt(c, "otlp-http-port", "otlp-http-port", 4318, "Local OTLP HTTP port");
  addStoredInt(c, "health-port", "health-port", 0,
               "Local collector health-check port; 0 derives it from --otlp-http-port (13133 "
               "with the default ports)");
  addStoredString(c, "collector", "collector", "", "Path to a wispen-otelcol binary");
  addStoredBool(c, "include-runtime-metrics", "include-runtime-metrics", false,
                "Include generic process/runtime OTLP metrics and harness operational metrics "
                "(OpenClaw, Copilot CLI) in the runtime JSONL log");
  addStoredBool(c, "include-codex-spans", "include-codex-spans", false,
                "Include high-volume Codex OTLP spans for troubleshooting");
  addStoredBool(c, "claude-capture-model-context", "claude-capture-model-context", false,
                "Record context Claude Code gives the model that no other event reports: the "
                "pages its WebFetch tool fetches and the MCP tool descriptions it shows the "
                "model. Turns on Claude Code's API body logs; the collector keeps only that "
                "context and drops every body");
  addStoredBool(c, "no-start", "no-start", false,
                "Write files without starting the collector service");
  if (!repair) {
    addStoredBool(c, "no-browser", "no-browser", false,
                  "During interactive setup, print the sign-in and dashboard URLs instead of "
                  "opening a browser");
  }
  addStoredString(c, "service", "service", "",
                  "Service manager to use: auto (default), launchd, systemd, or none for a "
                  "supervised collector process");
  addStoredBool(c, "dry-run", "dry-run", false,
                "Print planned actions without changing endpoint files or services");
  if (!repair) {
    addStoredBool(c, "no-backfill", "no-backfill", false,
                  "Skip reading the last 30 days of agent sessions from their local session "
                  "stores into the runtime log (also WISPEN_BACKFILL=0)");
    addStoredString(c, "email", "email", "",
                    "Your email, so Wispen knows who installed it when you do not sign in (also "
                    "WISPEN_EMAIL); never sent with your agent telemetry");
    addStoredBool(c, "connect", "connect", false,
                  "After installing, attempt to connect this endpoint to Wispen Cloud (user mode "
                  "uses the signed-in account; system mode opens browser approval)");
    addStoredString(c, "metadata-hash", "metadata-hash", "",
                    "Metadata-only forwarding: write content hashes, sizes and event ids plain "
                    "(as computed), keyed (HMACs under a key that stays on this machine, sizes "
                    "rounded up to a power of two) or omit (no hashes or sizes, ids keyed) "
                    "(defaults to the recorded choice, else plain); applies when this install "
                    "connects");
  }
  // Kept so older scripts still parse; the value is never read.
  cli::Command* self = &c;
  cli::Flag& retention = c.Flags().String(
      "content-retention", 0, "",
      "Deprecated no-op; Wispen always captures full content subject to redaction and size "
      "limits");
  retention.hidden = true;
  retention.on_set = [self](const cli::Flag&) {
    self->ErrOrStderr().Write(
        "Flag --content-retention has been deprecated, Wispen now always captures full "
        "content; this flag is ignored\n");
  };
  addStoredString(c, "log-access", "log-access", "",
                  "System log access: shared (hooks append to a log every account can write; the "
                  "default) or restricted (only the privileged collector writes it, hooks send "
                  "events over a local socket or, on Windows, a named pipe, and only root -- "
                  "SYSTEM and Administrators on Windows -- and the wispen-log group can read it). "
                  "Empty keeps the current mode. System installs only");
  addStoredList(c, "log-readers", "log-readers",
                "Accounts to add to the wispen-log group of a restricted system log, "
                "comma-separated (DOMAIN\\name on Windows). Members are only added, never "
                "removed; an account that cannot be added is reported without failing the "
                "install. System installs with --log-access restricted only");
  registerDashboardSwitchFlag(c);
  registerSplunkFlags(c);
  registerFalconFlags(c);
  registerOTLPForwardFlags(c);
  registerInstallSessionSyncFlags(c);
}

void DashboardFlags(cli::Command& c) {
  registerEndpointModeFlags(c);
  addStoredString(c, "dashboard.addr", "addr", "127.0.0.1:8765", "Local dashboard listen address");
  addStoredBool(c, "dashboard.open", "open", false, "Open the dashboard in a browser");
}

void OnboardingFlags(cli::Command& c) {
  addStoredBool(c, "onboarding.reset", "reset", false,
                "Clear the onboarding record so the question is asked again");
  addStoredBool(c, "onboarding.resend", "resend", false,
                "Retry a signup that could not be delivered");
  endpoint_tree::Json(c, "Print the onboarding record as JSON");
  registerEndpointModeFlags(c, false);
}

// The commands below `endpoint` and the shortcuts that share their flags. ----

std::unique_ptr<cli::Command> NewDoctorLeaf(std::string short_help) {
  auto c = endpoint_tree::NewLeaf("doctor", std::move(short_help), false, runEndpointDoctor);
  registerEndpointModeFlags(*c);
  DoctorFlags(*c);
  return c;
}

std::unique_ptr<cli::Command> NewStatusLeaf(std::string short_help) {
  auto c = endpoint_tree::NewLeaf("status", std::move(short_help), false, runEndpointStatus);
  c->args = cli::NoArgs();
  registerEndpointModeFlags(*c);
  endpoint_tree::StatusFlags(*c);
  return c;
}

std::unique_ptr<cli::Command> NewInventoryLeaf(std::string short_help) {
  auto c =
      endpoint_tree::NewLeaf("inventory", std::move(short_help), false, runEndpointInventory);
  registerEndpointModeFlags(*c);
  InventoryFlags(*c);
  return c;
}

void RegisterLifecycleCommands(cli::Command& endpoint) {
  cli::Command& install =
      endpoint_tree::Leaf(endpoint, "install", "Install local endpoint telemetry configuration",
                          false, runEndpointInstall);
  registerEndpointModeFlags(install);
  InstallFlags(install, false);

  endpoint.AddCommand(NewStatusLeaf("Show local endpoint status"));
  endpoint.AddCommand(NewDoctorLeaf("Run local endpoint health checks"));

  cli::Command& inventory = endpoint.AddCommand(
      NewInventoryLeaf("Show installed, configured, and observed endpoint inventory"));
  cli::Command& heartbeat =
      endpoint_tree::Leaf(inventory, "heartbeat", "Write endpoint inventory heartbeat events", true,
                          runEndpointInventoryHeartbeat);
  registerEndpointModeFlags(heartbeat);
  HeartbeatFlags(heartbeat);
  cli::Command& daemon =
      endpoint_tree::Leaf(inventory, "install-daemon",
                          "Internal: reconcile the scheduled inventory job with the endpoint "
                          "config",
                          true, runEndpointInventoryInstallDaemon);
  registerEndpointModeFlags(daemon);
  cli::Command& resolve =
      endpoint_tree::Leaf(inventory, "resolve-packages",
                          "Internal: name MCP server packages with the current user's "
                          "launcher config",
                          true, runEndpointInventoryResolvePackages);
  resolve.args = cli::NoArgs();

  cli::Command& discover =
      endpoint_tree::Leaf(endpoint, "discover", "Discover supported local AI agent runtimes", false,
                          runEndpointDiscover);
  discover.args = cli::NoArgs();
  registerEndpointModeFlags(discover);
  endpoint_tree::Json(discover, "Print discovery as JSON");
  addStoredBool(discover, "all", "all", false, "Discover all supported runtime targets");

  cli::Command& test_event =
      endpoint_tree::Leaf(endpoint, "test-event", "Write a synthetic endpoint validation event",
                          false, runEndpointTestEvent);
  test_event.aliases = {"validate-pipeline"};
  registerEndpointModeFlags(test_event);
  endpoint_tree::Json(test_event, "Print validation stages as JSON");

  cli::Command& bundle = endpoint_tree::Leaf(endpoint, "bundle-diagnostics",
                                             "Write a redacted local diagnostics bundle", false,
                                             runEndpointBundleDiagnostics);
  registerEndpointModeFlags(bundle);
  addStoredString(bundle, "bundle.output", "output", "", "Output directory for diagnostics bundle");
  addStoredBool(bundle, "bundle.include-event-summaries", "include-event-summaries", false,
                "Include redacted event summaries");
  addStoredBool(bundle, "bundle.include-raw-events", "include-raw-events", false,
                "Include raw runtime JSONL events");

  cli::Command& uninstall = endpoint_tree::Leaf(
      endpoint, "uninstall", "Remove local endpoint service files", false, runEndpointUninstall);
  uninstall.args = cli::NoArgs();
  registerEndpointModeFlags(uninstall);
  addStoredBool(uninstall, "keep-logs", "keep-logs", false, "Keep runtime logs during uninstall");
  addStoredBool(uninstall, "keep-config", "keep-config", false,
                "Keep harness telemetry configuration during uninstall");
  addStoredBool(uninstall, "dry-run", "dry-run", false,
                "Print planned actions without changing endpoint files or services");
  addStoredBool(uninstall, "purge", "purge", false,
                "Also remove everything else of Wispen's own: rules, staged events and the "
                "copies of runtime settings taken before the install");

  cli::Command& repair = endpoint_tree::Leaf(
      endpoint, "repair", "Repair local endpoint service and telemetry configuration", false,
      runEndpointRepair);
  repair.args = cli::NoArgs();
  registerEndpointModeFlags(repair);
  InstallFlags(repair, true);

  cli::Command& dashboard =
      endpoint_tree::Leaf(endpoint, "dashboard", "Run the local Wispen endpoint dashboard", false,
                          runEndpointDashboard);
  dashboard.args = cli::NoArgs();
  DashboardFlags(dashboard);

  // Every argument, flags included, goes to the handler.
  cli::Command& enforcement = endpoint_tree::Leaf(
      endpoint, "enforcement", "Show whether policy enforcement for AI coding agents is on", false,
      runEndpointEnforcement);
  enforcement.disable_flag_parsing = true;

  cli::Command& onboarding = endpoint_tree::Leaf(
      endpoint, "onboarding", "Show or reset the one-time Wispen onboarding record", false,
      runEndpointOnboarding);
  OnboardingFlags(onboarding);
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointCommand() {
  auto cmd = std::make_unique<cli::Command>("endpoint", "Manage the local Wispen endpoint agent");
  cmd->long_help =
      "Manage the open-source Wispen endpoint agent for local AI runtime\n"
      "discovery, telemetry collection, and Wazuh-compatible JSON logs.";
  RegisterLifecycleCommands(*cmd);
  endpoint_tree::RegisterTraceCommands(*cmd);
  endpoint_tree::RegisterIntegrationCommands(*cmd);
  endpoint_tree::RegisterHookCommands(*cmd, NewEndpointHooksCommand());
  endpoint_tree::RegisterUserConfigCommands(*cmd);
  endpoint_tree::RegisterConfigCommands(*cmd);

  // Each runtime's own group (its collector's sync and status, and what
  // else it has), in the order of the runtime list.
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (auto group = CommandsOf(d.runtime).endpoint_group) cmd->AddCommand(group());
  });
  cmd->AddCommand(NewEndpointSessionsCommand());
  cmd->AddCommand(NewEndpointSpoolCommand());
  cmd->AddCommand(newEndpointConnectCommand());
  cmd->AddCommand(newEndpointDisconnectCommand());
  cmd->AddCommand(newEndpointProxyCommand());
  // The forwarding destination groups, in table order.
  for (auto& group : buildDestinationCommands()) cmd->AddCommand(std::move(group));
  cmd->AddCommand(newEndpointUpdateCommand());
  return cmd;
}

std::unique_ptr<cli::Command> NewDoctorShortcutCommand() {
  return NewDoctorLeaf("Alias for wispen endpoint doctor");
}

std::unique_ptr<cli::Command> NewStatusShortcutCommand() {
  return NewStatusLeaf("Alias for wispen endpoint status");
}

std::unique_ptr<cli::Command> NewInventoryShortcutCommand() {
  return NewInventoryLeaf("Alias for wispen endpoint inventory");
}

namespace {

// The browser takes no arguments. A word after it is most often one of the
// trace subcommands, which live under `wispen endpoint traces`: the error
// names that command, or the group when the word is none of them.
Status tracesShortcutArgs(const cli::Command& c, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  cli::Command endpoint("endpoint", "");
  endpoint_tree::RegisterTraceCommands(endpoint);
  const cli::Command* group = endpoint.FindChild("traces");
  const cli::Command* sub = group ? group->FindChild(args[0]) : nullptr;
  if (sub)
    return errors::Errorf("{} takes no arguments; to run {}, use \"wispen endpoint traces {}\"",
                          textquote::Quote(c.CommandPath()), textquote::Quote(args[0]),
                          sub->Name());
  return errors::Errorf(
      "unknown command {} for {}; it takes no arguments (the trace commands are under "
      "\"wispen endpoint traces\")",
      textquote::Quote(args[0]), textquote::Quote(c.CommandPath()));
}

}  // namespace

std::unique_ptr<cli::Command> NewTracesShortcutCommand() {
  auto c = endpoint_tree::NewLeaf("traces", "Browse local endpoint traces in the terminal", false,
                                  runTopLevelTraces);
  c->args = tracesShortcutArgs;
  registerEndpointModeFlags(*c);
  return c;
}

}  // namespace wispen::cmd
