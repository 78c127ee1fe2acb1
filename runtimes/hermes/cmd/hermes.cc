#include "runtimes/hermes/cmd/hermes.h"

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/hermes/store/homes.h"
#include "runtimes/hermes/store/store.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace hs = hermessession;

void AddHermesFlags(cli::Command& c) {
  c.Flags().String("db", 0, "",
                   "Hermes state database (default $HERMES_HOME/state.db when set, otherwise the "
                   "native Hermes data root)");
  c.Flags().String(
      "state", 0, "",
      "Collector cursor file (default ~/.wispen/endpoint/state/hermes.json for the native Hermes "
      "root, hermes-<profile>-<id>.json for any other home); hermes-session-homes.json beside it "
      "records which home keeps each session's original event ids");
}

hs::CollectOptions hermesSyncOptions(cli::Command& c, bool user_mode) {
  const std::string db_flag = c.LookupFlag("db")->String();
  const std::string state_flag = c.LookupFlag("state")->String();
  hs::CollectOptions o;
  o.DBPath = resolveHermesDBPath(db_flag);
  fillSyncOptions(c, user_mode, o);
  if (!o.Print) {
    o.StatePath = resolveHermesStatePath(state_flag, db_flag, user_mode);
    o.LegacyStatePath = legacyHermesStatePath(state_flag, db_flag, user_mode);
  }
  return o;
}

Status runEndpointHermesSync(cli::Command& c, const std::vector<std::string>&) {
  return runCollectorSync<hs::CollectOptions, hs::Summary>(
      c, "Hermes", hermesSyncOptions(c, syncUserMode(c)), hermesCollectOnce, reportHermesSweep);
}

struct SessionStatus {
  std::string session_id;
  std::string title;
  std::string working_directory;
  std::string started_at;
  std::string ended_at;
  int64_t last_message_id = 0;
  int64_t collected_message_id = 0;
  bool collected = false;
  bool ids_keyed_by_home = false;
};
constexpr auto JsonFields(json::Tag<SessionStatus>) {
  return json::List{
      json::Field{"session_id", &SessionStatus::session_id},
      json::Field{"title", &SessionStatus::title, json::kOmitEmpty},
      json::Field{"working_directory", &SessionStatus::working_directory, json::kOmitEmpty},
      json::Field{"started_at", &SessionStatus::started_at, json::kOmitEmpty},
      json::Field{"ended_at", &SessionStatus::ended_at, json::kOmitEmpty},
      json::Field{"last_message_id", &SessionStatus::last_message_id},
      json::Field{"collected_message_id", &SessionStatus::collected_message_id},
      json::Field{"collected", &SessionStatus::collected},
      json::Field{"ids_keyed_by_home", &SessionStatus::ids_keyed_by_home, json::kOmitEmpty}};
}

struct HermesStatusReport {
  std::string db_path;
  bool present = false;
  std::string state_path;
  std::optional<std::vector<SessionStatus>> sessions;  // null when there are none
};
constexpr auto JsonFields(json::Tag<HermesStatusReport>) {
  return json::List{json::Field{"db_path", &HermesStatusReport::db_path},
                    json::Field{"present", &HermesStatusReport::present},
                    json::Field{"state_path", &HermesStatusReport::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &HermesStatusReport::sessions}};
}

Status runEndpointHermesStatus(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = syncUserMode(c);
  const std::string db_flag = c.LookupFlag("db")->String();
  const std::string state_flag = c.LookupFlag("state")->String();
  HermesStatusReport report;
  report.db_path = resolveHermesDBPath(db_flag);
  report.state_path = resolveHermesStatePath(state_flag, db_flag, user_mode);
  const std::string legacy = legacyHermesStatePath(state_flag, db_flag, user_mode);
  const bool as_json = c.LookupFlag("json")->Bool();
  cli::Writer& out = c.OutOrStdout();

  auto store = hs::OpenStore(report.db_path);
  if (!store) {
    if (as_json) {
      out.Write(json::Marshal(report) + "\n");
    } else {
      out.Print("Hermes state database not found or unreadable: {}\n", ShownText(out, report.db_path));
    }
    return {};
  }
  auto state = hs::LoadStateSeeded(report.state_path, legacy);
  if (!state) return state.error();
  auto sessions = store->ListSessions();
  if (!sessions) return sessions.error();
  report.present = true;
  for (const auto& s : *sessions) {
    auto last = store->LastMessageID(s.ID);
    if (!last) return last.error();
    SessionStatus row;
    row.session_id = s.ID;
    row.title = s.Title;
    row.working_directory = s.CWD;
    if (s.StartedAtMS > 0) row.started_at = syncLocalTime(s.StartedAtMS);
    if (s.EndedAtMS > 0) row.ended_at = syncLocalTime(s.EndedAtMS);
    row.last_message_id = *last;
    if (const hs::Cursor* cur = findCursor(state->sessions, s.ID)) {
      row.collected_message_id = cur->last_message_id;
      row.ids_keyed_by_home = cur->keyed_by_home;
      row.collected = cur->started && cur->last_message_id >= *last &&
                      (s.EndedAtMS == 0 || cur->ended_at_ms == s.EndedAtMS);
    }
    if (!report.sessions) report.sessions.emplace();
    report.sessions->push_back(std::move(row));
  }
  (void)store->Close();
  if (as_json) {
    out.Write(json::Marshal(report) + "\n");
    return {};
  }
  out.Print("Hermes state database: {}\n", ShownText(out, report.db_path));
  out.Print("Collector state: {}\n", ShownText(out, report.state_path));
  if (!report.sessions) {
    out.Write("No Hermes sessions found.\n");
    return {};
  }
  for (const auto& row : *report.sessions) {
    out.Print("- {} [{}{}] messages {}/{} {}\n", ShownText(out, row.session_id),
              row.collected ? "collected" : "pending",
              row.ids_keyed_by_home ? ", ids keyed by home" : "", row.collected_message_id,
              row.last_message_id, ShownText(out, row.title));
  }
  return {};
}

}  // namespace

std::string resolveHermesDBPath(const std::string& db) { return hs::ResolveDBPath(db); }

std::string hermesSystemStateDir(bool user_mode) { return hs::SystemStateDir(user_mode); }

std::string resolveHermesStatePath(const std::string& state, const std::string& db,
                                   bool user_mode) {
  return hs::ResolveStatePath(state, db, user_mode);
}

std::string legacyHermesStatePath(const std::string& state, const std::string& db, bool user_mode) {
  return hs::LegacyStatePath(state, db, user_mode);
}

void reportHermesSweep(cli::Writer& out, const hs::Summary& s) {
  reportSweepCounts(out, "Hermes", s);
}

std::unique_ptr<cli::Command> NewEndpointHermesCommand() {
  return newCollectorGroup(
      {.name = "hermes",
       .short_help = "Collect telemetry from Hermes Agent sessions",
       .long_help = "Collect endpoint telemetry from Hermes Agent's local session database.\n"
                    "\n"
                    "Hermes hooks remain the real-time integration. This command reads the committed\n"
                    "SQLite session store at ~/.hermes/state.db and converts historical or missed rows\n"
                    "into endpoint events marked harness.collection_method=poll.",
       .sync_help = "Read new Hermes session rows into the runtime log",
       .status_help = "Show Hermes sessions on this machine and how much has been collected"},
      AddHermesFlags, runEndpointHermesSync, runEndpointHermesStatus);
}

}  // namespace wispen::cmd
