#include "runtimes/grok/cmd/grok.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/grok/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace gs = groksession;

void AddGrokFlags(cli::Command& c) {
  c.Flags().String("sessions-dir", 0, "",
                   "Grok session directory of the pre-2.0 layout (default ~/.grok/sessions)");
  c.Flags().String("agent-host-dir", 0, "",
                   "Grok Build 2.x agent-host directory (default ~/.grok/agent-host)");
  addCursorFileFlag(c, "grok-sessions.json");
}

Status runEndpointGrokSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  gs::CollectOptions o;
  o.SessionsDir = c.LookupFlag("sessions-dir")->String();
  o.AgentHostDir = c.LookupFlag("agent-host-dir")->String();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolveGrokStatePath(c.LookupFlag("state")->String(), user_mode);
  return runCollectorSync<gs::CollectOptions, gs::SummaryResult>(c, "grok", o, grokCollectOnce,
                                                                 reportGrokSweep);
}

struct GrokStatusReport {
  int64_t sessions = 0;
  int64_t collected = 0;
  std::string state_path;
};
constexpr auto JsonFields(json::Tag<GrokStatusReport>) {
  return json::List{json::Field{"sessions", &GrokStatusReport::sessions},
                    json::Field{"collected", &GrokStatusReport::collected},
                    json::Field{"state_path", &GrokStatusReport::state_path}};
}

Status runEndpointGrokStatus(cli::Command& c, const std::vector<std::string>&) {
  GrokStatusReport report;
  report.state_path = resolveGrokStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  gs::ProgressResult p = gs::Progress(c.LookupFlag("sessions-dir")->String(),
                                      c.LookupFlag("agent-host-dir")->String(), report.state_path);
  if (p.error) return *p.error;
  report.sessions = p.total;
  report.collected = p.collected;
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  out.Print("grok sessions: {} found, {} collected\n", report.sessions, report.collected);
  if (report.collected < report.sessions) {
    out.Write("  run `wispen endpoint grok sync` to collect new committed sessions\n");
  }
  return {};
}

}  // namespace

std::string resolveGrokStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  return user_mode ? gs::DefaultStatePath() : gs::SystemStatePath();
}

void reportGrokSweep(cli::Writer& out, const gs::SummaryResult& s) {
  reportSweepCounts(out, "grok", s);
  reportUnreadableLines(out, s.malformed_lines, "Grok session logs");
}

std::unique_ptr<cli::Command> NewEndpointGrokCommand() {
  return newCollectorGroup(
      {.name = "grok",
       .short_help = "Collect telemetry from Grok Build sessions",
       .long_help = "Collect endpoint telemetry from Grok Build's local session store.\n"
                    "\n"
                    "The live Grok hook integration remains available through\n"
                    "'wispen endpoint hooks install --harness grok'. This command reads committed\n"
                    "session records -- Grok Build 2.x sessions under ~/.grok/agent-host, and the\n"
                    "older layout under ~/.grok/sessions -- and converts them into endpoint events\n"
                    "marked harness.collection_method=poll, so it can backfill historical sessions\n"
                    "but cannot hold, allow, or deny tool calls.",
       .sync_help = "Read new Grok Build session records into the runtime log",
       .status_help = "Show Grok Build sessions on this machine and how much has been collected"},
      AddGrokFlags, runEndpointGrokSync, runEndpointGrokStatus);
}

}  // namespace wispen::cmd
