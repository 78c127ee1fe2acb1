// The endpoint command tree against its table: names, helps, visibility and
// every flag; help output; hidden commands; shared flag values.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/diagnostics/jobs.h"
#include "cmd/endpoint/flags.h"
#include "cmd/root.h"
#include "internal/consoleuser/consoleuser.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

struct FlagRow {
  std::string name;
  std::string type;  // "" bool, "string", "int", "strings"
  std::string def;
  std::string help;
  bool hidden = false;
};
using Flags = std::vector<FlagRow>;

Flags operator+(Flags a, const Flags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Flags kMode = {
    {"user", "", "true", "Use per-user endpoint paths"},
    {"system", "", "false", "Use system endpoint paths and the system collector service"},
    {"log-path", "string", "", "Runtime JSONL log path"},
};
const Flags kDoctor = {{"json", "", "false", "Print doctor results as JSON"},
                       {"fix", "", "false", "Apply safe endpoint doctor remediations"}};
const Flags kStatus = {{"json", "", "false", "Print status as JSON"}};
const Flags kSyncMode = {{"json", "", "false", "Print the result as JSON"},
                         {"user", "", "true", "Use per-user endpoint paths"},
                         {"system", "", "false", "Use system endpoint paths"}};
const Flags kOpenClawSessions = {
    {"openclaw-dir", "string", "",
     "OpenClaw state directory (default $OPENCLAW_STATE_DIR or ~/.openclaw)"},
    {"state", "string", "",
     "Collector cursor file (default ~/.wispen/endpoint/state/openclaw-sessions.json)"}};
const Flags kInventory = {
    {"json", "", "false", "Print inventory as JSON"},
    {"all", "", "false", "Include all supported targets"},
    {"mcp", "", "false", "Show only MCP server inventory and source configs"},
    {"skills", "", "false", "Show only local agent skill inventory"},
    {"hooks", "", "false", "Show only hook integration and hook config inventory"},
    {"contents", "", "false",
     "Include redacted, size-limited config/hook/skill file contents and full MCP server "
     "definitions"},
    {"write-event", "", "false", "Append inventory events to the endpoint runtime log"},
};
const std::string kIgnored = "Ignored; kept for hook commands written by older versions";
const Flags kHeartbeat = {
    {"force", "", "false", "Write the heartbeat even when inventory_heartbeat.enabled is false"},
    {"scheduled", "", "false", "Internal: run as the scheduled inventory job", true},
    {"config", "string", "", "Endpoint config path"},
    {"working-dir", "string", "", kIgnored, true},
    {"trigger", "string", "", kIgnored, true},
    {"trigger-harness", "string", "", kIgnored, true},
    {"job-env", "string", "", "Internal: file holding the scheduled job's environment", true},
    {"json", "", "false", "Print heartbeat result as JSON"},
};
const Flags kTraceJSON = {{"json", "", "false", "Print machine-readable JSON"}};
const Flags kLimitType = {
    {"limit", "int", "100", "Limit returned traces or events"},
    {"event-type", "string", "", "Filter trace events by comma-separated type"},
};
const Flags kTraceFilters =
    kLimitType + Flags{
                     {"harness", "string", "", "Filter events by harness (runtime log only)"},
                     {"repository", "string", "",
                      "Filter events by repository substring (runtime log only)"},
                     {"since", "string", "",
                      "Filter events at or after an RFC3339 time (runtime log only)"},
                     {"until", "string", "",
                      "Filter events at or before an RFC3339 time (runtime log only)"},
                 };
const std::string kDryRunHelp = "Print planned actions without changing endpoint files or services";

Flags InstallSet(bool repair) {
  Flags f = {
      {"harness", "string", "auto",
       "Harnesses to configure: auto (detected runtimes), all, or a comma-separated list"},
      {"otlp-grpc-port", "int", "4317", "Local OTLP gRPC port"},
      {"otlp-http-port", "int", "4318", "Local OTLP HTTP port"},
      {"health-port", "int", "0",
       "Local collector health-check port; 0 derives it from --otlp-http-port (13133 with the "
       "default ports)"},
      {"collector", "string", "", "Path to a wispen-otelcol binary"},
      {"include-runtime-metrics", "", "false",
       "Include generic process/runtime OTLP metrics and harness operational metrics (OpenClaw, "
       "Copilot CLI) in the runtime JSONL log"},
      {"include-codex-spans", "", "false",
       "Include high-volume Codex OTLP spans for troubleshooting"},
      {"claude-capture-model-context", "", "false",
       "Record context Claude Code gives the model that no other event reports: the pages its "
       "WebFetch tool fetches and the MCP tool descriptions it shows the model. Turns on Claude "
       "Code's API body logs; the collector keeps only that context and drops every body"},
      {"no-start", "", "false", "Write files without starting the collector service"},
  };
  if (!repair) {
    f.push_back({"no-browser", "", "false",
                 "During interactive setup, print the sign-in and dashboard URLs instead of "
                 "opening a browser"});
  }
  f.push_back({"service", "string", "",
               "Service manager to use: auto (default), launchd, systemd, or none for a "
               "supervised collector process"});
  f.push_back({"dry-run", "", "false", kDryRunHelp});
  if (!repair) {
    f = f + Flags{
                {"no-backfill", "", "false",
                 "Skip reading the last 30 days of agent sessions from their local session "
                 "stores into the runtime log (also WISPEN_BACKFILL=0)"},
                {"email", "string", "",
                 "Your email, so Wispen knows who installed it when you do not sign in (also "
                 "WISPEN_EMAIL); never sent with your agent telemetry"},
                {"connect", "", "false",
                 "After installing, attempt to connect this endpoint to Wispen Cloud (user mode "
                 "uses the signed-in account; system mode opens browser approval)"},
                {"metadata-hash", "string", "",
                 "Metadata-only forwarding: write content hashes, sizes and event ids plain (as "
                 "computed), keyed (HMACs under a key that stays on this machine, sizes rounded "
                 "up to a power of two) or omit (no hashes or sizes, ids keyed) (defaults to the "
                 "recorded choice, else plain); applies when this install connects"},
            };
  }
  return f + Flags{
                 {"content-retention", "string", "",
                  "Deprecated no-op; Wispen always captures full content subject to redaction "
                  "and size limits",
                  true},
                 {"log-access", "string", "",
                  "System log access: shared (hooks append to a log every account can write; "
                  "the default) or restricted (only the privileged collector writes it, hooks "
                  "send events over a local socket or, on Windows, a named pipe, and only root "
                  "-- SYSTEM and Administrators on Windows -- and the wispen-log group can read "
                  "it). Empty keeps the current mode. System installs only"},
                 {"log-readers", "strings", "[]",
                  "Accounts to add to the wispen-log group of a restricted system log, "
                  "comma-separated (DOMAIN\\name on Windows). Members are only added, never "
                  "removed; an account that cannot be added is reported without failing the "
                  "install. System installs with --log-access restricted only"},
                 {"dashboard", "string", "",
                  "Local dashboard for every account on this machine: enabled (the default) or "
                  "disabled. Applies to a system install (--system); empty keeps the recorded "
                  "setting"},
                 {"splunk-hec-endpoint", "string", "", "Splunk HEC endpoint URL"},
                 {"splunk-hec-token", "string", "",
                  "Splunk HEC token (or set WISPEN_SPLUNK_HEC_TOKEN, which keeps it off the "
                  "command line; the flag wins)"},
                 {"splunk-index", "string", "", "Optional Splunk index"},
                 {"splunk-source", "string", "wispen-endpoint-agent", "Optional Splunk source"},
                 {"splunk-sourcetype", "string", "wispen:endpoint", "Optional Splunk sourcetype"},
                 {"splunk-insecure-skip-verify", "", "false",
                  "Skip Splunk HEC TLS certificate verification"},
                 {"splunk-ca-file", "string", "",
                  "Optional CA certificate path for Splunk HEC TLS verification"},
                 {"falcon-hec-endpoint", "string", "", "Falcon LogScale HEC endpoint URL"},
                 {"falcon-hec-token", "string", "",
                  "Falcon LogScale ingest token (or set WISPEN_FALCON_HEC_TOKEN, which keeps it "
                  "off the command line; the flag wins)"},
                 {"falcon-index", "string", "",
                  "Optional Falcon LogScale repository for multi-repository tokens"},
                 {"falcon-source", "string", "wispen-endpoint-agent",
                  "Optional Falcon LogScale source"},
                 {"falcon-sourcetype", "string", "json",
                  "Optional Falcon LogScale parser or sourcetype"},
                 {"falcon-insecure-skip-verify", "", "false",
                  "Skip Falcon LogScale HEC TLS certificate verification"},
                 {"falcon-ca-file", "string", "",
                  "Optional CA certificate path for Falcon LogScale HEC TLS verification"},
                 {"otlp-forward-endpoint", "string", "",
                  "Also forward Claude Code and Codex OTLP the local collector receives, with "
                  "secrets redacted, to this OTLP endpoint (host:port or URL for grpc, base URL "
                  "for http/protobuf)"},
                 {"otlp-forward-protocol", "string", "grpc",
                  "OTLP forward protocol: grpc or http/protobuf"},
                 {"otlp-forward-harness", "string", "",
                  "Runtimes whose OTLP the forward carries, comma-separated (default "
                  "claude,codex); other sources, such as the browser extension, stay local"},
                 {"otlp-forward-header", "string", "",
                  "Header sent with every OTLP forward export, as name=value (repeatable; or set "
                  "WISPEN_OTLP_FORWARD_HEADERS, one name=value a line, which keeps them off the "
                  "command line; the flag wins)"},
                 {"otlp-forward-insecure", "", "false",
                  "Send the OTLP forward without TLS (gRPC plaintext)"},
                 {"otlp-forward-insecure-skip-verify", "", "false",
                  "Skip TLS certificate verification for the OTLP forward"},
                 {"otlp-forward-ca-file", "string", "",
                  "Optional CA certificate path for OTLP forward TLS verification"},
                 {"no-otlp-forward", "", "false", "Remove a configured OTLP forward"},
                 {"session-sync", "", "false",
                  "Turn on the scheduled session sync: every 15 minutes, read new records from "
                  "the agent runtimes' local session stores into the runtime log (kept by repair "
                  "and upgrades)"},
                 {"no-session-sync", "", "false", "Turn off the scheduled session sync"},
             };
}

const std::string kLevelHelp = "Hook install level: user or project";
Flags HookSet(const std::string& harness) {
  return {{"harness", "string", harness, "Comma-separated hook harnesses"},
          {"level", "string", "user", kLevelHelp}};
}
const Flags kHookInstall = {
    {"all", "", "false", "Target all supported hook harnesses"},
    {"dry-run", "", "false", "Print planned hook actions without changing files"}};
const Flags kVSCode = {
    {"endpoint", "string", "", "OTLP HTTP endpoint for VS Code Copilot"},
    {"workspace", "string", "", "Workspace path for .vscode/settings.json"},
    {"capture-content", "", "false",
     "Enable full Copilot prompt, response, tool argument, and tool result capture"},
};
const Flags kCoworkAttributes = {
    {"resource-attributes", "string", "", "Optional Claude Cowork resource attributes"}};

struct CmdRow {
  std::string path;
  std::string short_help;
  bool hidden = false;
  Flags flags;
  // Prints its usage after an error (groups and the integrations' print-config and status).
  bool usage_on_error = false;
};

std::vector<CmdRow> Table() {
  const std::string kUC = "endpoint user-config";
  return {
      {"endpoint", "Manage the local Wispen endpoint agent", false, {}, true},
      {"doctor", "Alias for wispen endpoint doctor", false, kMode + kDoctor},
      {"status", "Alias for wispen endpoint status", false, kMode + kStatus},
      {"inventory", "Alias for wispen endpoint inventory", false, kMode + kInventory},
      {"traces", "Browse local endpoint traces in the terminal", false, kMode},
      {"endpoint install", "Install local endpoint telemetry configuration", false,
       kMode + InstallSet(false)},
      {"endpoint status", "Show local endpoint status", false, kMode + kStatus},
      {"endpoint doctor", "Run local endpoint health checks", false, kMode + kDoctor},
      {"endpoint inventory", "Show installed, configured, and observed endpoint inventory", false,
       kMode + kInventory},
      {"endpoint inventory heartbeat", "Write endpoint inventory heartbeat events", true,
       kMode + kHeartbeat},
      {"endpoint inventory install-daemon",
       "Internal: reconcile the scheduled inventory job with the endpoint config", true, kMode},
      {"endpoint inventory resolve-packages",
       "Internal: name MCP server packages with the current user's launcher config", true, {}},
      {"endpoint discover", "Discover supported local AI agent runtimes", false,
       kMode + Flags{{"json", "", "false", "Print discovery as JSON"},
                     {"all", "", "false", "Discover all supported runtime targets"}}},
      {"endpoint enforcement", "Show whether policy enforcement for AI coding agents is on", false,
       {}},
      {"endpoint test-event", "Write a synthetic endpoint validation event", false,
       kMode + Flags{{"json", "", "false", "Print validation stages as JSON"}}},
      {"endpoint bundle-diagnostics", "Write a redacted local diagnostics bundle", false,
       kMode + Flags{{"output", "string", "", "Output directory for diagnostics bundle"},
                     {"include-event-summaries", "", "false", "Include redacted event summaries"},
                     {"include-raw-events", "", "false", "Include raw runtime JSONL events"}}},
      {"endpoint uninstall", "Remove local endpoint service files", false,
       kMode + Flags{{"keep-logs", "", "false", "Keep runtime logs during uninstall"},
                     {"keep-config", "", "false",
                      "Keep harness telemetry configuration during uninstall"},
                     {"dry-run", "", "false", kDryRunHelp},
                     {"purge", "", "false",
                      "Also remove everything else of Wispen's own: rules, staged events and the "
                      "copies of runtime settings taken before the install"}}},
      {"endpoint repair", "Repair local endpoint service and telemetry configuration", false,
       kMode + InstallSet(true)},
      {"endpoint dashboard", "Run the local Wispen endpoint dashboard", false,
       kMode + Flags{{"addr", "string", "127.0.0.1:8765", "Local dashboard listen address"},
                     {"open", "", "false", "Open the dashboard in a browser"}}},
      {"endpoint onboarding", "Show or reset the one-time Wispen onboarding record", false,
       Flags{{"reset", "", "false", "Clear the onboarding record so the question is asked again"},
             {"resend", "", "false", "Retry a signup that could not be delivered"},
             {"json", "", "false", "Print the onboarding record as JSON"},
             kMode[0], kMode[1]}},
      {"endpoint traces", "Search local endpoint traces and keep their history", false, {}, true},
      {"endpoint traces status", "Show the local trace history's status", false,
       kMode + kTraceJSON},
      {"endpoint traces reindex", "Create or update the local trace history from the runtime log",
       false,
       kMode + kTraceJSON +
           Flags{{"retention-days", "int", "0",
                  "Keep traces whose last event is newer than this many days (default 90; kept "
                  "once set)"},
                 {"max-size-mb", "int", "0",
                  "Drop the oldest traces once the history reaches this size (default 1024; kept "
                  "once set)"},
                 {"rebuild", "", "false",
                  "Recompute search text and summaries from the stored events"}}},
      {"endpoint traces list", "List local traces", false,
       kMode + kTraceJSON + kTraceFilters +
           Flags{{"query", "string", "", "Filter traces by text"},
                 {"page", "int", "1", "Page number for trace listing"},
                 {"state", "string", "",
                  "Filter by sharing state: local_only, shared (including stale) or stale"},
                 {"visibility", "string", "", "Filter by sharing visibility"}}},
      {"endpoint traces search", "Search local trace metadata and indexed event text", false,
       kMode + kTraceJSON + kTraceFilters +
           Flags{{"result-level", "string", "trace", "Return trace or event results"}}},
      {"endpoint traces show", "Show events from one local trace", false,
       kMode + kTraceJSON + kLimitType +
           Flags{{"offset", "int", "1", "Start at this position in the filtered events"},
                 {"around-event", "int", "0", "Center output on this event number"},
                 {"before", "int", "3", "Events before --around-event"},
                 {"after", "int", "3", "Events after --around-event"}}},
      {"endpoint traces diff", "Compare two local traces side by side", false,
       kMode + kTraceJSON},
      {"endpoint traces reset", "Delete the local trace history", false,
       kMode + Flags{{"yes", "", "false", "Delete without asking"}}},
      {"endpoint integrations", "Manage admin-configured endpoint integrations", false, {}, true},
      {"endpoint integrations validate", "Validate admin-configured endpoint integrations", false,
       kMode + Flags{{"all", "", "false", "Validate all supported admin integrations"},
                     {"json", "", "false", "Print validation as JSON"}}},
      {"endpoint integrations claude-cowork", "Manage Claude Cowork OpenTelemetry integration",
       false, {}, true},
      {"endpoint integrations claude-cowork print-config",
       "Print Claude Cowork OTLP setup guidance", false,
       kMode +
           Flags{{"headers", "string", "", "Optional OTLP headers to show in setup guidance"},
                 {"endpoint", "string", "",
                  "Public OTLP HTTPS endpoint to show in setup guidance"}} +
           kCoworkAttributes,
       true},
      {"endpoint integrations claude-cowork setup",
       "Print or create Claude Cowork OTLP admin settings", false,
       kMode + kCoworkAttributes +
           Flags{{"endpoint", "string", "",
                  "Public OTLP HTTPS endpoint reachable by Claude Cowork"},
                 {"headers", "string", "", "Optional OTLP headers for the Claude admin settings"},
                 {"ngrok", "", "false",
                  "Create a temporary authenticated ngrok tunnel to the local OTLP HTTP receiver"},
                 {"open", "", "false", "Open Claude Cowork admin settings in a browser"}}},
      {"endpoint integrations claude-cowork status",
       "Show Claude Cowork endpoint integration status", false, kMode + kStatus, true},
      {"endpoint integrations claude-cowork validate",
       "Validate whether Claude Cowork events are arriving", false,
       kMode + kCoworkAttributes +
           Flags{{"headers", "string", "", "Optional OTLP headers to show when validation fails"},
                 {"endpoint", "string", "",
                  "Public OTLP HTTPS endpoint to show when validation fails"},
                 {"since", "string", "",
                  "Require a Claude Cowork event within this duration, such as 10m"}}},
      {"endpoint integrations openclaw", "Manage OpenClaw Gateway OpenTelemetry integration",
       false, {}, true},
      {"endpoint integrations openclaw print-config",
       "Print OpenClaw Gateway OTLP setup guidance", false,
       kMode + Flags{{"endpoint", "string", "", "OTLP HTTP endpoint to show in setup guidance"}},
       true},
      {"endpoint integrations openclaw status",
       "Show OpenClaw Gateway endpoint integration status", false, kMode + kStatus, true},
      {"endpoint integrations openclaw validate",
       "Validate whether OpenClaw OTLP-derived events are arriving", false,
       kMode + Flags{{"endpoint", "string", "",
                      "OTLP HTTP endpoint to show when validation fails"},
                     {"since", "string", "",
                      "Require an OpenClaw event within this duration, such as 10m"}}},
      {"endpoint integrations openclaw sessions",
       "Collect telemetry from OpenClaw committed session files", false, {}, true},
      {"endpoint integrations openclaw sessions sync",
       "Read new OpenClaw session records into the runtime log", false,
       kOpenClawSessions + kSyncMode +
           Flags{{"log-path", "string", "", "Runtime JSONL log path (default resolved endpoint log)"},
                 {"print", "", "false",
                  "Print mapped events as JSON without writing them or advancing the cursor (dry "
                  "run)"},
                 {"watch", "", "false",
                  "Sweep continuously on --interval (default: one sweep then exit)"},
                 {"interval", "duration", "1m0s", "Sweep interval for --watch"},
                 {"rotate-bytes", "int", "0",
                  "Rotate the runtime log at this many bytes while this sync writes it (default "
                  "10485760, the size every Wispen writer uses; must not be smaller)"},
                 {"jobs", "int", "0",
                  "Threads that decode a session file's lines (0: every core this process may run "
                  "on)"}}},
      {"endpoint integrations openclaw sessions status",
       "Show OpenClaw session files and collection progress", false,
       kOpenClawSessions + kSyncMode},
      {"endpoint integrations vscode", "Manage VS Code Copilot OpenTelemetry integration", false,
       {}, true},
      {"endpoint integrations vscode print-config",
       "Print VS Code Copilot OpenTelemetry setup guidance", false, kMode + kVSCode, true},
      {"endpoint integrations vscode setup",
       "Configure VS Code Copilot OpenTelemetry for local Wispen collection", false,
       kMode + kVSCode +
           Flags{{"dry-run", "", "false",
                  "Print VS Code setup guidance without changing settings"}}},
      {"endpoint integrations vscode status", "Show VS Code endpoint integration status", false,
       kMode + kVSCode + kStatus, true},
      {"endpoint integrations vscode validate", "Validate whether VS Code events are arriving",
       false,
       kMode + kVSCode +
           Flags{{"since", "string", "",
                  "Require a VS Code event within this duration, such as 10m"}}},
      {"endpoint hooks", "Manage endpoint hook integrations", false, {}, true},
      {"endpoint hooks install", "Install endpoint hooks for supported harnesses", false,
       kMode + HookSet("cursor") + kHookInstall},
      {"endpoint hooks uninstall", "Uninstall endpoint hooks for supported harnesses", false,
       kMode + HookSet("cursor") + kHookInstall},
      {"endpoint hooks status", "Show endpoint hook integration status", false,
       kMode + HookSet("cursor") + kStatus +
           Flags{{"all", "", "false", "Show all supported hook harnesses"}}},
      {"endpoint hooks repair-installed", "Refresh installed user hooks", true,
       kMode + Flags{{"harness", "string", "",
                      "Comma-separated hook harnesses to refresh; empty refreshes "
                      "already-installed Wispen hooks"},
                     {"level", "string", "user", kLevelHelp},
                     {"json", "", "false", "Print repair result as JSON"}}},
      {kUC, "Repair active user endpoint runtime configuration", true, {}, true},
      {kUC + " repair-installed",
       "Repair active console user runtime configuration for a system endpoint", true,
       kMode + Flags{{"harness", "string", "claude,codex,cursor",
                      "Comma-separated user runtime configs to repair"},
                     {"level", "string", "user", kLevelHelp},
                     {"json", "", "false", "Print repair result as JSON"},
                     {"account", "string", "",
                      "Configure this account instead of the logged-in users (repeatable; Linux "
                      "and macOS only), for an account with no login session"}}},
      {kUC + " apply-native", "Point this user's native runtime configs at the local collector",
       true,
       Flags{{"harness", "string", "claude,codex",
              "Comma-separated native runtime configs to write: claude, codex, gemini"},
             {"grpc-port", "int", "4317", "Local collector OTLP gRPC port"},
             {"claude-capture-model-context", "", "false",
              "Ask Claude Code for inline API bodies"}}},
      {"endpoint config", "Inspect and safely update endpoint configuration", false, {}, true},
      {"endpoint config show", "Print endpoint configuration with secrets redacted", false, kMode},
      {"endpoint config validate", "Validate endpoint configuration", false, kMode},
  };
}

cli::Command* Find(cli::Command& root, const std::string& path) {
  cli::Command* c = &root;
  std::istringstream words(path);
  std::string w;
  while (words >> w) {
    c = c->FindChild(w);
    if (c == nullptr) return nullptr;
  }
  return c;
}

class EndpointTreeTest : public testutil::TempHomeTest {
 protected:
  Status Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    root_ = NewRootCommand();
    root_->persistent_pre_run = nullptr;
    root_->SetOut(&out_);
    root_->SetErr(&err_);
    root_->silence_errors = true;
    return root_->Execute(args);
  }
  std::unique_ptr<cli::Command> root_;
  cli::StringWriter out_, err_;
};

TEST_F(EndpointTreeTest, EveryRowOfTheTable) {
  auto root = NewRootCommand();
  std::set<std::string> listed;
  for (const CmdRow& row : Table()) {
    SCOPED_TRACE(row.path);
    listed.insert(row.path);
    cli::Command* c = Find(*root, row.path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->short_help, row.short_help);
    EXPECT_EQ(c->hidden, row.hidden);
    EXPECT_EQ(c->silence_usage, !row.usage_on_error);
    EXPECT_EQ(c->Runnable(), !row.usage_on_error || !c->HasSubCommands());
    const auto& flags = c->Flags().All();
    ASSERT_EQ(flags.size(), row.flags.size());
    for (size_t i = 0; i < flags.size(); ++i) {
      const cli::Flag& f = *flags[i];
      const FlagRow& want = row.flags[i];
      EXPECT_EQ(f.name, want.name);
      EXPECT_EQ(f.TypeName(), want.type) << want.name;
      EXPECT_EQ(f.DefaultValue(), want.def) << want.name;
      EXPECT_EQ(f.usage, want.help) << want.name;
      EXPECT_EQ(f.hidden, want.hidden) << want.name;
    }
  }
  EXPECT_EQ(Find(*root, "endpoint traces list")->LookupFlag("query")->shorthand, 'q');
  EXPECT_EQ(Find(*root, "endpoint traces search")->use, "search <pattern>");
  EXPECT_EQ(Find(*root, "endpoint traces show")->use, "show <trace-id>");
  EXPECT_EQ(Find(*root, "endpoint traces diff")->use, "diff <trace-id-a> <trace-id-b>");
  EXPECT_EQ(Find(*root, "endpoint test-event")->aliases, std::vector<std::string>{"validate-pipeline"});
  // Nothing beyond the table in the groups it lays out whole (other
  // subsystems attach their own groups to endpoint itself).
  std::function<void(cli::Command&, const std::string&)> walk = [&](cli::Command& c,
                                                                    const std::string& path) {
    for (const auto& child : c.Commands()) {
      if (child->Name() == "help") continue;
      std::string p = path + " " + child->Name();
      EXPECT_TRUE(listed.count(p)) << p;
      walk(*child, p);
    }
  };
  for (const std::string group : {"endpoint traces", "endpoint integrations",
                                  "endpoint user-config", "endpoint config",
                                  "endpoint inventory"}) {
    walk(*Find(*root, group), group);
  }
}

TEST_F(EndpointTreeTest, HelpHiddenCommandsAndAlias) {
  ASSERT_TRUE(Run({"endpoint", "--help"}));
  EXPECT_EQ(out_.str().rfind(
                "Manage the open-source Wispen endpoint agent for local AI runtime\n"
                "discovery, telemetry collection, and Wazuh-compatible JSON logs.\n",
                0),
            0u)
      << out_.str();
  EXPECT_EQ(out_.str().find("user-config"), std::string::npos);

  struct Hidden {
    std::vector<std::string> group;
    std::string child;
  };
  for (const Hidden& h : {Hidden{{"endpoint", "inventory"}, "heartbeat"},
                          Hidden{{"endpoint", "inventory"}, "install-daemon"},
                          Hidden{{"endpoint", "hooks"}, "repair-installed"},
                          Hidden{{"endpoint"}, "user-config"}}) {
    std::vector<std::string> help = h.group;
    help.push_back("--help");
    ASSERT_TRUE(Run(help));
    EXPECT_EQ(out_.str().find("  " + h.child + " "), std::string::npos) << h.child;
    std::vector<std::string> named = h.group;
    named.push_back(h.child);
    if (h.child == "user-config") named.push_back("repair-installed");
    // The heartbeat as older hook commands call it: it answers and touches
    // nothing.
    if (h.child == "heartbeat") named.insert(named.end(), {"--trigger", "hook"});
    // Hidden commands still run: nobody at the console is nothing to
    // repair, and the configuration repair asks for a system install.
    testutil::Override reconcile{
        reconcileInventoryJob,
        [](bool, const std::string&, const std::string&, const std::string&, bool) {
          endpoint::lifecycle::JobReconcileResult r;
          r.Unsupported = "no scheduler here";
          return Result<endpoint::lifecycle::JobReconcileResult>(r);
        }};
    testutil::Override nobody{consoleuser::activeConsoleUser, [] {
                                return Result<consoleuser::ConsoleUser>(consoleuser::ConsoleUser{});
                              }};
    Status st = Run(named);
    if (h.child == "repair-installed" || h.child == "heartbeat") {
      EXPECT_TRUE(st) << st.error().Message();
    } else if (h.child == "user-config") {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                "endpoint user-config repair-installed is intended for system endpoint installs; "
                "pass --system");
    } else {
      // install-daemon: the job as the configuration asks.
      ASSERT_TRUE(st) << h.child << ": " << st.error().Message();
      EXPECT_EQ(out_.str(), "Scheduled inventory job not installed: no scheduler here\n");
    }
  }

  ASSERT_TRUE(Run({"endpoint", "test-event", "--help"}));
  const std::string test_event = out_.str();
  ASSERT_TRUE(Run({"endpoint", "validate-pipeline", "--help"}));
  EXPECT_EQ(out_.str(), test_event);
  EXPECT_NE(test_event.find("Write a synthetic endpoint validation event"), std::string::npos);
}

TEST_F(EndpointTreeTest, FlagsOfOneNameShareOneValue) {
  // Each run builds the tree afresh, so registration restores the defaults.
  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::string want;  // bool as "true"/"false"
    std::string error = "not available in this build";
  };
  const Case cases[] = {
      {{"endpoint", "test-event", "--json"}, "json", "true", ""},
      {{"doctor", "--json"}, "json", "true", "endpoint health checks failed"},
      // The list runs: the scratch home has no runtime log, so no traces.
      {{"endpoint", "traces", "list", "--json"}, "json", "true", ""},
      {{"endpoint", "test-event"}, "json", "false", ""},
      {{"endpoint", "doctor", "--log-path", "/l/a.jsonl"},
       "log-path",
       "/l/a.jsonl",
       "endpoint health checks failed"},
      // The dashboard runs; an address it refuses ends it before it listens.
      {{"endpoint", "dashboard", "--log-path", "/l/b.jsonl", "--addr", "0.0.0.0:1"},
       "log-path",
       "/l/b.jsonl",
       "dashboard address must bind to a loopback IP"},
      {{"endpoint", "hooks", "status", "--level", "project"}, "level", "project", ""},
      {{"endpoint", "user-config", "repair-installed", "--level", "project"},
       "level",
       "project",
       "endpoint user-config repair-installed is intended for system endpoint installs; pass "
       "--system"},
      {{"endpoint", "integrations", "vscode", "setup", "--dry-run"}, "dry-run", "true", ""},
      {{"endpoint", "install", "--dry-run", "--service", "bogus"},
       "dry-run",
       "true",
       "unsupported service kind \"bogus\"; want auto, launchd, systemd, windows-service, or none"},
      // The last registration's default: user-config repair-installed's list.
      {{"endpoint", "test-event"}, "hooks.harness", "claude,codex,cursor", ""},
      {{"endpoint", "hooks", "status", "--harness", "goose"}, "hooks.harness", "goose", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Status st = Run(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    std::string got = c.key == "json" || c.key == "dry-run" ? (storedBool(c.key) ? "true" : "false")
                                                            : storedString(c.key);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(EndpointTreeTest, SelectedMode) {
  struct Case {
    std::vector<std::string> flags;
    bool user_mode;
  };
  const Case cases[] = {
      {{}, true},
      {{"--user"}, true},
      {{"--system"}, false},
      {{"--user", "--system"}, false},
      {{"--user=false"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"endpoint", "config", "show"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The configuration shown is the mode's (its defaults in a scratch home).
    ASSERT_TRUE(Run(args));
    EXPECT_NE(out_.str().find(c.user_mode ? "\"user_mode\":true" : "\"log_path\""),
              std::string::npos)
        << out_.str();
    EXPECT_EQ(selectedUserMode(), c.user_mode) << testing::PrintToString(c.flags);
  }
}

TEST_F(EndpointTreeTest, ExistingHandlersStayAndOthersAnswerNotAvailable) {
  // hooks install keeps its handler: a dry run prints its plan.
  ASSERT_TRUE(Run({"endpoint", "hooks", "install", "--dry-run", "--harness", "claude,cursor"}));
  EXPECT_EQ(out_.str(),
            "configure_harness claude (install endpoint hook integration)\n"
            "configure_harness cursor (install endpoint hook integration)\n");
  // Its own --harness default still applies when none is given.
  ASSERT_TRUE(Run({"endpoint", "hooks", "install", "--dry-run"}));
  EXPECT_EQ(out_.str(), "configure_harness cursor (install endpoint hook integration)\n");

  // The built executable: "Error: " and the text, exit status 1, no usage text.
  const std::string out = (TempDir() / "out").string();
  fs::create_directories(TempDir());
  const std::string line = "'" + std::string(WISPEN_BINARY_DIR) +
                           "/cmd/wispen' endpoint integrations validate >'" + out + "' 2>&1";
  int status = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(testutil::ReadFileOrDie(out),
            "Error: specify --all to validate all admin integrations, or use a specific "
            "integration validate command\n");
}

TEST_F(EndpointTreeTest, DeprecatedContentRetentionWarnsAndIsIgnored) {
  ASSERT_FALSE(Run({"endpoint", "install", "--content-retention", "metadata", "--service", "bogus"}));
  EXPECT_EQ(err_.str(),
            "Flag --content-retention has been deprecated, Wispen now always captures full "
            "content; this flag is ignored\n");
}

}  // namespace
}  // namespace wispen::cmd
