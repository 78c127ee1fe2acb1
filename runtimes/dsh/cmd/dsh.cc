#include "runtimes/dsh/cmd/dsh.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "runtimes/dsh/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace ds = dshsession;

void AddDshFlags(cli::Command& c) {
  addStoreFlags(c, "dsh-home", "DeepSeek Harness home (default $DSH_HOME or ~/.dsh)", "dsh.json");
  addSessionFilterFlags(c, "DeepSeek");
}

ds::CollectOptions dshOptions(cli::Command& c) {
  ds::CollectOptions o;
  o.DSHHome = c.LookupFlag("dsh-home")->String();
  o.Workspace = c.LookupFlag("workspace")->String();
  o.SessionID = c.LookupFlag("session-id")->String();
  return o;
}

Status runEndpointDshSync(cli::Command& c, const std::vector<std::string>&) {
  return runCollectorSync<ds::CollectOptions, ds::Summary>(
      c, "dsh", collectorSyncOptions(c, syncUserMode(c), dshOptions(c), resolveDshStatePath),
      dshCollectOnce, reportDshSweep);
}

struct dshStatusReport {
  std::string dsh_home;
  std::string sessions_dir;
  bool present = false;
  std::string state_path;
  std::vector<SessionLogStatus> sessions;
};
constexpr auto JsonFields(json::Tag<dshStatusReport>) {
  using T = dshStatusReport;
  return json::List{json::Field{"dsh_home", &T::dsh_home},
                    json::Field{"sessions_dir", &T::sessions_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads every listed session's log in full (decompressing framed ones) to
// find its last line; read errors leave that line at 0. Writes nothing.
Status runEndpointDshStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = ds::NewStore(c.LookupFlag("dsh-home")->String());
  if (!store) return store.error();
  dshStatusReport report;
  report.dsh_home = store->DSHHome;
  report.sessions_dir = store->SessionsDir;
  report.state_path = resolveDshStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto in = loadStatusInputs(*store, ds::LoadState, report.state_path);
  if (!in) return in.error();
  report.present = in->present;
  const auto refs = filterDshStatusRefs(*store, in->refs, c.LookupFlag("session-id")->String(),
                                        c.LookupFlag("workspace")->String());
  for (const ds::SessionRef& ref : refs) {
    const ds::Cursor* cur = findCursor(in->state.sources, ref.Path);
    SessionLogStatus row = sessionLogStatus<ds::Record, ds::ReadStats>(*store, ref, cur);
    // A framed log's cursor is behind while a frame is read only in part.
    if (cur != nullptr && cur->partial_frame) row.collected = false;
    if (auto meta = ds::ReadMeta(*store, ref)) {
      row.workspace = meta->CWD;
      row.parent_session = meta->ParentSessionID;
      row.model = meta->Model;
      row.title = meta->Title;
      row.spool_bytes = ds::SpoolPendingBytes(ref);
    }
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printSessionLogStatus(c.OutOrStdout(), "DeepSeek Harness", report.sessions_dir, report.present,
                        report.sessions);
  return {};
}

}  // namespace

std::vector<ds::SessionRef> filterDshStatusRefs(const ds::Store& store,
                                                const std::vector<ds::SessionRef>& refs,
                                                const std::string& session_id,
                                                const std::string& workspace) {
  const std::string id(sys::TrimSpace(session_id));
  const std::string want = ds::detail::cleanPath(workspace);
  if (id.empty() && want.empty()) return refs;
  std::vector<ds::SessionRef> out;
  for (const ds::SessionRef& ref : refs) {
    if (!id.empty() && ref.ID != id) continue;
    if (!want.empty()) {
      auto meta = ds::ReadMeta(store, ref);
      if (!meta || ds::detail::cleanPath(meta->CWD) != want) continue;
    }
    out.push_back(ref);
  }
  return out;
}

std::string resolveDshStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kDeepSeekHarness,
                                   ds::DefaultStatePath);
}

void reportDshSweep(cli::Writer& out, const ds::Summary& s) {
  reportSweepCounts(out, "dsh", s);
  if (s.spool_events > 0) {
    out.Print("  {} spooled hook event(s) drained from workspace spools\n", s.spool_events);
  }
  if (s.spool_rejected > 0) {
    out.Print(
        "  {} spooled line(s) rejected: unreadable, or not a hook event of the session whose "
        "workspace held them\n",
        s.spool_rejected);
  }
  reportUnreadableLines(out, s.malformed_lines, "DeepSeek session logs");
  reportPartialSessions(out, s.partial_sessions);
}

std::unique_ptr<cli::Command> NewEndpointDshCommand() {
  return newCollectorGroup(
      {.name = "dsh",
       .short_help = "Collect telemetry from DeepSeek Harness sessions",
       .long_help =
           "Collect endpoint telemetry from DeepSeek Harness' native session store.\n"
           "\n"
           "DeepSeek Harness already persists local session records under $DSH_HOME/sessions\n"
           "(default ~/.dsh/sessions). Wispen reads those records after the fact and maps\n"
           "them to endpoint events with harness.collection_method=poll. This complements\n"
           "the live hook integration: hooks observe current tool activity and optional\n"
           "policy decisions, while session sync backfills assistant text, reasoning, tool\n"
           "failure status, and token usage that the hook bridge does not expose.",
       .sync_help = "Read new DeepSeek Harness session records into the runtime log",
       .status_help = "Show DeepSeek Harness sessions and collection progress",
       .terse_run_flags = true},
      AddDshFlags, runEndpointDshSync, runEndpointDshStatus);
}

}  // namespace wispen::cmd
