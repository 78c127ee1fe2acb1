#include "runtimes/claude/cmd/claude.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/state_path.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/claude/store/store.h"

namespace wispen::cmd {
namespace {

namespace csess = claudesession;

void AddClaudeFlags(cli::Command& c) {
  addStoreFlags(c, "projects-dir",
                "Claude projects directory (default $CLAUDE_CONFIG_DIR/projects, else "
                "~/.claude/projects)",
                "claude.json");
}

Status runEndpointClaudeSync(cli::Command& c, const std::vector<std::string>&) {
  return runStoreSync<csess::CollectOptions, csess::Summary>(
      c, "claude", &csess::CollectOptions::ProjectsDir, "projects-dir", resolveClaudeStatePath,
      claudeCollectOnce, reportClaudeSweep);
}

struct ClaudeStatusReport {
  std::string projects_dir;
  bool present = false;
  std::string state_path;
  std::vector<DirectorySessionStatus> sessions;
};
constexpr auto JsonFields(json::Tag<ClaudeStatusReport>) {
  return json::List{json::Field{"projects_dir", &ClaudeStatusReport::projects_dir},
                    json::Field{"present", &ClaudeStatusReport::present},
                    json::Field{"state_path", &ClaudeStatusReport::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &ClaudeStatusReport::sessions}};
}

Status runEndpointClaudeStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = csess::NewStore(c.LookupFlag("projects-dir")->String());
  if (!store) return store.error();
  ClaudeStatusReport report;
  report.projects_dir = store->ProjectsDir;
  report.state_path = resolveClaudeStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto in = loadStatusInputs(*store, csess::LoadState, report.state_path);
  if (!in) return in.error();
  report.present = in->present;
  for (const auto& ref : in->refs) {
    DirectorySessionStatus row =
        directorySessionStatus(ref, ref.ProjectPath, findCursor(in->state.files, ref.Path));
    row.is_sidechain = ref.IsSidechain;
    row.parent_session_id = ref.ParentSessionID;
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  printDirectoryStatus(c.OutOrStdout(), "Claude projects", report.projects_dir, report.present,
                       "No Claude Code session directory found.", report.state_path,
                       report.sessions);
  return {};
}

}  // namespace

std::string resolveClaudeStatePath(const std::string& state, bool user_mode) {
  return resolveModeStatePath(state, user_mode, csess::DefaultStatePath, csess::SystemStatePath);
}

void reportClaudeSweep(cli::Writer& out, const csess::Summary& s) {
  out.Print("claude sync: {} sessions, {} changed, {} events ({} retained), {} errors\n",
            s.sessions, s.sessions_changed, s.events_emitted, s.events_retained, s.errors);
  reportSyncRetention(
      out, s.events_rotated_out, s.retention_limited,
      fmt::format("{} session(s) left pending for the next sweep.", s.sessions_pending));
  reportUnreadableLines(out, s.malformed_lines, "Claude session logs");
  reportPartialSessions(out, s.partial_sessions);
}

std::unique_ptr<cli::Command> NewEndpointClaudeCommand() {
  return newCollectorGroup(
      {.name = "claude",
       .short_help = "Collect telemetry from Claude Code session files",
       .long_help =
           "Collect endpoint telemetry from Claude Code's local session transcripts.\n"
           "\n"
           "Wispen's normal Claude Code integration uses hooks and OpenTelemetry for live "
           "capture.\n"
           "This command reads Claude's committed JSONL session files under "
           "$CLAUDE_CONFIG_DIR/projects (default ~/.claude/projects) so\n"
           "historical sessions and sessions that ran without Wispen hooks can still be "
           "represented\n"
           "in the local endpoint log. It also reads the transcripts Wispen's hooks saw Claude "
           "Code write\n"
           "outside that directory (a session resumed from a transcript elsewhere writes its own "
           "beside it),\n"
           "unless --projects-dir names a directory. Every emitted event is marked "
           "harness.collection_method=poll:\n"
           "Wispen sees what Claude already wrote, so nothing here can hold or deny a tool call.",
       .sync_help = "Read new Claude Code session records into the runtime log",
       .status_help = "Show Claude Code sessions on this machine and how much Wispen collected",
       .sync_retention_help = true},
      AddClaudeFlags, runEndpointClaudeSync, runEndpointClaudeStatus);
}

}  // namespace wispen::cmd
