#include "runtimes/devin/cmd/devin.h"

#include <fmt/core.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "runtimes/devin/store/collect_json.h"
#include "internal/livecoverage/livecoverage.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace dv = devinsession;

void AddDevinFlags(cli::Command& c) {
  c.Flags().String("db", 0, "",
                   "Devin CLI session database (default ~/.local/share/devin/cli/sessions.db, "
                   "%APPDATA%\\devin\\cli\\sessions.db on Windows)");
  c.Flags().String("state", 0, "",
                   "Collector cursor file (default ~/.wispen/endpoint/state/devin.json)");
}

// What the Devin CLI's own hooks already wrote to the log.
livecoverage::LiveCoverage DevinCoverage(const std::string& log) {
  return livecoverage::HookCoverage(log, "devin", {"devin-cli", "devin"});
}

// The options of a sync: the store, the mode's paths and the live-hook
// coverage of the mode's log (also for a dry run); fails on --rotate-bytes.
Result<dv::CollectOptions> devinSyncOptions(cli::Command& c) {
  if (auto st = checkRotateFloor(c.LookupFlag("rotate-bytes")->Int()); !st) return st.error();
  const bool user_mode = syncUserMode(c);
  dv::CollectOptions o;
  o.DBPath = c.LookupFlag("db")->String();
  fillSyncOptions(c, user_mode, o);
  if (!o.Print)
    o.StatePath = resolveEndpointDevinStatePath(c.LookupFlag("state")->String(), user_mode);
  o.LiveCoverage = DevinCoverage(syncLogPath(c.LookupFlag("log-path")->String(), user_mode));
  return o;
}

Status runEndpointDevinSync(cli::Command& c, const std::vector<std::string>&) {
  auto o = devinSyncOptions(c);
  if (!o) return o.error();
  const std::string log = syncLogPath(c.LookupFlag("log-path")->String(), o->UserMode);
  bool first = true;
  // Each watch pass honours the hooks recorded since the one before.
  std::function<sessionsync::Collected<dv::Summary>(const dv::CollectOptions&)> collect =
      [&](const dv::CollectOptions& pass) {
        if (first) {
          first = false;
          return devinCollectOnce(pass);
        }
        dv::CollectOptions fresh = pass;
        fresh.LiveCoverage = DevinCoverage(log);
        return devinCollectOnce(fresh);
      };
  return runCollectorSync<dv::CollectOptions, dv::Summary>(c, "Devin CLI", *o, collect,
                                                           reportEndpointDevinSweep);
}

struct devinSessionStatus {
  std::string session_id;
  std::string title;
  std::string working_directory;
  std::string started_at;
  std::string last_activity_at;
  bool hidden = false;
  int64_t last_row_id = 0;
  int64_t collected_row_id = 0;
  bool collected = false;
};
constexpr auto JsonFields(json::Tag<devinSessionStatus>) {
  using T = devinSessionStatus;
  return json::List{json::Field{"session_id", &T::session_id},
                    json::Field{"title", &T::title, json::kOmitEmpty},
                    json::Field{"working_directory", &T::working_directory, json::kOmitEmpty},
                    json::Field{"started_at", &T::started_at, json::kOmitEmpty},
                    json::Field{"last_activity_at", &T::last_activity_at, json::kOmitEmpty},
                    json::Field{"hidden", &T::hidden, json::kOmitEmpty},
                    json::Field{"last_row_id", &T::last_row_id},
                    json::Field{"collected_row_id", &T::collected_row_id},
                    json::Field{"collected", &T::collected}};
}

struct devinStatusReport {
  std::string db_path;
  bool present = false;
  std::string state_path;
  // Null when there is none or the database could not be opened.
  std::optional<std::vector<devinSessionStatus>> sessions;
};
constexpr auto JsonFields(json::Tag<devinStatusReport>) {
  using T = devinStatusReport;
  return json::List{json::Field{"db_path", &T::db_path}, json::Field{"present", &T::present},
                    json::Field{"state_path", &T::state_path, json::kOmitEmpty},
                    json::Field{"sessions", &T::sessions}};
}

// Opens the database read-only, writes nothing and takes no lock.
Status runEndpointDevinStatus(cli::Command& c, const std::vector<std::string>&) {
  devinStatusReport report;
  report.db_path = c.LookupFlag("db")->String();
  if (report.db_path.empty()) report.db_path = dv::DefaultDBPath();
  report.state_path =
      resolveEndpointDevinStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  cli::Writer& out = c.OutOrStdout();
  const bool as_json = c.LookupFlag("json")->Bool();
  auto store = dv::OpenStore(report.db_path);
  if (!store) {
    if (as_json) {
      out.Write(json::Marshal(report) + "\n");
    } else {
      out.Print("Devin CLI session database not found or unreadable: {}\n",
                ShownText(out, report.db_path));
    }
    return {};
  }
  struct Closer {
    dv::Store& s;
    ~Closer() { (void)s.Close(); }
  } closer{*store};
  auto state = dv::LoadState(report.state_path);
  if (!state) return state.error();
  auto sessions = store->ListSessions();
  if (!sessions) return sessions.error();
  report.present = true;
  for (const dv::Session& s : *sessions) {
    auto last = store->LastRowID(s.ID);
    if (!last) return last.error();
    devinSessionStatus row;
    row.session_id = s.ID;
    row.title = s.Title;
    row.working_directory = s.WorkingDirectory;
    row.started_at = statusUTCSeconds(s.CreatedAtMS);
    row.last_activity_at = statusUTCSeconds(s.LastActivityAtMS);
    row.hidden = s.Hidden;
    row.last_row_id = *last;
    if (state->sessions) {
      if (auto it = state->sessions->find(s.ID); it != state->sessions->end()) {
        row.collected_row_id = it->second.last_row_id;
        row.collected = it->second.started && it->second.last_row_id >= *last;
      }
    }
    if (!report.sessions) report.sessions.emplace();
    report.sessions->push_back(std::move(row));
  }
  if (as_json) {
    out.Write(json::Marshal(report) + "\n");
    return {};
  }
  out.Print("Devin CLI session database: {}\n", ShownText(out, report.db_path));
  out.Print("Collector state: {}\n", ShownText(out, report.state_path));
  if (!report.sessions) {
    out.Write("No Devin CLI sessions found.\n");
    return {};
  }
  for (const devinSessionStatus& row : *report.sessions) {
    out.Print("- {} [{}] rows {}/{} {}\n", ShownText(out, row.session_id),
              row.collected ? "collected" : "pending", row.collected_row_id, row.last_row_id,
              ShownText(out, row.title));
  }
  return {};
}

}  // namespace

std::string resolveEndpointDevinStatePath(const std::string& state, bool user_mode) {
  if (!sys::TrimSpace(state).empty()) return state;
  if (!user_mode) {
    const std::string dir = std::filesystem::path(syncLogPath("", false)).parent_path().string();
    if (!dir.empty() && dir != ".")
      return (std::filesystem::path(dir) / "devin-state.json").string();
  }
  return dv::DefaultStatePath();
}

void reportEndpointDevinSweep(cli::Writer& out, const dv::Summary& s) {
  out.Print(
      "Devin CLI sync: {} sessions, {} changed, {} events, {} suppressed (live hooks), {} "
      "errors\n",
      s.sessions, s.sessions_changed, s.events_emitted, s.events_suppressed_live, s.errors);
  if (s.retention_limited) {
    reportSyncRetention(
        out, 0, true,
        fmt::format("{} session(s) left pending for the next sweep.", s.sessions_pending));
  }
  reportSyncRetention(out, s.events_rotated_out, false);
}

std::unique_ptr<cli::Command> NewEndpointDevinCommand() {
  return newCollectorGroup(
      {.name = "devin",
       .short_help = "Collect telemetry from Devin CLI sessions",
       .long_help =
           "Collect endpoint telemetry from Devin CLI's local session database.\n"
           "\n"
           "Devin hooks remain the real-time integration. This command reads the committed\n"
           "SQLite session store at ~/.local/share/devin/cli/sessions.db read-only and converts\n"
           "historical or missed rows into endpoint events marked harness.collection_method=poll.\n"
           "Sessions the live hooks already cover get only what the hook payload cannot carry:\n"
           "assistant text, reasoning, per-message token metrics and the per-turn model.",
       .sync_help = "Read new Devin CLI session rows into the runtime log",
       .status_help = "Show Devin CLI sessions on this machine and how much has been collected",
       .sync_retention_help = true},
      AddDevinFlags, runEndpointDevinSync, runEndpointDevinStatus);
}

}  // namespace wispen::cmd
