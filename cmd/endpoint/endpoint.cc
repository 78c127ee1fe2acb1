// `wispen endpoint`: the endpoint agent's command group, its four top-level
// shortcuts, and every flag of these commands. Handlers stay with the code
// that builds them; a command whose handler this build does not carry is
// registered with its flags and answers "not available in this build".
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/endpoint/connect.h"
#include "cmd/commands.h"
#include "cmd/endpoint/collectors/codex/codex.h"
#include "cmd/endpoint/integrations/cowork.h"
#include "cmd/endpoint/dashboard/dashboard.h"
#include "cmd/endpoint/dashboard/access.h"
#include "cmd/endpoint/forwarders/destinations.h"
#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "cmd/endpoint/diagnostics/doctor.h"
#include "cmd/endpoint/diagnostics/inventory.h"
#include "cmd/endpoint/diagnostics/jobs.h"
#include "cmd/endpoint/diagnostics/validate.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/endpoint/install/onboarding.h"
#include "cmd/endpoint/integrations/openclaw_sessions.h"
#include "cmd/endpoint/forwarders/proxy.h"
#include "cmd/endpoint/status.h"
#include "cmd/endpoint/traces/traces.h"
#include "cmd/endpoint/install/uninstall.h"
#include "cmd/endpoint/install/update.h"
#include "cmd/endpoint/user_config.h"
#include "cmd/root.h"

namespace wispen::cmd {

namespace {

Status NotAvailable(cli::Command&, const std::vector<std::string>&) {
  return Error("not available in this build");
}

cli::Command& Group(cli::Command& parent, std::string use, std::string short_help,
                    bool hidden = false) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->hidden = hidden;
  return parent.AddCommand(std::move(c));
}

// A leaf: any arguments, no usage text after its errors, the given handler
// (or the not-available answer).
cli::Command& Leaf(cli::Command& parent, std::string use, std::string short_help,
                   bool hidden = false, cli::RunFunc run = nullptr) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->hidden = hidden;
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  c->run = run ? std::move(run) : cli::RunFunc(NotAvailable);
  return parent.AddCommand(std::move(c));
}

void Json(cli::Command& c, std::string help) {
  addStoredBool(c, "json", "json", false, std::move(help));
}

// Flag sets. -----------------------------------------------------------------

void DoctorFlags(cli::Command& c) {
  Json(c, "Print doctor results as JSON");
  addStoredBool(c, "doctor.fix", "fix", false, "Apply safe endpoint doctor remediations");
}

void StatusFlags(cli::Command& c) { Json(c, "Print status as JSON"); }

void InventoryFlags(cli::Command& c) {
  Json(c, "Print inventory as JSON");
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
  addStoredBool(c, "scheduled", "scheduled", false,
                "Internal: run as the scheduled inventory job")
      .hidden = true;
  addStoredString(c, "heartbeat.config", "config", "", "Endpoint config path");
  constexpr const char* kIgnored = "Ignored; kept for hook commands written by older versions";
  addStoredString(c, "heartbeat.working-dir", "working-dir", "", kIgnored).hidden = true;
  addStoredString(c, "heartbeat.trigger", "trigger", "", kIgnored).hidden = true;
  addStoredString(c, "heartbeat.trigger-harness", "trigger-harness", "", kIgnored).hidden = true;
  addJobEnvFlag(c);
  Json(c, "Print heartbeat result as JSON");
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
  Json(c, "Print the onboarding record as JSON");
  registerEndpointModeFlags(c, false);
}

// The commands below `endpoint` and the shortcuts that share their flags. ----

void AddDoctor(cli::Command& parent, std::string short_help) {
  cli::Command& c = Leaf(parent, "doctor", std::move(short_help), false, runEndpointDoctor);
  registerEndpointModeFlags(c);
  DoctorFlags(c);
}

void AddStatus(cli::Command& parent, std::string short_help) {
  cli::Command& c = Leaf(parent, "status", std::move(short_help), false, runEndpointStatus);
  c.args = cli::NoArgs();
  registerEndpointModeFlags(c);
  StatusFlags(c);
}

cli::Command& AddInventory(cli::Command& parent, std::string short_help) {
  cli::Command& c = Leaf(parent, "inventory", std::move(short_help), false, runEndpointInventory);
  registerEndpointModeFlags(c);
  InventoryFlags(c);
  return c;
}

void RegisterLifecycleCommands(cli::Command& endpoint) {
  cli::Command& install = Leaf(endpoint, "install", "Install local endpoint telemetry configuration",
                               false, runEndpointInstall);
  registerEndpointModeFlags(install);
  InstallFlags(install, false);

  AddStatus(endpoint, "Show local endpoint status");
  AddDoctor(endpoint, "Run local endpoint health checks");

  cli::Command& inventory =
      AddInventory(endpoint, "Show installed, configured, and observed endpoint inventory");
  cli::Command& heartbeat =
      Leaf(inventory, "heartbeat", "Write endpoint inventory heartbeat events", true,
           runEndpointInventoryHeartbeat);
  registerEndpointModeFlags(heartbeat);
  HeartbeatFlags(heartbeat);
  cli::Command& daemon = Leaf(inventory, "install-daemon",
                              "Internal: reconcile the scheduled inventory job with the endpoint "
                              "config",
                              true, runEndpointInventoryInstallDaemon);
  registerEndpointModeFlags(daemon);
  cli::Command& resolve = Leaf(inventory, "resolve-packages",
                               "Internal: name MCP server packages with the current user's "
                               "launcher config",
                               true, runEndpointInventoryResolvePackages);
  resolve.args = cli::NoArgs();

  cli::Command& discover = Leaf(endpoint, "discover", "Discover supported local AI agent runtimes",
                                false, runEndpointDiscover);
  discover.args = cli::NoArgs();
  registerEndpointModeFlags(discover);
  Json(discover, "Print discovery as JSON");
  addStoredBool(discover, "all", "all", false, "Discover all supported runtime targets");

  cli::Command& test_event =
      Leaf(endpoint, "test-event", "Write a synthetic endpoint validation event", false,
           runEndpointTestEvent);
  test_event.aliases = {"validate-pipeline"};
  registerEndpointModeFlags(test_event);
  Json(test_event, "Print validation stages as JSON");

  cli::Command& bundle =
      Leaf(endpoint, "bundle-diagnostics", "Write a redacted local diagnostics bundle", false,
           runEndpointBundleDiagnostics);
  registerEndpointModeFlags(bundle);
  addStoredString(bundle, "bundle.output", "output", "", "Output directory for diagnostics bundle");
  addStoredBool(bundle, "bundle.include-event-summaries", "include-event-summaries", false,
                "Include redacted event summaries");
  addStoredBool(bundle, "bundle.include-raw-events", "include-raw-events", false,
                "Include raw runtime JSONL events");

  cli::Command& uninstall = Leaf(endpoint, "uninstall", "Remove local endpoint service files",
                                 false, runEndpointUninstall);
  uninstall.args = cli::NoArgs();
  registerEndpointModeFlags(uninstall);
  addStoredBool(uninstall, "keep-logs", "keep-logs", false, "Keep runtime logs during uninstall");
  addStoredBool(uninstall, "keep-config", "keep-config", false,
                "Keep harness telemetry configuration during uninstall");
  addStoredBool(uninstall, "dry-run", "dry-run", false,
                "Print planned actions without changing endpoint files or services");

  cli::Command& repair = Leaf(endpoint, "repair",
                              "Repair local endpoint service and telemetry configuration", false,
                              runEndpointRepair);
  repair.args = cli::NoArgs();
  registerEndpointModeFlags(repair);
  InstallFlags(repair, true);

  cli::Command& dashboard = Leaf(endpoint, "dashboard", "Run the local Wispen endpoint dashboard",
                                false, runEndpointDashboard);
  dashboard.args = cli::NoArgs();
  DashboardFlags(dashboard);

  // Every argument, flags included, goes to the handler.
  cli::Command& enforcement =
      Leaf(endpoint, "enforcement", "Show whether policy enforcement for AI coding agents is on",
           false, runEndpointEnforcement);
  enforcement.disable_flag_parsing = true;

  cli::Command& onboarding =
      Leaf(endpoint, "onboarding", "Show or reset the one-time Wispen onboarding record", false,
           runEndpointOnboarding);
  OnboardingFlags(onboarding);
}

void TraceFilterFlags(cli::Command& c) {
  addStoredInt(c, "traces.limit", "limit", 100, "Limit returned traces or events");
  addStoredString(c, "traces.event-type", "event-type", "",
                  "Filter trace events by comma-separated type");
  addStoredString(c, "traces.harness", "harness", "",
                  "Filter events by harness (runtime log only)");
  addStoredString(c, "traces.repository", "repository", "",
                  "Filter events by repository substring (runtime log only)");
  addStoredString(c, "traces.since", "since", "",
                  "Filter events at or after an RFC3339 time (runtime log only)");
  addStoredString(c, "traces.until", "until", "",
                  "Filter events at or before an RFC3339 time (runtime log only)");
}

cli::Command& TraceLeaf(cli::Command& group, std::string use, std::string short_help,
                        cli::RunFunc run, size_t exact_args = 0) {
  cli::Command& c = Leaf(group, std::move(use), std::move(short_help), false, std::move(run));
  if (exact_args > 0) c.args = cli::ExactArgs(exact_args);
  registerEndpointModeFlags(c);
  Json(c, "Print machine-readable JSON");
  return c;
}

void RegisterTraceCommands(cli::Command& endpoint) {
  cli::Command& traces =
      Group(endpoint, "traces", "Search local endpoint traces and keep their history");
  TraceLeaf(traces, "status", "Show the local trace history's status", runEndpointTracesStatus);

  cli::Command& reindex =
      TraceLeaf(traces, "reindex", "Create or update the local trace history from the runtime log",
                runEndpointTracesReindex);
  reindex.long_help =
      "Create or update the local trace history (history.db) from the runtime log.\n"
      "\n"
      "The runtime log rotates after about 60MB, a day or two of agent activity. The local "
      "history keeps\n"
      "sessions after that, for --retention-days or until it reaches --max-size-mb, whichever "
      "comes\n"
      "first, and makes trace search faster. Every trace command keeps it up to date once it "
      "exists.";
  addStoredInt(reindex, "traces.retention-days", "retention-days", 0,
               "Keep traces whose last event is newer than this many days (default 90; kept once "
               "set)");
  addStoredInt(reindex, "traces.max-size-mb", "max-size-mb", 0,
               "Drop the oldest traces once the history reaches this size (default 1024; kept "
               "once set)");
  addStoredBool(reindex, "traces.rebuild", "rebuild", false,
                "Recompute search text and summaries from the stored events");

  cli::Command& list = TraceLeaf(traces, "list", "List local traces", runEndpointTracesList);
  TraceFilterFlags(list);
  addStoredString(list, "traces.query", "query", "", "Filter traces by text", 'q');
  addStoredInt(list, "traces.page", "page", 1, "Page number for trace listing");
  addStoredString(list, "traces.state", "state", "",
                  "Filter by sharing state: local_only, shared (including stale) or stale");
  addStoredString(list, "traces.visibility", "visibility", "", "Filter by sharing visibility");

  cli::Command& search =
      TraceLeaf(traces, "search <pattern>", "Search local trace metadata and indexed event text",
                runEndpointTracesSearch, 1);
  TraceFilterFlags(search);
  addStoredString(search, "traces.result-level", "result-level", "trace",
                  "Return trace or event results");

  cli::Command& show = TraceLeaf(traces, "show <trace-id>", "Show events from one local trace",
                                 runEndpointTracesShow, 1);
  addStoredInt(show, "traces.limit", "limit", 100, "Limit returned traces or events");
  addStoredString(show, "traces.event-type", "event-type", "",
                  "Filter trace events by comma-separated type");
  addStoredInt(show, "traces.offset", "offset", 1, "Start at this position in the filtered events");
  addStoredInt(show, "traces.around-event", "around-event", 0, "Center output on this event number");
  addStoredInt(show, "traces.before", "before", 3, "Events before --around-event");
  addStoredInt(show, "traces.after", "after", 3, "Events after --around-event");

  TraceLeaf(traces, "diff <trace-id-a> <trace-id-b>", "Compare two local traces side by side",
            runEndpointTracesDiff, 2);

  cli::Command& reset =
      Leaf(traces, "reset", "Delete the local trace history", false, runEndpointTracesReset);
  reset.long_help =
      "Delete the local trace history (history.db). The runtime log is not touched. Sessions the "
      "log has already rotated away cannot be recovered.";
  registerEndpointModeFlags(reset);
  addStoredBool(reset, "traces.yes", "yes", false, "Delete without asking");
}

// print-config and status of the integrations print their usage after an error.
cli::Command& IntegrationLeaf(cli::Command& group, std::string use, std::string short_help,
                              bool usage_on_error = false, cli::RunFunc run = nullptr) {
  cli::Command& c = Leaf(group, std::move(use), std::move(short_help), false, std::move(run));
  if (usage_on_error) c.silence_usage = false;
  registerEndpointModeFlags(c);
  return c;
}

void RegisterIntegrationCommands(cli::Command& endpoint) {
  cli::Command& integrations =
      Group(endpoint, "integrations", "Manage admin-configured endpoint integrations");
  cli::Command& validate =
      IntegrationLeaf(integrations, "validate", "Validate admin-configured endpoint integrations",
                      false, runEndpointIntegrationsValidate);
  addStoredBool(validate, "all", "all", false, "Validate all supported admin integrations");
  Json(validate, "Print validation as JSON");

  auto since = [](cli::Command& c, std::string_view a_runtime) {
    addStoredString(c, "integration.since", "since", "",
                    "Require " + std::string(a_runtime) + " event within this duration, such as 10m");
  };
  auto resource_attributes = [](cli::Command& c) {
    addStoredString(c, "cowork.resource-attributes", "resource-attributes", "",
                    "Optional Claude Cowork resource attributes");
  };

  cli::Command& cowork =
      Group(integrations, "claude-cowork", "Manage Claude Cowork OpenTelemetry integration");
  cli::Command& cowork_print =
      IntegrationLeaf(cowork, "print-config", "Print Claude Cowork OTLP setup guidance", true,
                      runEndpointCoworkPrintConfig);
  addStoredString(cowork_print, "cowork.headers", "headers", "",
                  "Optional OTLP headers to show in setup guidance");
  addStoredString(cowork_print, "cowork.endpoint", "endpoint", "",
                  "Public OTLP HTTPS endpoint to show in setup guidance");
  resource_attributes(cowork_print);
  cli::Command& cowork_setup =
      IntegrationLeaf(cowork, "setup", "Print or create Claude Cowork OTLP admin settings", false,
                      runEndpointCoworkSetup);
  resource_attributes(cowork_setup);
  addStoredString(cowork_setup, "cowork.endpoint", "endpoint", "",
                  "Public OTLP HTTPS endpoint reachable by Claude Cowork");
  addStoredString(cowork_setup, "cowork.headers", "headers", "",
                  "Optional OTLP headers for the Claude admin settings");
  addStoredBool(cowork_setup, "cowork.ngrok", "ngrok", false,
                "Create a temporary authenticated ngrok tunnel to the local OTLP HTTP receiver");
  addStoredBool(cowork_setup, "cowork.open", "open", false,
                "Open Claude Cowork admin settings in a browser");
  cli::Command& cowork_status =
      IntegrationLeaf(cowork, "status", "Show Claude Cowork endpoint integration status", true,
                      runEndpointCoworkStatus);
  StatusFlags(cowork_status);
  cli::Command& cowork_validate =
      IntegrationLeaf(cowork, "validate", "Validate whether Claude Cowork events are arriving",
                      false, runEndpointCoworkValidate);
  resource_attributes(cowork_validate);
  addStoredString(cowork_validate, "cowork.headers", "headers", "",
                  "Optional OTLP headers to show when validation fails");
  addStoredString(cowork_validate, "cowork.endpoint", "endpoint", "",
                  "Public OTLP HTTPS endpoint to show when validation fails");
  since(cowork_validate, "a Claude Cowork");

  cli::Command& openclaw =
      Group(integrations, "openclaw", "Manage OpenClaw Gateway OpenTelemetry integration");
  cli::Command& openclaw_print =
      IntegrationLeaf(openclaw, "print-config", "Print OpenClaw Gateway OTLP setup guidance", true,
                      runEndpointOpenClawPrintConfig);
  addStoredString(openclaw_print, "openclaw.endpoint", "endpoint", "",
                  "OTLP HTTP endpoint to show in setup guidance");
  cli::Command& openclaw_status =
      IntegrationLeaf(openclaw, "status", "Show OpenClaw Gateway endpoint integration status", true,
                      runEndpointOpenClawStatus);
  StatusFlags(openclaw_status);
  cli::Command& openclaw_validate = IntegrationLeaf(
      openclaw, "validate", "Validate whether OpenClaw OTLP-derived events are arriving", false,
      runEndpointOpenClawValidate);
  addStoredString(openclaw_validate, "openclaw.endpoint", "endpoint", "",
                  "OTLP HTTP endpoint to show when validation fails");
  since(openclaw_validate, "an OpenClaw");
  openclaw.AddCommand(NewEndpointOpenClawSessionsCommand());

  cli::Command& vscode =
      Group(integrations, "vscode", "Manage VS Code Copilot OpenTelemetry integration");
  auto vscode_flags = [](cli::Command& c) {
    addStoredString(c, "vscode.endpoint", "endpoint", "", "OTLP HTTP endpoint for VS Code Copilot");
    addStoredString(c, "vscode.workspace", "workspace", "",
                    "Workspace path for .vscode/settings.json");
    addStoredBool(c, "vscode.capture-content", "capture-content", false,
                  "Enable full Copilot prompt, response, tool argument, and tool result capture");
  };
  cli::Command& vscode_print =
      IntegrationLeaf(vscode, "print-config", "Print VS Code Copilot OpenTelemetry setup guidance",
                      true, runEndpointVSCodePrintConfig);
  vscode_flags(vscode_print);
  cli::Command& vscode_setup = IntegrationLeaf(
      vscode, "setup", "Configure VS Code Copilot OpenTelemetry for local Wispen collection", false,
      runEndpointVSCodeSetup);
  vscode_flags(vscode_setup);
  addStoredBool(vscode_setup, "dry-run", "dry-run", false,
                "Print VS Code setup guidance without changing settings");
  cli::Command& vscode_status = IntegrationLeaf(
      vscode, "status", "Show VS Code endpoint integration status", true, runEndpointVSCodeStatus);
  vscode_flags(vscode_status);
  StatusFlags(vscode_status);
  cli::Command& vscode_validate =
      IntegrationLeaf(vscode, "validate", "Validate whether VS Code events are arriving", false,
                      runEndpointVSCodeValidate);
  vscode_flags(vscode_validate);
  since(vscode_validate, "a VS Code");
}

// One flag of a command whose handler may live elsewhere.
struct flagSpec {
  std::string_view key;
  std::string_view name;
  cli::FlagKind kind;
  std::string_view value;  // the default as text ("true"/"false" for booleans)
  std::string_view help;
};

// Makes sure the command has each flag, bound to its key: a flag its own
// constructor registered is bound as it stands, a missing one is added.
void EnsureFlags(cli::Command& c, std::initializer_list<flagSpec> specs) {
  for (const flagSpec& f : specs) {
    if (cli::Flag* have = c.Flags().Lookup(f.name)) {
      bindStoredFlag(*have, f.key);
    } else if (f.kind == cli::FlagKind::kBool) {
      addStoredBool(c, f.key, std::string(f.name), f.value == "true", std::string(f.help));
    } else {
      addStoredString(c, f.key, std::string(f.name), std::string(f.value), std::string(f.help));
    }
  }
}

constexpr auto kBool = cli::FlagKind::kBool;
constexpr auto kText = cli::FlagKind::kString;
constexpr std::string_view kLevelHelp = "Hook install level: user or project";

// `built` is the hooks group as its own constructor builds it: it is kept
// with every subcommand and handler it carries, its flags are bound to the
// shared values, and the commands it does not carry yet are added with
// their flags and the not-available answer.
void RegisterHookCommands(cli::Command& endpoint, std::unique_ptr<cli::Command> built) {
  if (!built) built = std::make_unique<cli::Command>("hooks", "");
  built->short_help = "Manage endpoint hook integrations";
  cli::Command& hooks = endpoint.AddCommand(std::move(built));
  auto child = [&](std::string_view name, std::string short_help, bool hidden) -> cli::Command& {
    cli::Command* c = hooks.FindChild(name);
    if (c == nullptr) c = &Leaf(hooks, std::string(name), short_help, hidden);
    c->short_help = std::move(short_help);
    c->hidden = hidden;
    c->silence_usage = true;
    return *c;
  };
  const std::initializer_list<flagSpec> mode = {
      {"user", "user", kBool, "true", "Use per-user endpoint paths"},
      {"system", "system", kBool, "false",
       "Use system endpoint paths and the system collector service"},
      {"log-path", "log-path", kText, "", "Runtime JSONL log path"},
  };
  for (std::string_view name : {"install", "uninstall"}) {
    cli::Command& c = child(name,
                            name == "install" ? "Install endpoint hooks for supported harnesses"
                                              : "Uninstall endpoint hooks for supported harnesses",
                            false);
    EnsureFlags(c, mode);
    EnsureFlags(c, {{"hooks.harness", "harness", kText, "cursor", "Comma-separated hook harnesses"},
                    {"level", "level", kText, "user", kLevelHelp},
                    {"all", "all", kBool, "false", "Target all supported hook harnesses"},
                    {"dry-run", "dry-run", kBool, "false",
                     "Print planned hook actions without changing files"}});
  }
  cli::Command& status = child("status", "Show endpoint hook integration status", false);
  EnsureFlags(status, mode);
  EnsureFlags(status,
              {{"hooks.harness", "harness", kText, "cursor", "Comma-separated hook harnesses"},
               {"level", "level", kText, "user", kLevelHelp},
               {"json", "json", kBool, "false", "Print status as JSON"},
               {"all", "all", kBool, "false", "Show all supported hook harnesses"}});
  cli::Command& repair = child("repair-installed", "Refresh installed user hooks", true);
  EnsureFlags(repair, mode);
  EnsureFlags(repair, {{"hooks.harness", "harness", kText, "",
                        "Comma-separated hook harnesses to refresh; empty refreshes "
                        "already-installed Wispen hooks"},
                       {"level", "level", kText, "user", kLevelHelp},
                       {"json", "json", kBool, "false", "Print repair result as JSON"}});
}

void RegisterUserConfigCommands(cli::Command& endpoint) {
  cli::Command& user_config =
      Group(endpoint, "user-config", "Repair active user endpoint runtime configuration", true);
  cli::Command& repair =
      Leaf(user_config, "repair-installed",
           "Repair active console user runtime configuration for a system endpoint", true,
           runEndpointUserConfigRepairInstalled);
  registerEndpointModeFlags(repair);
  addStoredString(repair, "hooks.harness", "harness", "claude,codex,cursor",
                  "Comma-separated user runtime configs to repair");
  addStoredString(repair, "level", "level", "user", "Hook install level: user or project");
  Json(repair, "Print repair result as JSON");
  addStoredRepeatable(repair, "user-config.account", "account",
                      "Configure this account instead of the logged-in users (repeatable; Linux "
                      "and macOS only), for an account with no login session");

  cli::Command& apply = Leaf(user_config, "apply-native",
                             "Point this user's native runtime configs at the local collector",
                             true, runEndpointUserConfigApplyNative);
  apply.args = cli::NoArgs();
  addStoredString(apply, "apply-native.harness", "harness", "claude,codex",
                  "Comma-separated native runtime configs to write: claude, codex, gemini");
  addStoredInt(apply, "apply-native.grpc-port", "grpc-port", 4317,
               "Local collector OTLP gRPC port");
  addStoredBool(apply, "apply-native.claude-capture-model-context",
                "claude-capture-model-context", false, "Ask Claude Code for inline API bodies");
}

void RegisterConfigCommands(cli::Command& endpoint) {
  cli::Command& config =
      Group(endpoint, "config", "Inspect and safely update endpoint configuration");
  registerEndpointModeFlags(Leaf(config, "show",
                                 "Print endpoint configuration with secrets redacted", false,
                                 runEndpointConfigShow));
  registerEndpointModeFlags(Leaf(config, "validate", "Validate endpoint configuration", false,
                                 runEndpointConfigValidate));
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointCommand() {
  auto cmd =
      std::make_unique<cli::Command>("endpoint", "Manage the local Wispen endpoint agent");
  cmd->long_help =
      "Manage the open-source Wispen endpoint agent for local AI runtime\n"
      "discovery, telemetry collection, and Wazuh-compatible JSON logs.";
  RegisterLifecycleCommands(*cmd);
  RegisterTraceCommands(*cmd);
  RegisterIntegrationCommands(*cmd);
  RegisterHookCommands(*cmd, NewEndpointHooksCommand());
  RegisterUserConfigCommands(*cmd);
  RegisterConfigCommands(*cmd);

  // The session collectors' groups.
  cmd->AddCommand(NewEndpointClaudeCommand());
  cmd->AddCommand(NewEndpointClineCommand());
  cmd->AddCommand(NewEndpointCodexCommand());
  cmd->AddCommand(NewEndpointSessionsCommand());
  cmd->AddCommand(NewEndpointSpoolCommand());
  cmd->AddCommand(NewEndpointHermesCommand());
  cmd->AddCommand(NewEndpointGrokCommand());
  cmd->AddCommand(NewEndpointWarpCommand());
  cmd->AddCommand(NewEndpointHarness2Command());
  cmd->AddCommand(NewEndpointCursorCommand());
  cmd->AddCommand(NewEndpointOpenCodeCommand());
  cmd->AddCommand(NewEndpointKiloCommand());
  cmd->AddCommand(NewEndpointFactoryCommand());
  cmd->AddCommand(NewEndpointFxCommand());
  cmd->AddCommand(NewEndpointCopilotCommand());
  cmd->AddCommand(NewEndpointDshCommand());
  cmd->AddCommand(NewEndpointPiCommand());
  cmd->AddCommand(NewEndpointPrimeCommand());
  cmd->AddCommand(NewEndpointZedCommand());
  cmd->AddCommand(NewEndpointDevinCommand());
  cmd->AddCommand(NewEndpointAntigravityCommand());
  cmd->AddCommand(newEndpointConnectCommand());
  cmd->AddCommand(newEndpointDisconnectCommand());
  cmd->AddCommand(newEndpointProxyCommand());
  // The forwarding destination groups, in table order.
  for (auto& group : buildDestinationCommands()) cmd->AddCommand(std::move(group));
  cmd->AddCommand(newEndpointUpdateCommand());
  return cmd;
}

void AddEndpointShortcuts(cli::Command& root) {
  AddDoctor(root, "Alias for wispen endpoint doctor");
  AddStatus(root, "Alias for wispen endpoint status");
  AddInventory(root, "Alias for wispen endpoint inventory");
  cli::Command& traces = Leaf(root, "traces", "Browse local endpoint traces in the terminal", false,
                              runTopLevelTraces);
  registerEndpointModeFlags(traces);
}

}  // namespace wispen::cmd
