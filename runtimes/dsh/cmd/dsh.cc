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
  c.Flags().String("dsh-home", 0, "", "DeepSeek Harness home (default $DSH_HOME or ~/.dsh)");
  addCursorFileFlag(c, "dsh.json");
  c.Flags().String("workspace", 0, "", "Only include sessions whose cwd matches this workspace");
  c.Flags().String("session-id", 0, "", "Only include one DeepSeek session id");
}

Status runEndpointDshSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  ds::CollectOptions o;
  o.DSHHome = c.LookupFlag("dsh-home")->String();
  o.Workspace = c.LookupFlag("workspace")->String();
  o.SessionID = c.LookupFlag("session-id")->String();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolveDshStatePath(c.LookupFlag("state")->String(), user_mode);
  return runCollectorSync<ds::CollectOptions, ds::Summary>(c, "dsh", o, dshCollectOnce,
                                                           reportDshSweep);
}

struct dshSessionStatus {
  std::string session_id;
  std::string workspace;
  std::string parent_session;
  std::string model;
  std::string title;
  std::string path;
  int64_t collected_line = 0;
  int64_t last_line = 0;
  bool collected = false;
  int64_t size_bytes = 0;
  int64_t spool_bytes = 0;
};
constexpr auto JsonFields(json::Tag<dshSessionStatus>) {
  using T = dshSessionStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"parent_session", &T::parent_session, json::kOmitEmpty},
                    json::Field{"model", &T::model, json::kOmitEmpty},
                    json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"path", &T::path},
                    json::Field{"collected_line", &T::collected_line},
                    json::Field{"last_line", &T::last_line},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"spool_bytes", &T::spool_bytes, json::kOmitEmpty}};
}

struct dshStatusReport {
  std::string dsh_home;
  std::string sessions_dir;
  bool present = false;
  std::string state_path;
  std::vector<dshSessionStatus> sessions;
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
    dshSessionStatus row;
    row.session_id = ref.ID;
    row.path = ref.Path;
    row.size_bytes = ref.SizeBytes;
    if (auto meta = ds::ReadMeta(*store, ref)) {
      row.workspace = meta->CWD;
      row.parent_session = meta->ParentSessionID;
      row.model = meta->Model;
      row.title = meta->Title;
      row.spool_bytes = ds::SpoolPendingBytes(ref);
    }
    row.last_line = lastRecordLine<ds::Record, ds::ReadStats>(*store, ref);
    if (const ds::Cursor* cur = findCursor(in->state.sources, ref.Path)) {
      row.collected_line = cur->last_line;
      row.collected = cur->last_line >= row.last_line && cur->size_bytes == ref.SizeBytes &&
                      !cur->partial_tail && !cur->partial_frame;
    }
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printStatusRows(
      c.OutOrStdout(), "DeepSeek Harness", report.sessions_dir, report.present, report.sessions,
      [](const dshSessionStatus& row) {
        return fmt::format("line {}/{}", row.collected_line, row.last_line);
      },
      [](const dshSessionStatus& row) {
        return row.spool_bytes > 0 ? fmt::format("  (spool {}B awaiting drain)", row.spool_bytes)
                                   : std::string();
      });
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
  // The file beside the system runtime log its descriptor names.
  const std::string file(
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kDeepSeekHarness).system_state_file);
  return resolveCollectorStatePath(state, user_mode, file, ds::DefaultStatePath);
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
  auto group =
      std::make_unique<cli::Command>("dsh", "Collect telemetry from DeepSeek Harness sessions");
  group->long_help =
      "Collect endpoint telemetry from DeepSeek Harness' native session store.\n"
      "\n"
      "DeepSeek Harness already persists local session records under $DSH_HOME/sessions\n"
      "(default ~/.dsh/sessions). Wispen reads those records after the fact and maps\n"
      "them to endpoint events with harness.collection_method=poll. This complements\n"
      "the live hook integration: hooks observe current tool activity and optional\n"
      "policy decisions, while session sync backfills assistant text, reasoning, tool\n"
      "failure status, and token usage that the hook bridge does not expose.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new DeepSeek Harness session records into the runtime log");
  cli::Command* sync_ptr = sync.get();
  auto status = std::make_unique<cli::Command>(
      "status", "Show DeepSeek Harness sessions and collection progress");
  addSyncCommands(*group, std::move(sync), std::move(status), AddDshFlags, runEndpointDshSync,
                  runEndpointDshStatus);
  sync_ptr->LookupFlag("print")->usage =
      "Print mapped events as JSON without writing them or advancing the cursor";
  sync_ptr->LookupFlag("watch")->usage = "Sweep continuously on --interval";
  return group;
}

}  // namespace wispen::cmd
