#include "runtimes/cursor/cmd/cursor.h"

#include <fmt/core.h>

#include <algorithm>

#include "cmd/commands.h"
#include "runtimes/cursor/cmd/usage.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "runtimes/cursor/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

std::function<sessionsync::Collected<cursorsession::Summary>(const cursorsession::CollectOptions&)>
    cursorCollectOnce = cursorsession::CollectOnce;

namespace {

namespace cursess = cursorsession;

struct cursorStatusReport {
  std::string global_db_path;
  std::string projects_dir;
  bool present = false;
  std::string state_path;
  std::vector<SyncTraceStatus> traces;
};
constexpr auto JsonFields(json::Tag<cursorStatusReport>) {
  using R = cursorStatusReport;
  return json::List{json::Field{"global_db_path", &R::global_db_path},
                    json::Field{"projects_dir", &R::projects_dir},
                    json::Field{"present", &R::present},
                    json::Field{"state_path", &R::state_path, json::kOmitEmpty},
                    json::Field{"traces", &R::traces}};
}

void AddCursorStoreFlags(cli::Command& c) {
  c.Flags().String("global-db", 0, "",
                   "Cursor global storage DB path (default OS-specific Cursor state.vscdb)");
  c.Flags().String("projects-dir", 0, "", "Cursor projects directory (default ~/.cursor/projects)");
  addCursorFileFlag(c, "cursor-sessions.json");
}

Status RunCursorSync(cli::Command& c, const std::vector<std::string>&) {
  // A refused --rotate-bytes ends the command before anything is resolved.
  if (auto st = checkRotateFloor(c.LookupFlag("rotate-bytes")->Int()); !st) return st;
  cursess::CollectOptions o;
  o.GlobalDBPath = c.LookupFlag("global-db")->String();
  o.ProjectsDir = c.LookupFlag("projects-dir")->String();
  return runCollectorSync<cursess::CollectOptions, cursess::Summary>(
      c, "cursor", collectorSyncOptions(c, syncUserMode(c), std::move(o), resolveCursorStatePath),
      cursorCollectOnce, reportCursorSweep);
}

Status RunCursorStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store =
      cursess::NewStore(c.LookupFlag("global-db")->String(), c.LookupFlag("projects-dir")->String());
  if (!store) return store.error();
  store->Previews = false;
  cursorStatusReport report;
  report.state_path = resolveCursorStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = cursess::LoadState(report.state_path);
  if (!state) return state.error();
  auto [refs, err] = store->ListCollected();
  if (err && refs.empty()) return *err;
  report.present = store->Exists();
  report.global_db_path = store->GlobalDBPath;
  report.projects_dir = store->ProjectsDir;
  for (const cursess::TraceRef& ref : refs) {
    SyncTraceStatus row = syncTraceStatus(ref, ref.Workspace);
    // A read error is not reported: the trace counts what was read.
    int64_t highest = 0;
    if (auto records = store->Read(ref)) {
      row.events_read = static_cast<int64_t>(records->size());
      for (const cursess::Record& r : *records) highest = std::max(highest, r.Order);
    }
    if (const auto* cur = findCursor(state->traces, cursess::stateKey(ref))) {
      // Compared with the highest order read, not the record count: a
      // compacted composer's compaction record has order 0, which no
      // cursor ever reaches.
      row.collected =
          cur->last_order >= highest &&
          (ref.UpdatedAtUnixMS == 0 || cur->updated_at_ms >= ref.UpdatedAtUnixMS);
    }
    report.traces.push_back(std::move(row));
  }
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    out.Write(json::Marshal(report) + "\n");
  } else if (!report.present) {
    out.Print("cursor sessions: none ({} and {} do not exist)\n",
              ShownText(out, report.global_db_path), ShownText(out, report.projects_dir));
  } else {
    out.Print("cursor sessions: {} traces\n", report.traces.size());
    for (const SyncTraceStatus& row : report.traces) {
      out.Print("  {}  {}  {}  {}\n", ShownText(out, row.id), row.source,
                row.collected ? "collected" : "pending",
                ShownText(out, sys::TrimSpace(row.workspace)));
    }
  }
  if (err) return *err;
  return {};
}

}  // namespace

std::string resolveCursorStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kCursor,
                                   cursess::DefaultStatePath);
}

void reportCursorSweep(cli::Writer& out, const cursess::Summary& s) {
  reportTraceSweepCounts(out, "cursor", s);
}

std::unique_ptr<cli::Command> NewEndpointCursorCommand() {
  auto group =
      std::make_unique<cli::Command>("cursor", "Collect telemetry from Cursor local sessions");
  group->long_help =
      "Collect endpoint telemetry from Cursor's local session stores.\n"
      "\n"
      "Cursor keeps Composer conversations in its global VS Code storage database and\n"
      "agent transcripts under ~/.cursor/projects. Wispen reads those committed local\n"
      "records and converts them into endpoint events marked harness.collection_method=poll.\n"
      "\n"
      "Reading is local and offline. Run 'sync' on a schedule, or with --watch, to keep\n"
      "the runtime log current.\n"
      "\n"
      "Cursor's local records carry no token counts. 'usage sync' collects Cursor's token\n"
      "usage and charges from the Cursor Admin API instead; it is the one Cursor command\n"
      "that uses the network, and only when you run it.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new Cursor session records into the runtime log");
  auto status = std::make_unique<cli::Command>(
      "status", "Show Cursor local session stores and collection progress");
  sync->args = cli::ArbitraryArgs();
  status->args = cli::ArbitraryArgs();
  addSyncCommands(*group, std::move(sync), std::move(status), AddCursorStoreFlags, RunCursorSync,
                  RunCursorStatus);
  group->AddCommand(NewEndpointCursorUsageCommand());
  return group;
}

}  // namespace wispen::cmd
