#include "runtimes/openclaw/cmd/openclaw.h"

#include <fmt/core.h>

#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/openclaw/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

std::function<sessionsync::Collected<openclawsession::Summary>(const openclawsession::CollectOptions&)>
    openclawCollectOnce = openclawsession::CollectOnce;

namespace {

namespace openclaw = openclawsession;

struct openClawTraceStatus {
  std::string id;
  std::string profile;
  std::string workspace;
  std::string updated_at;
  bool collected = false;
  int64_t events_read = 0;
  int64_t size_bytes = 0;
  std::string source_path;
};
constexpr auto JsonFields(json::Tag<openClawTraceStatus>) {
  using T = openClawTraceStatus;
  return json::List{json::Field{"id", &T::id},
                    json::Field{"profile", &T::profile},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty},
                    json::Field{"collected", &T::collected},
                    json::Field{"events_read", &T::events_read},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"source_path", &T::source_path, json::kOmitEmpty}};
}

struct openClawStatusReport {
  std::string openclaw_dir;
  bool present = false;
  std::string state_path;
  std::vector<openClawTraceStatus> traces;
};
constexpr auto JsonFields(json::Tag<openClawStatusReport>) {
  using R = openClawStatusReport;
  return json::List{json::Field{"openclaw_dir", &R::openclaw_dir},
                    json::Field{"present", &R::present},
                    json::Field{"state_path", &R::state_path, json::kOmitEmpty},
                    json::Field{"traces", &R::traces}};
}

void AddOpenClawStoreFlags(cli::Command& c) {
  c.Flags().String("openclaw-dir", 0, "",
                   "OpenClaw state directory (default $OPENCLAW_STATE_DIR or ~/.openclaw)");
  c.Flags().String(
      "state", 0, "",
      "Collector cursor file (default ~/.wispen/endpoint/state/openclaw-sessions.json)");
}

Status RunOpenClawSync(cli::Command& c, const std::vector<std::string>&) {
  if (auto st = checkRotateFloor(c.LookupFlag("rotate-bytes")->Int()); !st) return st;
  const bool user_mode = syncUserMode(c);
  openclaw::CollectOptions o;
  fillSyncOptions(c, user_mode, o);
  o.OpenClawDir = c.LookupFlag("openclaw-dir")->String();
  if (!o.Print) {
    o.StatePath = resolveOpenClawSessionsStatePath(c.LookupFlag("state")->String(), user_mode);
  }
  return runCollectorSync<openclaw::CollectOptions, openclaw::Summary>(
      c, "openclaw sessions", o, openclawCollectOnce, reportOpenClawSessionsSweep);
}

Status RunOpenClawStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = openclaw::NewStore(c.LookupFlag("openclaw-dir")->String());
  if (!store) return store.error();
  openClawStatusReport report;
  report.openclaw_dir = store->OpenClawDir;
  report.state_path = resolveOpenClawSessionsStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = openclaw::LoadState(report.state_path);
  if (!state) return state.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  report.present = store->Exists();
  for (const openclaw::TraceRef& ref : *refs) {
    openClawTraceStatus row;
    row.id = ref.ID;
    row.profile = ref.Profile;
    row.workspace = ref.Directory;
    if (ref.UpdatedAtUnixMS > 0) row.updated_at = statusUTCSeconds(ref.UpdatedAtUnixMS);
    row.size_bytes = ref.SizeBytes;
    row.source_path = ref.SourcePath;
    if (state->traces) {
      if (auto it = state->traces->find(openclaw::TraceKey(ref)); it != state->traces->end()) {
        row.collected = it->second.updated_at_ms >= ref.UpdatedAtUnixMS;
        row.events_read = it->second.last_order;
      }
    }
    report.traces.push_back(std::move(row));
  }
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    out.Write(json::Marshal(report) + "\n");
    return {};
  }
  if (!report.present) {
    out.Print("OpenClaw session store not found at {}\n", ShownText(out, report.openclaw_dir));
    return {};
  }
  out.Print("OpenClaw session store: {}\n", ShownText(out, report.openclaw_dir));
  out.Print("State: {}\n", ShownText(out, report.state_path));
  for (const openClawTraceStatus& row : report.traces) {
    std::string line = fmt::format("  {} [{}] {} events={} updated={}", ShownText(out, row.id),
                                   ShownText(out, row.profile),
                                   row.collected ? "collected" : "pending", row.events_read,
                                   row.updated_at.empty() ? "unknown" : row.updated_at);
    if (!row.workspace.empty()) line += " workspace=" + ShownText(out, row.workspace);
    out.Write(line + "\n");
  }
  return {};
}

}  // namespace

std::string resolveOpenClawSessionsStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  return user_mode ? openclaw::DefaultStatePath() : openclaw::SystemStatePath();
}

void reportOpenClawSessionsSweep(cli::Writer& out, const openclaw::Summary& s) {
  reportTraceSweepCounts(out, "openclaw sessions", s);
}

namespace {

// The long help of both groups.
constexpr std::string_view kOpenClawStoreHelp =
      "Collect endpoint telemetry from OpenClaw Gateway's local session store.\n"
      "\n"
      "Wispen's normal OpenClaw support uses a managed plugin for live agent activity\n"
      "and OpenClaw's diagnostics-otel plugin for gateway traces. This command reads\n"
      "OpenClaw's sessions: each agent's database ~/.openclaw/agents/*/agent/\n"
      "openclaw-agent.sqlite (read-only, its session tables only) and the older JSONL\n"
      "session files under ~/.openclaw/agents/*/sessions, so historical sessions and\n"
      "sessions that ran without Wispen's plugin can still be represented in the\n"
      "local endpoint log.\n"
      "\n"
      "Every emitted event is marked harness.collection_method=poll: Wispen sees what\n"
      "OpenClaw already wrote, so nothing here can hold or deny a tool call.";

void AddOpenClawStoreCommands(cli::Command& group) {
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new OpenClaw session records into the runtime log");
  auto status = std::make_unique<cli::Command>(
      "status", "Show OpenClaw session files and collection progress");
  sync->args = cli::NoArgs();
  status->args = cli::NoArgs();
  addSyncCommands(group, std::move(sync), std::move(status), AddOpenClawStoreFlags,
                  RunOpenClawSync, RunOpenClawStatus);
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointOpenClawSessionsCommand() {
  auto group = std::make_unique<cli::Command>(
      "sessions", "Collect telemetry from OpenClaw committed session files");
  group->long_help = std::string(kOpenClawStoreHelp);
  AddOpenClawStoreCommands(*group);
  return group;
}

std::unique_ptr<cli::Command> NewEndpointOpenClawCommand() {
  auto group = std::make_unique<cli::Command>(
      "openclaw", "Collect telemetry from OpenClaw Gateway's local sessions");
  group->long_help = std::string(kOpenClawStoreHelp);
  AddOpenClawStoreCommands(*group);
  return group;
}

}  // namespace wispen::cmd
