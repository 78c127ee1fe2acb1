#include "runtimes/zed/cmd/zed.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/zed/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace zd = zedsession;

void AddZedFlags(cli::Command& c) {
  c.Flags().String("data-dir", 0, "",
                   "Zed data directory; threads/threads.db is read from inside it (default the "
                   "platform Zed data directory)");
  addCursorFileFlag(c, "zed-sessions.json");
}

Status runEndpointZedSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  zd::CollectOptions o;
  o.DataDir = c.LookupFlag("data-dir")->String();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolveZedStatePath(c.LookupFlag("state")->String(), user_mode);
  return runCollectorSync<zd::CollectOptions, zd::SummaryResult>(c, "zed", o, zedCollectOnce,
                                                                 reportZedSweep);
}

struct status {
  std::string data_dir;
  std::string db_path;
  bool present = false;
  std::string state_path;
  int64_t threads = 0;
  int64_t collected = 0;
};
constexpr auto JsonFields(json::Tag<status>) {
  return json::List{
      json::Field{"data_dir", &status::data_dir}, json::Field{"db_path", &status::db_path},
      json::Field{"present", &status::present},   json::Field{"state_path", &status::state_path},
      json::Field{"threads", &status::threads},   json::Field{"collected", &status::collected}};
}

// Reads and writes nothing but the store and the cursor file, and takes no
// lock.
Status runEndpointZedStatus(cli::Command& c, const std::vector<std::string>&) {
  const zd::Store store = zd::NewStore(c.LookupFlag("data-dir")->String());
  auto threads = store.List();
  if (!threads) return threads.error();
  status report;
  report.data_dir = store.DataDir;
  report.db_path = store.DBPath;
  report.state_path = resolveZedStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = zd::LoadState(report.state_path);
  if (!state) return state.error();
  report.present = store.Exists();
  report.threads = static_cast<int64_t>(threads->size());
  for (const auto& t : *threads) {
    if (!state->sessions) break;
    auto it = state->sessions->find(t.ID);
    if (it != state->sessions->end() && it->second.started &&
        it->second.updated_at_ms >= t.ModTimeUnixMS) {
      ++report.collected;
    }
  }
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  if (!report.present) {
    out.Print("zed threads: none ({} does not exist)\n", ShownText(out, report.db_path));
    return {};
  }
  out.Print("zed threads: {} found, {} collected ({})\n", report.threads, report.collected,
            ShownText(out, report.db_path));
  if (report.collected < report.threads) {
    out.Write("  run `wispen endpoint zed sync` to collect new committed threads\n");
  }
  return {};
}

}  // namespace

std::string resolveZedStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  return user_mode ? zd::DefaultStatePath() : zd::SystemStatePath();
}

void reportZedSweep(cli::Writer& out, const zd::SummaryResult& s) {
  out.Print("zed sync: {} threads, {} changed, {} events, {} errors", s.sessions,
            s.sessions_changed, s.events_emitted, s.errors);
  if (s.skipped > 0) out.Print(", {} skipped (legacy format)", s.skipped);
  out.Write("\n");
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
}

std::unique_ptr<cli::Command> NewEndpointZedCommand() {
  auto group = std::make_unique<cli::Command>("zed", "Collect telemetry from Zed's built-in agent");
  group->aliases = {"zed-agent"};
  group->long_help =
      "Collect endpoint telemetry from Zed's built-in agent.\n"
      "\n"
      "Zed's built-in agent exposes no hook, plugin, or OpenTelemetry surface for third\n"
      "parties, so Wispen reads the conversation threads Zed commits to its local thread\n"
      "store (threads.db) and converts them into endpoint events marked\n"
      "harness.collection_method=poll: Wispen sees what a turn did once Zed committed it,\n"
      "rather than observing the agent as it works, so nothing here can hold or deny a\n"
      "tool call. Agents Zed runs over the Agent Client Protocol (Claude Code, Codex,\n"
      "Gemini CLI, and the like) are recorded by their own Wispen integrations.\n"
      "\n"
      "Zed records no per-message timestamps, so each message event is stamped with the\n"
      "thread's modification time at the sweep that first reads it; event times are per\n"
      "sweep, not per action.\n"
      "\n"
      "Reading is local and offline. Run 'sync' on a schedule, or with --watch, to keep\n"
      "the runtime log current.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new Zed Agent thread messages into the runtime log");
  auto status = std::make_unique<cli::Command>(
      "status", "Show Zed Agent threads on this machine and how much has been collected");
  addSyncCommands(*group, std::move(sync), std::move(status), AddZedFlags, runEndpointZedSync,
                  runEndpointZedStatus);
  return group;
}

}  // namespace wispen::cmd
