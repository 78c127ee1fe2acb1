// The `endpoint` subgroups whose commands are registered apart from their
// handlers: traces, integrations (and the runtimes' groups there, from the
// table of cmd/runtime_commands.h), hooks, user-config and config, with
// every flag of these commands.
#include <fmt/core.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/endpoint/diagnostics/validate.h"
#include "cmd/endpoint/endpoint_detail.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/targets.h"
#include "cmd/endpoint/integrations/integrations.h"
#include "cmd/endpoint/traces/traces.h"
#include "cmd/endpoint/user_config.h"
#include "cmd/runtime_commands.h"
#include "internal/endpoint/harness/native_config.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd::endpoint_tree {

namespace {

// The words of the runtimes whose OTLP configuration `apply-native` can
// write (a profile's own file), in list order.
std::string nativeConfigWords() {
  std::string out;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (!d.profile_otlp_config) return;
    if (!out.empty()) out += ", ";
    out += d.otlp_target;
  });
  return out;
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

}  // namespace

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
  addStoredInt(show, "traces.around-event", "around-event", 0,
               "Center output on this event number");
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

}  // namespace wispen::cmd::endpoint_tree

namespace wispen::cmd {

cli::Command& IntegrationGroup(cli::Command& integrations, std::string use,
                               std::string short_help) {
  return endpoint_tree::Group(integrations, std::move(use), std::move(short_help));
}

cli::Command& IntegrationLeaf(cli::Command& group, std::string use, std::string short_help,
                              bool usage_on_error, cli::RunFunc run) {
  cli::Command& c =
      endpoint_tree::Leaf(group, std::move(use), std::move(short_help), false, std::move(run));
  if (usage_on_error) c.silence_usage = false;
  registerEndpointModeFlags(c);
  return c;
}

void IntegrationStatusFlags(cli::Command& c) { endpoint_tree::StatusFlags(c); }

void IntegrationSinceFlag(cli::Command& c, std::string_view a_runtime) {
  addStoredString(c, "integration.since", "since", "",
                  "Require " + std::string(a_runtime) + " event within this duration, such as 10m");
}

std::string IntegrationLocalEndpoint(const runtimelog::config::Config& cfg) {
  return fmt::format("http://127.0.0.1:{}",
                     cfg.collector.http_port > 0 ? cfg.collector.http_port : 4318);
}

Result<runtimelog::logscan::Time> IntegrationSinceStart(const std::string& since) {
  auto d = cli::ParseDuration(since);
  if (!d) return errors::Wrap(d.error(), "--since must be a duration such as 10m");
  return morvellanobserve::Time::FromTimePoint(
      sys::Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(*d));
}

}  // namespace wispen::cmd

namespace wispen::cmd::endpoint_tree {

void RegisterIntegrationCommands(cli::Command& endpoint) {
  cli::Command& integrations =
      Group(endpoint, "integrations", "Manage admin-configured endpoint integrations");
  cli::Command& validate =
      IntegrationLeaf(integrations, "validate", "Validate admin-configured endpoint integrations",
                      false, runEndpointIntegrationsValidate);
  addStoredBool(validate, "all", "all", false, "Validate all supported admin integrations");
  Json(validate, "Print validation as JSON");

  // The groups of the runtimes whose descriptors name an integration
  // command, in the order of the runtime list.
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<runtimes::catalog::Runtime>(i);
    if (runtimes::catalog::Describe(r).integration_command.empty()) continue;
    if (auto add = CommandsOf(r).register_integration) add(integrations);
  }
}

namespace {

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

}  // namespace

// `built` is the hooks group as its own constructor builds it: it is kept
// with every subcommand and handler it carries, its flags are bound to the
// shared values, and the commands it does not carry yet are added with
// their flags and the not-available answer.
void RegisterHookCommands(cli::Command& endpoint, std::unique_ptr<cli::Command> built) {
  if (!built) built = std::make_unique<cli::Command>("hooks", "");
  built->short_help = "Manage endpoint hook integrations";
  cli::Command& hooks = endpoint.AddCommand(std::move(built));
  // The hook harness the hook commands take when none is named.
  const std::string default_harness = defaultHookHarness();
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
    EnsureFlags(c, {{"hooks.harness", "harness", kText, default_harness,
                     "Comma-separated hook harnesses"},
                    {"level", "level", kText, "user", kLevelHelp},
                    {"all", "all", kBool, "false", "Target all supported hook harnesses"},
                    {"dry-run", "dry-run", kBool, "false",
                     "Print planned hook actions without changing files"}});
  }
  cli::Command& status = child("status", "Show endpoint hook integration status", false);
  EnsureFlags(status, mode);
  EnsureFlags(status,
              {{"hooks.harness", "harness", kText, default_harness,
                "Comma-separated hook harnesses"},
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
  addStoredString(repair, "hooks.harness", "harness",
                  endpoint::harness::DefaultUserConfigList(runtimes::catalog::kHooks),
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
  addStoredString(apply, "apply-native.harness", "harness",
                  endpoint::harness::DefaultUserConfigList(runtimes::catalog::kOtlp),
                  "Comma-separated native runtime configs to write: " + nativeConfigWords());
  addStoredInt(apply, "apply-native.grpc-port", "grpc-port", 4317,
               "Local collector OTLP gRPC port");
  addStoredBool(apply, "apply-native.claude-capture-model-context", "claude-capture-model-context",
                false, "Ask Claude Code for inline API bodies");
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

}  // namespace wispen::cmd::endpoint_tree
