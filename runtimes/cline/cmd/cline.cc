#include "runtimes/cline/cmd/cline.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/cline/store/store.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace cl = clinesession;

void AddClineFlags(cli::Command& c) {
  addStoreFlags(c, "cline-dir", "Cline directory (default ~/.cline)", "cline-sessions.json");
}

Status runEndpointClineSync(cli::Command& c, const std::vector<std::string>&) {
  return runStoreSync<cl::CollectOptions, cl::Summary>(c, "cline", &cl::CollectOptions::ClineDir,
                                                       "cline-dir", resolveClineStatePath,
                                                       clineCollectOnce, reportClineSweep);
}

struct ClineStatusReport {
  std::string cline_dir;
  std::string sessions_dir;
  std::string kanban_workspaces_dir;
  std::vector<std::string> tasks_dirs;
  bool present = false;
  std::string state_path;
  std::vector<SyncTraceStatus> traces;
};
constexpr auto JsonFields(json::Tag<ClineStatusReport>) {
  return json::List{json::Field{"cline_dir", &ClineStatusReport::cline_dir},
                    json::Field{"sessions_dir", &ClineStatusReport::sessions_dir},
                    json::Field{"kanban_workspaces_dir", &ClineStatusReport::kanban_workspaces_dir},
                    json::Field{"tasks_dirs", &ClineStatusReport::tasks_dirs},
                    json::Field{"present", &ClineStatusReport::present},
                    json::Field{"state_path", &ClineStatusReport::state_path, json::kOmitEmpty},
                    json::Field{"traces", &ClineStatusReport::traces}};
}

Status runEndpointClineStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = cl::NewStore(c.LookupFlag("cline-dir")->String());
  if (!store) return store.error();
  ClineStatusReport report;
  report.cline_dir = store->ClineDir;
  report.sessions_dir = store->SessionsDir;
  report.kanban_workspaces_dir = store->KanbanWorkspacesDir;
  report.tasks_dirs = store->TasksDirs;
  report.state_path = resolveClineStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = cl::LoadState(report.state_path);
  if (!state) return state.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  report.present = store->Exists();
  for (const auto& ref : *refs) {
    SyncTraceStatus row;
    row.id = ref.ID;
    row.source = ref.Kind;
    row.workspace = ref.Directory;
    if (ref.UpdatedAtUnixMS != 0) row.updated_at = syncLocalTime(ref.UpdatedAtUnixMS);
    row.size_bytes = ref.SizeBytes;
    row.source_path = ref.SourcePath;
    if (const auto* cur = findCursor(state->traces, ref.Key())) {
      row.collected = cur->updated_at_ms >= ref.UpdatedAtUnixMS;
      row.events_read = cur->last_order;
    }
    report.traces.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  if (!report.present) {
    out.Print("Cline session store not found at {}\n", ShownText(out, report.cline_dir));
    return {};
  }
  out.Print("Cline session store: {}\n", ShownText(out, report.cline_dir));
  out.Print("State: {}\n", ShownText(out, report.state_path));
  for (const auto& row : report.traces) {
    out.Print("  {} [{}] {} events={} updated={}", ShownText(out, row.id), ShownText(out, row.source),
              row.collected ? "collected" : "pending", row.events_read,
              row.updated_at.empty() ? "unknown" : ShownText(out, row.updated_at));
    if (!row.workspace.empty()) out.Print(" workspace={}", ShownText(out, row.workspace));
    out.Write("\n");
  }
  return {};
}

}  // namespace

std::string resolveClineStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  if (user_mode) return cl::DefaultStatePath();
  return cl::SystemStatePath();
}

void reportClineSweep(cli::Writer& out, const cl::Summary& s) {
  reportTraceSweepCounts(out, "cline", s);
}

std::unique_ptr<cli::Command> NewEndpointClineCommand() {
  return newCollectorGroup(
      {.name = "cline",
       .short_help = "Collect telemetry from Cline local sessions",
       .long_help = "Collect endpoint telemetry from Cline's local session store.\n"
                    "\n"
                    "Wispen's normal Cline integration uses a managed plugin for live capture. This\n"
                    "command reads Cline's committed local history files under ~/.cline and the VS\n"
                    "Code extension task store so historical sessions and sessions that ran without\n"
                    "Wispen's plugin can still be represented in the local endpoint log. Every emitted\n"
                    "event is marked harness.collection_method=poll: Wispen sees what Cline already\n"
                    "wrote, so nothing here can hold or deny a tool call.",
       .sync_help = "Read new Cline session records into the runtime log",
       .status_help = "Show Cline local sessions and collection progress"},
      AddClineFlags, runEndpointClineSync, runEndpointClineStatus);
}

}  // namespace wispen::cmd
