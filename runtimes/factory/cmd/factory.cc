#include "runtimes/factory/cmd/factory.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/factory/store/collect_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace fa = factorysession;

void AddFactoryFlags(cli::Command& c) {
  addStoreFlags(c, "sessions-dir", "Factory session directory (default ~/.factory/sessions)",
                "factory.json");
}

Status runEndpointFactorySync(cli::Command& c, const std::vector<std::string>&) {
  return runStoreSync<fa::CollectOptions, fa::Summary>(
      c, "Factory", &fa::CollectOptions::SessionsDir, "sessions-dir", resolveFactoryStatePath,
      factoryCollectOnce, reportFactorySweep);
}

struct factorySessionStatus {
  std::string session_id;
  std::string workspace;
  std::string updated_at;
  int64_t collected_line = 0;
  int64_t lines = 0;
  bool collected = false;
  int64_t size_bytes = 0;
  std::string model;
};
constexpr auto JsonFields(json::Tag<factorySessionStatus>) {
  using T = factorySessionStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"workspace", &T::workspace, json::kOmitEmpty},
                    json::Field{"updated_at", &T::updated_at, json::kOmitEmpty},
                    json::Field{"collected_line", &T::collected_line},
                    json::Field{"lines", &T::lines},
                    json::Field{"collected", &T::collected},
                    json::Field{"size_bytes", &T::size_bytes},
                    json::Field{"model", &T::model, json::kOmitEmpty}};
}

struct factoryStatusReport {
  std::string sessions_dir;
  bool present = false;
  std::string state_path;
  std::vector<factorySessionStatus> sessions;
};
constexpr auto JsonFields(json::Tag<factoryStatusReport>) {
  using T = factoryStatusReport;
  return json::List{json::Field{"sessions_dir", &T::sessions_dir},
                    json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Reads and writes nothing but the store and the cursor file, and takes no
// lock.
Status runEndpointFactoryStatus(cli::Command& c, const std::vector<std::string>&) {
  auto store = fa::NewStore(c.LookupFlag("sessions-dir")->String());
  if (!store) return store.error();
  factoryStatusReport report;
  report.sessions_dir = store->Dir;
  report.state_path = resolveFactoryStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto in = loadStatusInputs(*store, fa::LoadState, report.state_path);
  if (!in) return in.error();
  report.present = in->present;
  for (const fa::SessionRef& ref : in->refs) {
    factorySessionStatus row;
    row.session_id = ref.ID;
    row.workspace = std::string(sys::TrimSpace(ref.CWD));
    row.updated_at = statusUTCSeconds(ref.ModTimeUnixMS);
    row.size_bytes = ref.SizeBytes;
    row.model = ref.Model;
    // Counting lines reads the whole transcript; a failed read keeps the
    // count it reached.
    fa::ReadStats stats;
    (void)store->Scan(
        ref, [](fa::Record&&) { return true; }, &stats);
    row.lines = stats.Lines;
    if (const fa::Cursor* cur = findCursor(in->state.sessions, ref.ID)) {
      row.collected_line = cur->last_line;
      row.collected = cur->source_path == ref.Path && cur->last_line >= row.lines &&
                      cur->mtime_ms == ref.ModTimeUnixMS && cur->size_bytes == ref.SizeBytes &&
                      cur->settings_mtime_ms == ref.SettingsUnixMS;
    }
    report.sessions.push_back(std::move(row));
  }
  if (writeStatusJSON(c, report)) return {};
  // The workspace was trimmed above; trimming again keeps it as it is.
  printStatusRows(c.OutOrStdout(), "Factory", report.sessions_dir, report.present,
                  report.sessions, [](const factorySessionStatus& row) {
                    return fmt::format("lines {}/{}", row.collected_line, row.lines);
                  });
  return {};
}

}  // namespace

std::string resolveFactoryStatePath(const std::string& state, bool user_mode) {
  return fa::ResolveStatePath(state, user_mode);
}

void reportFactorySweep(cli::Writer& out, const fa::Summary& s) {
  reportSessionLogSweep(out, "Factory", "Factory session logs", s);
}

std::unique_ptr<cli::Command> NewEndpointFactoryCommand() {
  return newCollectorGroup(
      {.name = "factory",
       .short_help = "Collect telemetry from Factory Droid sessions",
       .long_help = "Collect endpoint telemetry from Factory Droid's local session store.\n"
                    "\n"
                    "Factory already supports live OTLP and hook telemetry. This command adds an\n"
                    "after-the-fact local reader for records Factory commits under ~/.factory/sessions.\n"
                    "Every event is marked harness.collection_method=poll: Wispen sees committed\n"
                    "session records rather than observing or controlling the agent as it works.\n"
                    "\n"
                    "Reading is local and offline. Run 'sync' on a schedule, or with --watch, to keep\n"
                    "the runtime log current.",
       .sync_help = "Read new Factory session records into the runtime log",
       .status_help = "Show Factory sessions on this machine and how much has been collected"},
      AddFactoryFlags, runEndpointFactorySync, runEndpointFactoryStatus);
}

}  // namespace wispen::cmd
