#include "runtimes/pi/cmd/pi.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "runtimes/pi/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace pi = pisession;

void AddPiFlags(cli::Command& c) {
  c.Flags().String("sessions-dir", 0, "", "Pi sessions directory (default ~/.pi/agent/sessions)");
  addCursorFileFlag(c, "pi.json");
}

Status runEndpointPiSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  pi::CollectOptions o = storeSyncOptions(c, user_mode, &pi::CollectOptions::SessionsDir,
                                          "sessions-dir", resolvePiStatePath);
  return runCollectorSync<pi::CollectOptions, pi::Summary>(c, "Pi", o, piCollectOnce,
                                                           reportPiSweep);
}

struct piStatusReport {
  std::string sessions_dir;
  bool present = false;
  std::string state_path;
  std::vector<SessionFileStatus> sessions;
};
constexpr auto JsonFields(json::Tag<piStatusReport>) {
  using T = piStatusReport;
  return json::List{json::Field{"sessions_dir", &T::sessions_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads the listing (each file's header line) and the cursor file only.
Status runEndpointPiStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = pi::NewStore(c.LookupFlag("sessions-dir")->String());
  if (!store) return store.error();
  piStatusReport report;
  report.sessions_dir = store->SessionsDir;
  report.state_path = resolvePiStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = pi::LoadState(report.state_path);
  if (!state) return state.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  report.present = store->Exists();
  for (const pi::SessionRef& ref : *refs) {
    report.sessions.push_back(sessionFileStatus(ref, std::string(sys::TrimSpace(ref.Workspace)),
                                                *state, pi::StateKey(ref.Path)));
  }
  if (writeStatusJSON(c, report)) return {};
  printSessionsStatus(c.OutOrStdout(), "Pi", report.sessions_dir, report.present,
                      sessionFileLines(report.sessions));
  return {};
}

}  // namespace

std::string resolvePiStatePath(const std::string& state, bool user_mode) {
  // The file beside the system runtime log its descriptor names.
  const std::string file(
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kPi).system_state_file);
  return resolveCollectorStatePath(state, user_mode, file, pi::DefaultStatePath);
}

void reportPiSweep(cli::Writer& out, const pi::Summary& s) {
  reportSweepCounts(out, "Pi", s);
  reportUnreadableLines(out, s.malformed_lines, "Pi session logs");
}

std::unique_ptr<cli::Command> NewEndpointPiCommand() {
  return newCollectorGroup(
      {.name = "pi",
       .short_help = "Collect telemetry from Pi session files",
       .long_help = "Collect endpoint telemetry from Pi's local session store.\n"
                    "\n"
                    "Pi has a live Wispen extension for plugin-time telemetry. This command is the\n"
                    "complementary poll path: it reads committed JSONL transcripts under\n"
                    "~/.pi/agent/sessions and converts records that were not already synced into\n"
                    "endpoint events. Every event is marked harness.collection_method=poll, because\n"
                    "Wispen is reading what Pi wrote after the fact rather than observing the agent\n"
                    "as it works.",
       .sync_help = "Read new Pi session records into the runtime log",
       .status_help = "Show Pi sessions and how much Wispen has collected"},
      AddPiFlags, runEndpointPiSync, runEndpointPiStatus);
}

}  // namespace wispen::cmd
