#include "runtimes/antigravity/cmd/antigravity.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/antigravity/store/collect_json.h"
#include "internal/livecoverage/livecoverage.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace ag = antigravitysession;

void AddAntigravityFlags(cli::Command& c) {
  c.Flags().String(
      "brain-dir", 0, "",
      "Antigravity CLI brain directory; conversation_summaries.db is read from "
      "beside it (default ~/.gemini/antigravity-cli/brain, ~/.gemini/antigravity/brain "
      "and Orca's agy slots)");
  c.Flags().String(
      "state", 0, "",
      "Collector cursor file (default ~/.wispen/endpoint/state/antigravity-sessions.json)");
}

// What the Antigravity CLI's own hooks already wrote to the log.
livecoverage::LiveCoverage AntigravityCoverage(const std::string& log) {
  return livecoverage::HookCoverage(log, "antigravity", {"antigravity_cli"});
}

std::vector<std::string> BrainDirs(const std::string& flag) {
  std::vector<std::string> dirs;
  for (const ag::Store& s : ag::NewStores(flag).items) dirs.push_back(s.BrainDir);
  return dirs;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

Status runEndpointAntigravitySync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  ag::CollectOptions o;
  o.BrainDir = c.LookupFlag("brain-dir")->String();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) {
    o.StatePath = resolveAntigravityStatePath(c.LookupFlag("state")->String(), user_mode);
  }
  // The coverage is taken again for every pass, dry runs included, so a
  // watch honours the hooks recorded since the pass before.
  const std::string log = syncLogPath(c.LookupFlag("log-path")->String(), user_mode);
  std::function<sessionsync::Collected<ag::SummaryResult>(const ag::CollectOptions&)> collect =
      [&](const ag::CollectOptions& pass) {
        ag::CollectOptions fresh = pass;
        fresh.LiveCoverage = AntigravityCoverage(log);
        return antigravityCollectOnce(fresh);
      };
  const std::vector<std::string> dirs = BrainDirs(o.BrainDir);
  return runCollectorSync<ag::CollectOptions, ag::SummaryResult>(
      c, "antigravity", o, collect,
      [&](cli::Writer& out, const ag::SummaryResult& s) { reportAntigravitySweep(out, s, dirs); });
}

struct status {
  int64_t sessions = 0;
  int64_t collected = 0;
  std::string state_path;
  std::vector<std::string> brain_dirs;
};
constexpr auto JsonFields(json::Tag<status>) {
  return json::List{json::Field{"sessions", &status::sessions},
                    json::Field{"collected", &status::collected},
                    json::Field{"state_path", &status::state_path},
                    json::Field{"brain_dirs", &status::brain_dirs}};
}

// Reads and writes nothing but the stores and the cursor file, and takes no
// lock.
Status runEndpointAntigravityStatus(cli::Command& c, const std::vector<std::string>&) {
  const ag::Stores stores = ag::NewStores(c.LookupFlag("brain-dir")->String());
  std::optional<Error> listing;
  const std::vector<ag::SessionRef> refs = stores.List(&listing);
  if (listing) {
    if (refs.empty()) return *listing;
    c.ErrOrStderr().Write("warning: " + ShownText(c.ErrOrStderr(), listing->Message()) + "\n");
  }
  status report;
  report.state_path = resolveAntigravityStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = ag::LoadState(report.state_path);
  if (!state) return state.error();
  for (const ag::Store& s : stores.items) report.brain_dirs.push_back(s.BrainDir);
  report.sessions = static_cast<int64_t>(refs.size());
  for (const ag::SessionRef& ref : refs) {
    if (!state->sessions) break;
    auto it = state->sessions->find(ref.ID);
    if (it != state->sessions->end() && it->second.updated_at_ms >= ref.ModTimeUnixMS &&
        it->second.events > 0) {
      ++report.collected;
    }
  }
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  out.Print("antigravity conversations: {} found, {} collected\n", report.sessions,
            report.collected);
  if (report.sessions == 0) out.Print("  checked: {}\n", ShownText(out, Joined(report.brain_dirs)));
  if (report.collected < report.sessions) {
    out.Write("  run `wispen endpoint antigravity sync` to collect new committed conversations\n");
  }
  return {};
}

}  // namespace

std::string resolveAntigravityStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  return user_mode ? ag::DefaultStatePath() : ag::SystemStatePath();
}

void reportAntigravitySweep(cli::Writer& out, const ag::SummaryResult& s,
                            const std::vector<std::string>& brain_dirs) {
  out.Print("antigravity sync: {} conversations, {} changed, {} events, {} errors\n", s.sessions,
            s.sessions_changed, s.events_emitted, s.errors);
  if (s.sessions == 0) out.Print("  checked: {}\n", ShownText(out, Joined(brain_dirs)));
  reportSyncRetention(out, s.events_rotated_out, s.retention_limited);
  if (s.malformed_lines > 0) {
    out.Print("  {} unreadable line(s) in Antigravity CLI transcripts\n", s.malformed_lines);
  }
  if (s.events_suppressed_live >= 1) {
    out.Print("  {} event(s) skipped as already recorded by the live Antigravity hooks\n",
              s.events_suppressed_live);
  }
}

std::unique_ptr<cli::Command> NewEndpointAntigravityCommand() {
  auto group = std::make_unique<cli::Command>(
      "antigravity", "Collect telemetry from Antigravity CLI conversations");
  group->aliases = {"antigravity-cli"};
  group->long_help =
      "Collect endpoint telemetry from Antigravity CLI's local conversation store.\n"
      "\n"
      "The live Antigravity hook integration remains available through\n"
      "'wispen endpoint hooks install --harness antigravity'. This command reads the\n"
      "transcripts Antigravity commits under ~/.gemini/antigravity-cli/brain,\n"
      "~/.gemini/antigravity/brain and the per-chat agy slots of Orca's native chat\n"
      "(<Orca userData>/agy-sessions/*/brain), with each conversation's working directory from\n"
      "conversation_summaries.db beside its brain directory, and\n"
      "converts them into endpoint events marked harness.collection_method=poll, so it\n"
      "can backfill historical conversations and the agent messages, reasoning and\n"
      "token usage the hook payloads do not carry, but cannot hold, allow, or deny\n"
      "tool calls. Conversations the live hooks already cover, from the first hook\n"
      "event in the runtime log, get only what the hook payload cannot carry: agent\n"
      "messages, reasoning and token usage.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new Antigravity CLI conversation steps into the runtime log");
  auto status = std::make_unique<cli::Command>(
      "status",
      "Show Antigravity CLI conversations on this machine and how much has been collected");
  addSyncCommands(*group, std::move(sync), std::move(status), AddAntigravityFlags,
                  runEndpointAntigravitySync, runEndpointAntigravityStatus);
  return group;
}

}  // namespace wispen::cmd
