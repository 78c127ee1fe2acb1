#include "runtimes/codex/cmd/codex.h"

#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/state_path.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/mapping.h"
#include "runtimes/codex/store/store.h"

namespace wispen::cmd {
namespace {

namespace cx = codexsession;

void AddCodexFlags(cli::Command& c) {
  addStoreFlags(c, "codex-dir",
                "Codex directory (default $CODEX_HOME when nonempty, otherwise ~/.codex)",
                "codex.json");
}

Status runEndpointCodexSync(cli::Command& c, const std::vector<std::string>&) {
  return runStoreSync<cx::CollectOptions, cx::Summary>(c, "codex", &cx::CollectOptions::CodexDir,
                                                       "codex-dir", resolveCodexStatePath,
                                                       codexCollectOnce, reportCodexSweep);
}

struct CodexStatusReport {
  std::string codex_dir;
  std::string sessions_dir;
  bool present = false;
  std::string state_path;
  std::vector<DirectorySessionStatus> sessions;
};
constexpr auto JsonFields(json::Tag<CodexStatusReport>) {
  return json::List{json::Field{"codex_dir", &CodexStatusReport::codex_dir},
                    json::Field{"sessions_dir", &CodexStatusReport::sessions_dir},
                    json::Field{"present", &CodexStatusReport::present},
                    json::Field{"state_path", &CodexStatusReport::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &CodexStatusReport::sessions}};
}

Status runEndpointCodexStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = cx::NewStore(c.LookupFlag("codex-dir")->String());
  if (!store) return store.error();
  CodexStatusReport report;
  report.codex_dir = store->CodexDir;
  report.sessions_dir = store->SessionsDir;
  report.state_path = resolveCodexStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto in = loadStatusInputs(*store, cx::LoadState, report.state_path);
  if (!in) return in.error();
  report.present = in->present;
  for (const auto& ref : in->refs) {
    DirectorySessionStatus row =
        directorySessionStatus(ref, ref.Workspace, findCursor(in->state.files, ref.Path));
    if (ref.Index) row.title = ref.Index->thread_name;
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printDirectoryStatus(c.OutOrStdout(), "Codex sessions", report.sessions_dir, report.present,
                       "No Codex session directory found.", report.state_path, report.sessions);
  return {};
}

}  // namespace

std::string resolveCodexStatePath(const std::string& state, bool user_mode) {
  return resolveModeStatePath(state, user_mode, cx::DefaultStatePath, cx::SystemStatePath);
}

void reportCodexSweep(cli::Writer& out, const cx::Summary& s) {
  reportSessionLogSweep(out, "codex", "Codex session logs", s);
}

std::unique_ptr<cli::Command> NewEndpointCodexCommand() {
  return newCollectorGroup(
      {.name = "codex",
       .short_help = "Collect telemetry from Codex session files",
       .long_help = "Collect endpoint telemetry from Codex CLI's local rollout session files.\n"
                    "\n"
                    "Wispen's normal Codex integration uses local OpenTelemetry logs and traces for live\n"
                    "capture. This command reads Codex's committed JSONL session files under "
                    "$CODEX_HOME/sessions\n"
                    "when set, otherwise ~/.codex/sessions\n"
                    "so historical sessions and sessions that ran without Wispen OTLP can still be "
                    "represented\n"
                    "in the local endpoint log. Every emitted event is marked "
                    "harness.collection_method=poll:\n"
                    "Wispen sees what Codex already wrote, so nothing here can hold or deny a tool call.",
       .sync_help = "Read new Codex session records into the runtime log",
       .status_help = "Show Codex sessions on this machine and how much Wispen collected"},
      AddCodexFlags, runEndpointCodexSync, runEndpointCodexStatus);
}

}  // namespace wispen::cmd
