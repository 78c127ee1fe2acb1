#include "runtimes/fx/cmd/fx.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "runtimes/fx/store/collect_json.h"
#include "runtimes/fx/store/state.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace fx = fxsession;

void AddFxFlags(cli::Command& c) {
  addStoreFlags(c, "sessions-dir", "fx session directory (default ~/.fx/sessions)", "fx.json");
}

Status runEndpointFxSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  fx::CollectOptions o = storeSyncOptions(c, user_mode, &fx::CollectOptions::SessionsDir,
                                          "sessions-dir", resolveFxStatePath);
  return runCollectorSync<fx::CollectOptions, fx::Summary>(c, "fx", o, fxCollectOnce,
                                                           reportFxSweep);
}

struct fxSessionStatus {
  std::string session_id;
  std::string workspace;
  std::string updated_at;
  int64_t turns = 0;
  uint64_t last_event_seq = 0;
  uint64_t collected_seq = 0;
  bool collected = false;
  int64_t size_bytes = 0;
  bool manifest_found = false;
};
constexpr auto JsonFields(json::Tag<fxSessionStatus>) {
  using T = fxSessionStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty},
                    json::Field{"turns", &T::turns, json::kOmitEmpty},
                    json::Field{"last_event_seq", &T::last_event_seq, json::kOmitEmpty},
                    json::Field{"collected_seq", &T::collected_seq},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"manifest_found", &T::manifest_found}};
}

struct fxStatusReport {
  std::string sessions_dir;
  bool present = false;
  std::string state_path;
  std::vector<fxSessionStatus> sessions;
};
constexpr auto JsonFields(json::Tag<fxStatusReport>) {
  using T = fxStatusReport;
  return json::List{json::Field{"sessions_dir", &T::sessions_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads the listing (manifests included) and the cursor file; no event log
// is opened and no lock taken.
Status runEndpointFxStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = fx::NewStore(c.LookupFlag("sessions-dir")->String());
  if (!store) return store.error();
  fxStatusReport report;
  report.sessions_dir = store->Dir;
  report.state_path = resolveFxStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto in = loadStatusInputs(*store, fx::LoadState, report.state_path);
  if (!in) return in.error();
  report.present = in->present;
  for (const fx::SessionRef& ref : in->refs) {
    fxSessionStatus row;
    row.session_id = ref.ID;
    row.size_bytes = ref.SizeBytes;
    if (ref.Manifest) {
      row.manifest_found = true;
      row.workspace = ref.Manifest->WorkspaceRoot;
      row.turns = ref.Manifest->HistoryLen;
      row.last_event_seq = ref.Manifest->LastEventSeq;
      row.updated_at = statusUTCSeconds(ref.Manifest->UpdatedAtMS);
    }
    if (const fx::Cursor* cur = findCursor(in->state.sessions, ref.ID)) {
      row.collected_seq = cur->last_seq;
      row.collected = ref.Manifest && cur->generation == ref.Manifest->LogGeneration &&
                      cur->last_seq >= ref.Manifest->LastEventSeq;
    }
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printStatusRows(c.OutOrStdout(), "fx", report.sessions_dir, report.present, report.sessions,
                  [](const fxSessionStatus& row) {
                    return fmt::format("seq {}/{}", row.collected_seq, row.last_event_seq);
                  });
  return {};
}

}  // namespace

std::string resolveFxStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kFx,
                                   fx::DefaultStatePath);
}

void reportFxSweep(cli::Writer& out, const fx::Summary& s) {
  reportSessionLogSweep(out, "fx", "fx session logs", s);
}

std::unique_ptr<cli::Command> NewEndpointFxCommand() {
  return newCollectorGroup(
      {.name = "fx",
       .short_help = "Collect telemetry from fx (vercel-labs/fx) sessions",
       .long_help = "Collect endpoint telemetry from fx, Vercel Labs' native coding agent.\n"
                    "\n"
                    "fx exposes no hook, plugin, or OpenTelemetry surface for third parties, so Wispen\n"
                    "reads the session records fx commits under ~/.fx/sessions and converts them into\n"
                    "endpoint events. Every event is marked harness.collection_method=poll: Wispen sees\n"
                    "what a turn did once fx committed it, rather than observing the agent as it works,\n"
                    "so nothing here can hold or deny a tool call.\n"
                    "\n"
                    "Reading is local and offline. Run 'sync' on a schedule, or with --watch, to keep the\n"
                    "runtime log current.",
       .sync_help = "Read new fx session records into the runtime log",
       .status_help = "Show fx sessions on this machine and how much of each has been collected"},
      AddFxFlags, runEndpointFxSync, runEndpointFxStatus);
}

}  // namespace wispen::cmd
