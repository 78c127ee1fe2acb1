#include "runtimes/copilot/cmd/copilot.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "runtimes/copilot/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace cp = copilotsession;

void AddCopilotFlags(cli::Command& c) {
  c.Flags().String("copilot-dir", 0, "",
                   "GitHub Copilot CLI directory (default $COPILOT_HOME when set, otherwise "
                   "~/.copilot)");
  addCursorFileFlag(c, "copilot.json");
  c.Flags().String("workspace", 0, "", "Only include sessions whose cwd matches this workspace");
  c.Flags().String("session-id", 0, "", "Only include one GitHub Copilot CLI session id");
}

// Copilot's own help texts of the two run flags differ from the shared ones.
void copilotRunFlagHelp(cli::Command& sync) {
  sync.LookupFlag("print")->usage =
      "Print mapped events as JSON without writing them or advancing the cursor";
  sync.LookupFlag("watch")->usage = "Sweep continuously on --interval";
}

cp::CollectOptions copilotOptions(cli::Command& c) {
  cp::CollectOptions o;
  o.CopilotDir = c.LookupFlag("copilot-dir")->String();
  o.Workspace = c.LookupFlag("workspace")->String();
  o.SessionID = c.LookupFlag("session-id")->String();
  return o;
}

Status runEndpointCopilotSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  cp::CollectOptions o = copilotOptions(c);
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolveCopilotStatePath(c.LookupFlag("state")->String(), user_mode);
  return runCollectorSync<cp::CollectOptions, cp::Summary>(c, "copilot", o, copilotCollectOnce,
                                                           reportCopilotSweep);
}

struct copilotSessionStatus {
  std::string session_id;
  std::string workspace;
  std::string repository;
  std::string branch;
  std::string title;
  std::string path;
  int64_t collected_line = 0;
  int64_t last_line = 0;
  bool collected = false;
  int64_t size_bytes = 0;
};
constexpr auto JsonFields(json::Tag<copilotSessionStatus>) {
  using T = copilotSessionStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"repository", &T::repository, json::kOmitEmpty},
                    json::Field{"branch", &T::branch, json::kOmitEmpty},
                    json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"path", &T::path},
                    json::Field{"collected_line", &T::collected_line},
                    json::Field{"last_line", &T::last_line},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes}};
}

struct copilotStatusReport {
  std::string copilot_dir;
  std::string session_state_dir;
  bool present = false;
  std::string state_path;
  std::vector<copilotSessionStatus> sessions;
};
constexpr auto JsonFields(json::Tag<copilotStatusReport>) {
  using T = copilotStatusReport;
  return json::List{json::Field{"copilot_dir", &T::copilot_dir},
                    json::Field{"session_state_dir", &T::session_state_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads every listed session's log in full to find its last line; read
// errors leave that line at 0. Writes nothing and takes no lock.
Status runEndpointCopilotStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = cp::NewStore(c.LookupFlag("copilot-dir")->String());
  if (!store) return store.error();
  copilotStatusReport report;
  report.copilot_dir = store->CopilotDir;
  report.session_state_dir = store->SessionStateDir;
  report.state_path = resolveCopilotStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto in = loadStatusInputs(*store, cp::LoadState, report.state_path);
  if (!in) return in.error();
  report.present = in->present;
  for (const cp::SessionRef& ref : cp::FilterRefs(in->refs, copilotOptions(c))) {
    copilotSessionStatus row;
    row.session_id = ref.ID;
    row.path = ref.Path;
    row.size_bytes = ref.SizeBytes;
    if (ref.Meta) {
      row.workspace = !sys::TrimSpace(ref.Meta->CWD).empty() ? ref.Meta->CWD : ref.Meta->GitRoot;
      row.repository = ref.Meta->Repository;
      row.branch = ref.Meta->Branch;
      row.title = ref.Meta->Name;
    }
    row.last_line = lastRecordLine<cp::Record, cp::ReadStats>(*store, ref);
    if (const cp::Cursor* cur = findCursor(in->state.files, ref.Path)) {
      row.collected_line = cur->last_line;
      row.collected =
          cur->last_line >= row.last_line && cur->size_bytes == ref.SizeBytes && !cur->partial_tail;
    }
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printStatusRows(c.OutOrStdout(), "GitHub Copilot CLI", report.session_state_dir, report.present,
                  report.sessions, [](const copilotSessionStatus& row) {
                    return fmt::format("line {}/{}", row.collected_line, row.last_line);
                  });
  return {};
}

}  // namespace

std::string resolveCopilotStatePath(const std::string& state, bool user_mode) {
  // The file beside the system runtime log its descriptor names.
  const std::string file(
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kCopilotCli).system_state_file);
  return resolveCollectorStatePath(state, user_mode, file, cp::DefaultStatePath);
}

void reportCopilotSweep(cli::Writer& out, const cp::Summary& s) {
  reportSweepCounts(out, "copilot", s);
  reportUnreadableLines(out, s.malformed_lines, "GitHub Copilot CLI session logs");
  reportPartialSessions(out, s.partial_sessions);
}

std::unique_ptr<cli::Command> NewEndpointCopilotCommand() {
  auto group = std::make_unique<cli::Command>("copilot",
                                              "Collect telemetry from GitHub Copilot CLI sessions");
  group->long_help =
      "Collect endpoint telemetry from GitHub Copilot CLI's native session store.\n"
      "\n"
      "Copilot CLI persists local session records under $COPILOT_HOME/session-state (default "
      "~/.copilot/session-state). Wispen\n"
      "reads those records after the fact and maps them to endpoint events with\n"
      "harness.collection_method=poll. This complements the live OTLP integration:\n"
      "OTLP still provides live approvals and spans, while session sync backfills\n"
      "assistant text, complete tool results, commands, file activity, and token usage\n"
      "that the live path may not expose.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new GitHub Copilot CLI session records into the runtime log");
  cli::Command* sync_ptr = sync.get();
  auto status = std::make_unique<cli::Command>(
      "status", "Show GitHub Copilot CLI sessions and collection progress");
  addSyncCommands(*group, std::move(sync), std::move(status), AddCopilotFlags,
                  runEndpointCopilotSync, runEndpointCopilotStatus);
  copilotRunFlagHelp(*sync_ptr);
  return group;
}

}  // namespace wispen::cmd
