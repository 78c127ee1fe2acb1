#include "runtimes/opencode/cmd/opencode.h"

#include <fmt/core.h>
#include <time.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/state_path.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "runtimes/opencode/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

std::function<sessionsync::Collected<opencodesession::Summary>(
    const opencodesession::CollectOptions&)>
    opencodeCollectOnce = opencodesession::CollectOnce;

namespace {

namespace oc = opencodesession;

struct openCodeStatusReport {
  std::string data_dir;
  std::string sqlite_path;
  std::string legacy_storage_dir;
  bool present = false;
  std::string state_path;
  std::vector<SyncTraceStatus> traces;
};
constexpr auto JsonFields(json::Tag<openCodeStatusReport>) {
  using R = openCodeStatusReport;
  return json::List{json::Field{"data_dir", &R::data_dir},
                    json::Field{"sqlite_path", &R::sqlite_path},
                    json::Field{"legacy_storage_dir", &R::legacy_storage_dir},
                    json::Field{"present", &R::present},
                    json::Field{"state_path", &R::state_path, json::kOmitEmpty},
                    json::Field{"traces", &R::traces}};
}

Status RunOpenCodeSync(cli::Command& c, const detail::OpenCodeFlavor& f) {
  // A refused --rotate-bytes ends the command before anything is resolved.
  if (auto st = checkRotateFloor(c.LookupFlag("rotate-bytes")->Int()); !st) return st;
  oc::CollectOptions o;
  o.DataDir = c.LookupFlag("data-dir")->String();
  o.Harness = f.harness == "opencode" ? "" : f.harness;
  return runCollectorSync<oc::CollectOptions, oc::Summary>(
      c, f.word, collectorSyncOptions(c, syncUserMode(c), std::move(o), f.resolve_state),
      opencodeCollectOnce, f.report);
}

Status RunOpenCodeStatus(cli::Command& c, const detail::OpenCodeFlavor& f) {
  auto store = oc::NewStoreForHarness(c.LookupFlag("data-dir")->String(), f.harness);
  if (!store) return store.error();
  openCodeStatusReport report;
  report.state_path = f.resolve_state(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = oc::LoadStateFor(report.state_path, f.harness);
  if (!state) return state.error();
  auto [refs, err] = store->List();
  if (err && refs.empty()) return *err;
  report.present = store->Exists();
  report.data_dir = store->DataDir;
  report.sqlite_path = store->SQLitePath;
  report.legacy_storage_dir = store->LegacyStorageDir;
  for (const oc::TraceRef& ref : refs) {
    SyncTraceStatus row = syncTraceStatus(ref, ref.Directory);
    if (const auto* cur = findCursor(state->traces, oc::stateKey(ref))) {
      row.events_read = cur->last_order;
      row.collected = cur->updated_at_ms >= ref.UpdatedAtUnixMS;
    }
    report.traces.push_back(std::move(row));
  }
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    out.Write(json::Marshal(report) + "\n");
  } else if (!report.present) {
    out.Print("{} session store not found at {}\n", f.display, ShownText(out, report.data_dir));
  } else {
    out.Print("{} session store: {}\n", f.display, ShownText(out, report.data_dir));
    out.Print("State: {}\n", ShownText(out, report.state_path));
    for (const SyncTraceStatus& row : report.traces) {
      std::string line =
          fmt::format("  {} [{}] {} events={} updated={}", ShownText(out, row.id), row.source,
                      row.collected ? "collected" : "pending", row.events_read,
                      row.updated_at.empty() ? "unknown" : row.updated_at);
      if (!row.workspace.empty()) line += " workspace=" + ShownText(out, row.workspace);
      out.Write(line + "\n");
    }
  }
  if (err) return *err;
  return {};
}

void AddOpenCodeStoreFlags(cli::Command& c, const detail::OpenCodeFlavor& f) {
  c.Flags().String("data-dir", 0, "", f.data_dir_help);
  c.Flags().String("state", 0, "", f.state_help);
}

}  // namespace

namespace detail {

std::unique_ptr<cli::Command> newOpenCodeGroup(const OpenCodeFlavor& flavor) {
  auto group = std::make_unique<cli::Command>(flavor.word, flavor.short_help);
  group->long_help = flavor.long_help;
  auto sync = std::make_unique<cli::Command>("sync", flavor.sync_help);
  auto status = std::make_unique<cli::Command>("status", flavor.status_help);
  sync->args = cli::ArbitraryArgs();
  status->args = cli::ArbitraryArgs();
  addSyncCommands(
      *group, std::move(sync), std::move(status),
      [flavor](cli::Command& c) { AddOpenCodeStoreFlags(c, flavor); },
      [flavor](cli::Command& c, const std::vector<std::string>&) {
        return RunOpenCodeSync(c, flavor);
      },
      [flavor](cli::Command& c, const std::vector<std::string>&) {
        return RunOpenCodeStatus(c, flavor);
      });
  return group;
}

}  // namespace detail

std::string resolveOpenCodeStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kOpenCode,
                                   [] { return oc::DefaultStatePathFor("opencode"); });
}

void reportOpenCodeSweep(cli::Writer& out, const oc::Summary& s) {
  reportTraceSweepCounts(out, "opencode", s);
}

std::unique_ptr<cli::Command> NewEndpointOpenCodeCommand() {
  return detail::newOpenCodeGroup(
      {.harness = "opencode",
       .word = "opencode",
       .display = "OpenCode",
       .data_dir_help = "OpenCode data directory or opencode.db path (default "
                        "$XDG_DATA_HOME/opencode or ~/.local/share/opencode, honoring OPENCODE_DB)",
       .state_help =
           "Collector cursor file (default ~/.wispen/endpoint/state/opencode-sessions.json)",
       .resolve_state = resolveOpenCodeStatePath,
       .report = reportOpenCodeSweep,
       .short_help = "Collect telemetry from OpenCode local sessions",
       .long_help =
           "Collect endpoint telemetry from OpenCode's local session store.\n"
           "\n"
           "Wispen's normal OpenCode integration uses a managed plugin for live capture.\n"
           "This command reads OpenCode's committed local opencode.db or legacy storage tree\n"
           "so historical sessions and sessions that ran without Wispen's plugin can still be\n"
           "represented in the local endpoint log. Every emitted event is marked\n"
           "harness.collection_method=poll: Wispen sees what OpenCode already wrote, so\n"
           "nothing here can hold or deny a tool call.",
       .sync_help = "Read new OpenCode session records into the runtime log",
       .status_help = "Show OpenCode local sessions and collection progress"});
}

}  // namespace wispen::cmd
