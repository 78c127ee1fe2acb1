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
  addStoreFlags(c, "copilot-dir",
                "GitHub Copilot CLI directory (default $COPILOT_HOME when set, otherwise "
                "~/.copilot)",
                "copilot.json");
  addSessionFilterFlags(c, "GitHub Copilot CLI");
}

cp::CollectOptions copilotOptions(cli::Command& c) {
  cp::CollectOptions o;
  o.CopilotDir = c.LookupFlag("copilot-dir")->String();
  o.Workspace = c.LookupFlag("workspace")->String();
  o.SessionID = c.LookupFlag("session-id")->String();
  return o;
}

Status runEndpointCopilotSync(cli::Command& c, const std::vector<std::string>&) {
  return runCollectorSync<cp::CollectOptions, cp::Summary>(
      c, "copilot",
      collectorSyncOptions(c, syncUserMode(c), copilotOptions(c), resolveCopilotStatePath),
      copilotCollectOnce, reportCopilotSweep);
}

struct copilotStatusReport {
  std::string copilot_dir;
  std::string session_state_dir;
  bool present = false;
  std::string state_path;
  std::vector<SessionLogStatus> sessions;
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
    SessionLogStatus row = sessionLogStatus<cp::Record, cp::ReadStats>(
        *store, ref, findCursor(in->state.files, ref.Path));
    if (ref.Meta) {
      row.workspace = !sys::TrimSpace(ref.Meta->CWD).empty() ? ref.Meta->CWD : ref.Meta->GitRoot;
      row.repository = ref.Meta->Repository;
      row.branch = ref.Meta->Branch;
      row.title = ref.Meta->Name;
    }
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printSessionLogStatus(c.OutOrStdout(), "GitHub Copilot CLI", report.session_state_dir,
                        report.present, report.sessions);
  return {};
}

}  // namespace

std::string resolveCopilotStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kCopilotCli,
                                   cp::DefaultStatePath);
}

void reportCopilotSweep(cli::Writer& out, const cp::Summary& s) {
  reportSessionLogSweep(out, "copilot", "GitHub Copilot CLI session logs", s);
}

std::unique_ptr<cli::Command> NewEndpointCopilotCommand() {
  return newCollectorGroup(
      {.name = "copilot",
       .short_help = "Collect telemetry from GitHub Copilot CLI sessions",
       .long_help =
           "Collect endpoint telemetry from GitHub Copilot CLI's native session store.\n"
           "\n"
           "Copilot CLI persists local session records under $COPILOT_HOME/session-state (default "
           "~/.copilot/session-state). Wispen\n"
           "reads those records after the fact and maps them to endpoint events with\n"
           "harness.collection_method=poll. This complements the live OTLP integration:\n"
           "OTLP still provides live approvals and spans, while session sync backfills\n"
           "assistant text, complete tool results, commands, file activity, and token usage\n"
           "that the live path may not expose.",
       .sync_help = "Read new GitHub Copilot CLI session records into the runtime log",
       .status_help = "Show GitHub Copilot CLI sessions and collection progress",
       .terse_run_flags = true},
      AddCopilotFlags, runEndpointCopilotSync, runEndpointCopilotStatus);
}

}  // namespace wispen::cmd
