#include "runtimes/qwen/cmd/qwen.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "internal/livecoverage/livecoverage.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/qwen/store/collect_json.h"

namespace wispen::cmd {
namespace {

namespace qw = qwensession;

void AddQwenFlags(cli::Command& c) {
  addStoreFlags(c, "projects-dir",
                "Qwen Code projects directory holding the chat files (default ~/.qwen/projects)",
                "qwen.json");
}

// What Qwen Code's own hooks already wrote to the log.
livecoverage::LiveCoverage QwenCoverage(const std::string& log) {
  return livecoverage::HookCoverageOf(log, runtimes::catalog::Runtime::kQwenCode);
}

Status runEndpointQwenSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  qw::CollectOptions o = storeSyncOptions(c, user_mode, &qw::CollectOptions::ProjectsDir,
                                          "projects-dir", resolveQwenStatePath);
  const std::string log = syncLogPath(c.LookupFlag("log-path")->String(), user_mode);
  // Each pass (each of --watch) honours the hooks recorded before it.
  std::function<sessionsync::Collected<qw::Summary>(const qw::CollectOptions&)> collect =
      [&](const qw::CollectOptions& pass) {
        qw::CollectOptions fresh = pass;
        fresh.LiveCoverage = QwenCoverage(log);
        return qwenCollectOnce(fresh);
      };
  return runCollectorSync<qw::CollectOptions, qw::Summary>(c, "Qwen Code", o, collect,
                                                           reportQwenSweep);
}

struct qwenStatusReport {
  std::string projects_dir;
  bool present = false;
  std::string state_path;
  std::vector<SessionFileStatus> sessions;
};
constexpr auto JsonFields(json::Tag<qwenStatusReport>) {
  using T = qwenStatusReport;
  return json::List{json::Field{"projects_dir", &T::projects_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads the listing (each file's first record) and the cursor file only.
Status runEndpointQwenStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = qw::NewStore(c.LookupFlag("projects-dir")->String());
  if (!store) return store.error();
  qwenStatusReport report;
  report.projects_dir = store->ProjectsDir;
  report.state_path = resolveQwenStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = qw::LoadState(report.state_path);
  if (!state) return state.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  report.present = store->Exists();
  for (const qw::SessionRef& ref : *refs) {
    report.sessions.push_back(
        sessionFileStatus(ref, ref.Workspace, *state, qw::StateKey(ref.Path)));
  }
  if (writeStatusJSON(c, report)) return {};
  printSessionsStatus(c.OutOrStdout(), "Qwen Code", report.projects_dir, report.present,
                      sessionFileLines(report.sessions));
  return {};
}

}  // namespace

std::string resolveQwenStatePath(const std::string& state, bool user_mode) {
  return resolveCollectorStatePath(
      state, user_mode,
      std::string(runtimes::catalog::Describe(runtimes::catalog::Runtime::kQwenCode).system_state_file),
      qw::DefaultStatePath);
}

void reportQwenSweep(cli::Writer& out, const qw::Summary& s) {
  out.Print(
      "Qwen Code sync: {} sessions, {} changed, {} events, {} suppressed (live hooks), {} "
      "errors\n",
      s.sessions, s.sessions_changed, s.events_emitted, s.events_suppressed_live, s.errors);
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
  reportUnreadableLines(out, s.malformed_lines, "Qwen Code chat files");
}

std::unique_ptr<cli::Command> NewEndpointQwenCommand() {
  return newCollectorGroup(
      {.name = "qwen",
       .short_help = "Collect telemetry from Qwen Code chat files",
       .long_help = "Collect endpoint telemetry from Qwen Code's local chat files.\n"
                    "\n"
                    "Qwen Code's Wispen hooks record prompts, tool calls and replies as they\n"
                    "happen. This command is the complementary poll path: it reads the JSONL chat\n"
                    "files under ~/.qwen/projects/*/chats and adds what the hooks do not carry,\n"
                    "chiefly the token usage of each model response, and the whole of any session\n"
                    "the hooks did not see. Every event is marked harness.collection_method=poll.",
       .sync_help = "Read new Qwen Code chat records into the runtime log",
       .status_help = "Show Qwen Code sessions and how much Wispen has collected"},
      AddQwenFlags, runEndpointQwenSync, runEndpointQwenStatus);
}

}  // namespace wispen::cmd
