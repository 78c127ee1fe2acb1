#include "runtimes/pi/cmd/pi.h"

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "internal/sessionsweep/sweep_row.h"
#include "runtimes/pi/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

namespace pi = pisession;
namespace catalog = runtimes::catalog;

void AddPiFlags(cli::Command& c) {
  addStoreFlags(c, "sessions-dir", "Pi sessions directory (default ~/.pi/agent/sessions)",
                "pi.json");
}

Status runEndpointPiSync(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  pi::CollectOptions o = storeSyncOptions(c, user_mode, &pi::CollectOptions::SessionsDir,
                                          "sessions-dir", resolvePiStatePath);
  // A flavour's own sessions folder is read as the sweep reads it: its
  // events labelled as the flavour's, its cursors in the flavour's file.
  o.Runtime = piRuntimeOfFolder(o.SessionsDir);
  if (o.Runtime != catalog::Runtime::kPi && !o.Print &&
      sys::TrimSpace(c.LookupFlag("state")->String()).empty()) {
    o.StatePath =
        sessionsweep::StateFileOf(o.Runtime, user_mode, pi::DefaultStatePathOf(o.Runtime));
  }
  const std::string name(catalog::Describe(o.Runtime).display_name);
  return runCollectorSync<pi::CollectOptions, pi::Summary>(
      c, name, o, piCollectOnce,
      [&name](cli::Writer& out, const pi::Summary& s) { reportPiSweepAs(out, name, s); });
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
  const bool user_mode = syncUserMode(c);
  const catalog::Runtime runtime = piRuntimeOfFolder(c.LookupFlag("sessions-dir")->String());
  report.state_path = resolvePiStatePath(c.LookupFlag("state")->String(), user_mode);
  if (runtime != catalog::Runtime::kPi &&
      sys::TrimSpace(c.LookupFlag("state")->String()).empty()) {
    report.state_path =
        sessionsweep::StateFileOf(runtime, user_mode, pi::DefaultStatePathOf(runtime));
  }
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
  printSessionsStatus(c.OutOrStdout(), catalog::Describe(runtime).display_name,
                      report.sessions_dir, report.present,
                      sessionFileLines(report.sessions));
  return {};
}

}  // namespace

std::string resolvePiStatePath(const std::string& state, bool user_mode) {
  return resolveDescribedStatePath(state, user_mode, runtimes::catalog::Runtime::kPi,
                                   pi::DefaultStatePath);
}

void reportPiSweep(cli::Writer& out, const pi::Summary& s) { reportPiSweepAs(out, "Pi", s); }

void reportPiSweepAs(cli::Writer& out, std::string_view name, const pi::Summary& s) {
  reportSweepCounts(out, name, s);
  reportUnreadableLines(out, s.malformed_lines, fmt::format("{} session logs", name));
}

catalog::Runtime piRuntimeOfFolder(const std::string& dir) {
  catalog::Runtime found = catalog::Runtime::kPi;
  if (sys::TrimSpace(dir).empty()) return found;
  const std::string key = pi::StateKey(dir);
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.flavour_of != catalog::Runtime::kPi || d.runtime == catalog::Runtime::kPi) return;
    const sessionsweep::SweepRow* row = sessionsweep::SweepRowOf(d.runtime);
    if (row == nullptr || row->flavour_store_dir == nullptr) return;
    auto own = row->flavour_store_dir();
    if (own && pi::StateKey(*own) == key) found = d.runtime;
  });
  return found;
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
                    "as it works.\n"
                    "\n"
                    "Oh My Pi and Senpi keep Pi's session files in folders of their own\n"
                    "(~/.omp/agent/sessions, ~/.omo/agent/sessions): --sessions-dir naming one of\n"
                    "them reads its sessions as that runtime's, with that runtime's cursor file, as\n"
                    "`wispen endpoint sessions sync` does.",
       .sync_help = "Read new Pi session records into the runtime log",
       .status_help = "Show Pi sessions and how much Wispen has collected"},
      AddPiFlags, runEndpointPiSync, runEndpointPiStatus);
}

}  // namespace wispen::cmd
