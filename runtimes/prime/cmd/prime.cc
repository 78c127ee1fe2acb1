#include "runtimes/prime/cmd/prime.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/prime/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace pr = primesession;

void AddPrimeFlags(cli::Command& c) {
  c.Flags().String("sessions-dir", 0, "",
                   "Prime Agent sessions directory (default ~/.prime/agent/sessions)");
  c.Flags().String("artifacts-dir", 0, "",
                   "Prime Agent session artifacts directory (default "
                   "~/.prime/agent/session-artifacts)");
  addCursorFileFlag(c, "prime.json");
}

Status runEndpointPrimeSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  pr::CollectOptions o;
  o.SessionsDir = c.LookupFlag("sessions-dir")->String();
  o.ArtifactsDir = c.LookupFlag("artifacts-dir")->String();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) o.StatePath = resolvePrimeStatePath(c.LookupFlag("state")->String(), user_mode);
  return runCollectorSync<pr::CollectOptions, pr::Summary>(c, "Prime Agent", o, primeCollectOnce,
                                                           reportPrimeSweep);
}

// The working folder a session file's header names, as given.
std::string primeWorkspace(const pr::SessionRef& ref) {
  if (!ref.Header) return "";
  const json::Value* cwd = ref.Header->Find("cwd");
  return cwd != nullptr && cwd->is_string() ? std::string(cwd->text()) : "";
}

struct primeStatusReport {
  std::string sessions_dir;
  std::string artifacts_dir;
  bool present = false;
  std::string state_path;
  std::vector<SessionFileStatus> sessions;
};
constexpr auto JsonFields(json::Tag<primeStatusReport>) {
  using T = primeStatusReport;
  return json::List{json::Field{"sessions_dir", &T::sessions_dir},
                    json::Field{"artifacts_dir", &T::artifacts_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads and writes nothing but the store and the cursor file, and takes no
// lock.
Status runEndpointPrimeStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store =
      pr::NewStore(c.LookupFlag("sessions-dir")->String(), c.LookupFlag("artifacts-dir")->String());
  if (!store) return store.error();
  primeStatusReport report;
  report.sessions_dir = store->SessionsDir;
  report.artifacts_dir = store->ArtifactsDir;
  report.state_path = resolvePrimeStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = pr::LoadState(report.state_path);
  if (!state) return state.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  report.present = store->Exists();
  for (const pr::SessionRef& ref : *refs) {
    report.sessions.push_back(
        sessionFileStatus(ref, primeWorkspace(ref), *state, pr::StateKey(ref.Path)));
    report.sessions.back().kind = ref.Kind;
  }
  if (writeStatusJSON(c, report)) return {};
  printSessionsStatus(c.OutOrStdout(), "Prime Agent", report.sessions_dir, report.present,
                      sessionFileLines(report.sessions));
  return {};
}

}  // namespace

std::string resolvePrimeStatePath(const std::string& state, bool user_mode) {
  return pr::ResolveStatePath(state, user_mode);
}

void reportPrimeSweep(cli::Writer& out, const pr::Summary& s) {
  reportSweepCounts(out, "Prime Agent", s);
  reportUnreadableLines(out, s.malformed_lines, "Prime Agent session logs");
}

std::unique_ptr<cli::Command> NewEndpointPrimeCommand() {
  return newCollectorGroup(
      {.name = "prime",
       .short_help = "Collect telemetry from Prime Agent session files",
       .long_help = "Collect endpoint telemetry from Prime Agent's local session store.\n"
                    "\n"
                    "Prime Agent has a live Wispen extension for hook-time telemetry. This command is\n"
                    "the complementary poll path: it reads committed JSONL transcripts under\n"
                    "~/.prime/agent/sessions and converts records that were not already synced into\n"
                    "endpoint events. Every event is marked harness.collection_method=poll, because\n"
                    "Wispen is reading what Prime Agent wrote after the fact rather than observing the\n"
                    "agent as it works.",
       .sync_help = "Read new Prime Agent session records into the runtime log",
       .status_help = "Show Prime Agent sessions and how much Wispen has collected"},
      AddPrimeFlags, runEndpointPrimeSync, runEndpointPrimeStatus);
}

}  // namespace wispen::cmd
