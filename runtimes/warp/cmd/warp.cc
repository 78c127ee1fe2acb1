#include "runtimes/warp/cmd/warp.h"

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/warp/store/collect_json.h"

namespace wispen::cmd {
namespace {

namespace ws = warpsession;

void AddWarpFlags(cli::Command& c) {
  c.Flags().StringArray("db", 0, {},
                        "Warp warp.sqlite to read; repeatable (default every Warp channel and the "
                        "agent CLI found for this user)");
  addCursorFileFlag(c, "warp-sessions.json");
}

Status runEndpointWarpSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  ws::CollectOptions o;
  o.DBPaths = c.LookupFlag("db")->StringSlice();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolveWarpStatePath(c.LookupFlag("state")->String(), user_mode);
  return runCollectorSync<ws::CollectOptions, ws::Summary>(c, "Warp", o, warpCollectOnce,
                                                           reportWarpSweep);
}

struct ConversationStatus {
  std::string conversation_id;
  std::string database;
  std::string title;
  std::string working_directory;
  std::string updated_at;
  int64_t tasks = 0;
  std::string skipped;
  int64_t events_collected = 0;
  bool collected = false;
};
constexpr auto JsonFields(json::Tag<ConversationStatus>) {
  using S = ConversationStatus;
  return json::List{json::Field{"conversation_id", &S::conversation_id},
                    json::Field{"database", &S::database},
                    json::Field{"title", &S::title, json::kOmitEmpty},
                    json::Field{"working_directory", &S::working_directory, json::kOmitEmpty},
                    json::Field{"updated_at", &S::updated_at, json::kOmitEmpty},
                    json::Field{"tasks", &S::tasks},
                    json::Field{"skipped", &S::skipped, json::kOmitEmpty},
                    json::Field{"events_collected", &S::events_collected},
                    json::Field{"collected", &S::collected}};
}

struct WarpStatusReport {
  std::vector<std::string> databases;
  std::string state_path;
  std::vector<ConversationStatus> conversations;
};
constexpr auto JsonFields(json::Tag<WarpStatusReport>) {
  return json::List{json::Field{"databases", &WarpStatusReport::databases},
                    json::Field{"state_path", &WarpStatusReport::state_path, json::kOmitEmpty},
                    json::Field{"conversations", &WarpStatusReport::conversations}};
}

// A Unix-millisecond time in UTC as RFC 3339 without a fraction.
std::string WarpUTCSeconds(int64_t unix_ms) {
  const std::string full = morvellanobserve::DefaultFormatTimestamp(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms)));
  const size_t dot = full.rfind('.');
  return dot == std::string::npos ? full : full.substr(0, dot) + "Z";
}

Status runEndpointWarpStatus(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  const ws::Stores stores = ws::NewStores(c.LookupFlag("db")->StringSlice());
  WarpStatusReport report;
  report.state_path = resolveWarpStatePath(c.LookupFlag("state")->String(), user_mode);
  auto state = ws::LoadState(report.state_path);
  if (!state) return state.error();
  ws::Listed listed = ws::List(stores);
  if (listed.error && listed.refs.empty()) return *listed.error;
  for (const ws::Store& s : stores) report.databases.push_back(s.DBPath);
  for (const ws::SessionRef& ref : listed.refs) {
    ConversationStatus row;
    row.conversation_id = ref.ID;
    row.database = ref.DBPath;
    row.title = ref.Summary.Title;
    row.working_directory = ref.WorkingDirectory;
    if (ref.ModTimeUnixMS > 0) row.updated_at = WarpUTCSeconds(ref.ModTimeUnixMS);
    row.tasks = ref.Tasks;
    if (const std::string h = ref.DelegatedHarness(); !h.empty()) {
      row.skipped = "delegated:" + h;
    } else if (ref.Data.IsRemoteChild) {
      row.skipped = "remote";
    }
    if (const ws::Cursor* cur = findCursor(state->sessions, ref.ID)) {
      row.events_collected = static_cast<int64_t>(cur->emitted.size());
      row.collected = !cur->pending && !cur->emitted.empty() && ref.ModTimeUnixMS > 0 &&
                      cur->updated_at_ms >= ref.ModTimeUnixMS;
    }
    report.conversations.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  if (report.databases.empty()) {
    out.Write("Warp: no warp.sqlite found for this user (pass --db to name one)\n");
    return {};
  }
  std::string dbs;
  for (const std::string& d : report.databases) dbs += (dbs.empty() ? "" : ", ") + d;
  out.Print("Warp conversations: {} in {}\n", report.conversations.size(), ShownText(out, dbs));
  for (const ConversationStatus& row : report.conversations) {
    const std::string word = !row.skipped.empty() ? "skipped (" + row.skipped + ")"
                             : row.collected      ? "collected"
                                                  : "pending";
    const std::string label(sys::TrimSpace(row.title.empty() ? row.working_directory : row.title));
    out.Print("  {}  {}  {} events  {}\n", ShownText(out, row.conversation_id), word,
              row.events_collected, ShownText(out, label));
  }
  return {};
}

}  // namespace

std::string resolveWarpStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  if (!user_mode) {
    const std::string log = endpoint::lifecycle::ResolveRuntimeLog(false, "").EffectiveLogPath;
    const std::string dir = std::filesystem::path(log).parent_path().string();
    if (!dir.empty() && dir != ".")
      return (std::filesystem::path(dir) / "warp-state.json").string();
  }
  return ws::DefaultStatePath();
}

void reportWarpSweep(cli::Writer& out, const ws::Summary& s) {
  out.Print("Warp sync: {} conversations, {} changed, {} events, {} errors\n", s.sessions,
            s.sessions_changed, s.events_emitted, s.errors);
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
  if (s.databases == 0) out.Write("  no Warp database found for this user\n");
  if (s.delegated_sessions > 0) {
    out.Print(
        "  {} conversation(s) delegated to another agent's CLI were skipped; that agent records "
        "its own telemetry\n",
        s.delegated_sessions);
  }
  if (s.pending_sessions > 0) {
    out.Print(
        "  {} conversation(s) are still being written; the rest of each is read once it "
        "settles\n",
        s.pending_sessions);
  }
  if (s.malformed_tasks + s.oversized_tasks >= 1) {
    out.Print("  {} task(s) could not be read ({} malformed, {} over the size limit)\n",
              s.malformed_tasks + s.oversized_tasks, s.malformed_tasks, s.oversized_tasks);
  }
}

std::unique_ptr<cli::Command> NewEndpointWarpCommand() {
  return newCollectorGroup(
      {.name = "warp",
       .short_help = "Collect telemetry from Warp's agent conversations",
       .long_help = "Collect endpoint telemetry from the agent built into Warp, in the Warp app and\n"
                    "in its agent CLI.\n"
                    "\n"
                    "Warp exposes no hook, plugin, or OpenTelemetry surface for its agent, so Wispen reads\n"
                    "the agent conversations Warp keeps in its local warp.sqlite and converts them into\n"
                    "endpoint events. Every event is marked harness.collection_method=poll: Wispen sees\n"
                    "what the agent did once Warp saved it, rather than observing the agent as it works,\n"
                    "so nothing here can hold or deny a tool call.\n"
                    "\n"
                    "A reply Warp is still streaming is held back until the request finishes or the\n"
                    "conversation has been quiet for two minutes, so a partly written message is never\n"
                    "recorded. Conversations Warp delegated to another agent's CLI (Claude Code, Codex,\n"
                    "Gemini CLI, OpenCode) are skipped: that agent records its own telemetry.\n"
                    "\n"
                    "Reading is local and offline. Run 'sync' on a schedule, or with --watch, to keep the\n"
                    "runtime log current.",
       .sync_help = "Read new Warp agent activity into the runtime log",
       .status_help = "Show Warp agent conversations on this machine and whether each has been collected"},
      AddWarpFlags, runEndpointWarpSync, runEndpointWarpStatus);
}

}  // namespace wispen::cmd
