#include "runtimes/cursor/cmd/usage.h"

#include <fmt/core.h>

#include <ctime>

#include "cmd/endpoint/sync/runtime_status.h"
#include "cmd/endpoint/sync/sync.h"
#include "cmd/endpoint/sync/state_path.h"
#include "cmd/version.h"
#include "runtimes/cursor/store/store.h"
#include "runtimes/cursor/store/usage/collect_json.h"
#include "lib/context/context.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

namespace cu = cursorusage;

constexpr std::string_view kDefaultKeyEnv = "CURSOR_ADMIN_API_KEY";

struct cursorUsageScopeStatus {
  std::string scope;
  std::string covered_from;
  std::string collected_to;
  std::string last_sync;
  int64_t tracked_keys = 0;
};
constexpr auto JsonFields(json::Tag<cursorUsageScopeStatus>) {
  using S = cursorUsageScopeStatus;
  return json::List{json::Field{"scope", &S::scope},
                    json::Field{"covered_from", &S::covered_from, json::kOmitEmpty},
                    json::Field{"collected_to", &S::collected_to, json::kOmitEmpty},
                    json::Field{"last_sync", &S::last_sync, json::kOmitEmpty},
                    json::Field{"tracked_keys", &S::tracked_keys}};
}

struct cursorUsageStatusReport {
  std::string api_key_env;
  bool api_key_set = false;
  std::string default_scope;
  std::string scope_error;
  std::string state_path;
  std::vector<cursorUsageScopeStatus> scopes;
};
constexpr auto JsonFields(json::Tag<cursorUsageStatusReport>) {
  using R = cursorUsageStatusReport;
  return json::List{json::Field{"api_key_env", &R::api_key_env},
                    json::Field{"api_key_set", &R::api_key_set},
                    json::Field{"default_scope", &R::default_scope, json::kOmitEmpty},
                    json::Field{"scope_error", &R::scope_error, json::kOmitEmpty},
                    json::Field{"state_path", &R::state_path},
                    json::Field{"scopes", &R::scopes}};
}

std::string cursorUsageOrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string TrimmedEnv(const std::string& name) {
  return std::string(sys::TrimSpace(sys::GetenvOr(name.c_str())));
}

void AddCursorUsageFlags(cli::Command& c) {
  c.Flags().String("api-key-env", 0, std::string(kDefaultKeyEnv),
                   "Environment variable holding the Cursor Admin API key");
  c.Flags().String("email", 0, "",
                   "Collect usage for this team member (default: the Cursor account signed in on "
                   "this machine)");
  c.Flags().String("user-id", 0, "", "Collect usage for this numeric Cursor user ID");
  c.Flags().Bool("team", 0, false, "Collect usage for every member of the team");
  c.Flags().String("global-db", 0, "",
                   "Cursor global storage DB the signed-in account is read from (default "
                   "OS-specific Cursor state.vscdb)");
  c.Flags().String("state", 0, "",
                   "Collector state file (default ~/.wispen/endpoint/state/cursor-usage.json)");
  addSyncModeFlags(c);
}

Result<cu::Query> QueryFromFlags(const cli::Command& c) {
  return resolveCursorUsageQuery(c.LookupFlag("email")->String(), c.LookupFlag("user-id")->String(),
                                 c.LookupFlag("team")->Bool(), c.LookupFlag("global-db")->String());
}

Status RunUsageSync(cli::Command& c, const std::vector<std::string>&) {
  const std::string env(sys::TrimSpace(c.LookupFlag("api-key-env")->String()));
  if (env.empty()) return errors::New("--api-key-env must name an environment variable");
  std::string key = TrimmedEnv(env);
  if (key.empty()) {
    return errors::Errorf(
        "no Cursor Admin API key: set {} in your environment (create a key in the Cursor "
        "dashboard under Settings > Advanced > Admin API Keys)",
        env);
  }
  auto query = QueryFromFlags(c);
  if (!query) return query.error();
  query->PageSize = c.LookupFlag("page-size")->Int();
  auto since = parseCursorUsageSince(c.LookupFlag("since")->String());
  if (!since) return since.error();
  const auto lookback = c.LookupFlag("lookback")->Duration();
  if (lookback <= std::chrono::nanoseconds::zero())
    return errors::New("--lookback must be positive");
  auto base = cu::ValidateBaseURL(c.LookupFlag("base-url")->String());
  if (!base) return base.error();

  cu::Client client = cu::NewClient(std::move(key));
  client.BaseURL = *base;
  client.UserAgent = std::string("wispen/") + kBuildVersion;

  const bool user_mode = syncUserMode(c);
  const bool print = c.LookupFlag("print")->Bool();
  cu::CollectOptions o;
  o.fetcher = &client;
  o.query = *query;
  o.since = *since;
  o.lookback = lookback;
  o.Print = print;
  o.Out = &c.OutOrStdout();
  o.Write = !print;
  o.UserMode = user_mode;
  if (!print) {
    o.StatePath = resolveCursorUsageStatePath(c.LookupFlag("state")->String(), user_mode);
    o.LogPath = syncLogPath(c.LookupFlag("log-path")->String(), user_mode);
  }
  cu::Collected got = cu::CollectOnce(context::Context::Background(), o);
  if (!print) reportCursorUsageSync(c.OutOrStdout(), got.summary, c.LookupFlag("json")->Bool());
  if (got.error) return *got.error;
  return {};
}

Status RunUsageStatus(cli::Command& c, const std::vector<std::string>&) {
  cursorUsageStatusReport report;
  report.api_key_env = std::string(sys::TrimSpace(c.LookupFlag("api-key-env")->String()));
  if (report.api_key_env.empty()) report.api_key_env = std::string(kDefaultKeyEnv);
  report.api_key_set = !TrimmedEnv(report.api_key_env).empty();
  report.state_path = resolveCursorUsageStatePath(c.LookupFlag("state")->String(), syncUserMode(c));
  auto state = cu::LoadState(report.state_path);
  if (!state) return state.error();
  if (auto query = QueryFromFlags(c)) {
    report.default_scope = cu::ScopeKey(*query);
  } else {
    report.scope_error = query.error().Message();
  }
  if (state->scopes) {
    for (const auto& [scope, cursor] : *state->scopes) {
      report.scopes.push_back(
          {scope, cursorUsageTime(cursor.CoveredFromMS), cursorUsageTime(cursor.HighWaterMS),
           cursorUsageTime(cursor.LastSyncMS), static_cast<int64_t>(cursor.Seen.size())});
    }
  }
  if (writeStatusJSON(c, report)) return {};
  cli::Writer& out = c.OutOrStdout();
  out.Print("Cursor Admin API key: {} is {}\n", ShownText(out, report.api_key_env),
            report.api_key_set ? "set" : "not set");
  if (report.scope_error.empty()) {
    out.Print("Scope: {}\n", ShownText(out, report.default_scope));
  } else {
    out.Print("Scope: none ({})\n", ShownText(out, report.scope_error));
  }
  out.Print("State: {}\n", ShownText(out, report.state_path));
  if (report.scopes.empty()) {
    out.Write("No Cursor usage collected yet.\n");
    return {};
  }
  for (const cursorUsageScopeStatus& s : report.scopes) {
    out.Print("  {}  collected {} .. {}  last sync {}\n", ShownText(out, s.scope),
              cursorUsageOrDash(s.covered_from), cursorUsageOrDash(s.collected_to),
              cursorUsageOrDash(s.last_sync));
  }
  return {};
}

}  // namespace

Result<cursorusage::Query> resolveCursorUsageQuery(const std::string& email,
                                                   const std::string& user_id, bool team,
                                                   const std::string& global_db) {
  const std::string_view e = sys::TrimSpace(email);
  const std::string_view id = sys::TrimSpace(user_id);
  if ((e.empty() ? 0 : 1) + (id.empty() ? 0 : 1) + (team ? 1 : 0) > 1) {
    return errors::New("choose one of --email, --user-id, or --team");
  }
  cu::Query q;
  if (!e.empty()) {
    q.Email = std::string(e);
    return q;
  }
  if (!id.empty()) {
    q.UserID = std::string(id);
    return q;
  }
  if (team) return q;
  auto account = cursorsession::CachedAccountEmail(global_db);
  if (!account) {
    return errors::Errorf(
        "find the Cursor account signed in on this machine: {} (pass --email, --user-id, or "
        "--team)",
        account.error().Message());
  }
  if (account->empty()) {
    return errors::New(
        "no Cursor account is signed in on this machine: pass --email, --user-id, or --team to "
        "choose whose usage to collect");
  }
  q.Email = *account;
  return q;
}

Result<std::optional<cursorusage::Time>> parseCursorUsageSince(const std::string& text) {
  const std::string_view t = sys::TrimSpace(text);
  if (t.empty()) return std::optional<cursorusage::Time>{};
  if (auto when = sys::ParseRFC3339(t)) return std::optional<cursorusage::Time>{*when};
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  if (t.size() == 10 && digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' &&
      digits(8, 2)) {
    std::tm tm{};
    tm.tm_year = std::stoi(std::string(t.substr(0, 4))) - 1900;
    tm.tm_mon = std::stoi(std::string(t.substr(5, 2))) - 1;
    tm.tm_mday = std::stoi(std::string(t.substr(8, 2)));
    tm.tm_isdst = -1;
    const int month = tm.tm_mon;
    const int day = tm.tm_mday;
    const time_t local = std::mktime(&tm);
    // mktime normalises 2024-02-31 into March: such a date does not exist.
    if (local != static_cast<time_t>(-1) && tm.tm_mon == month && tm.tm_mday == day) {
      return std::optional<cursorusage::Time>{std::chrono::system_clock::from_time_t(local)};
    }
  }
  return errors::Errorf("invalid --since {}: use YYYY-MM-DD or RFC 3339", textquote::Quote(t));
}

std::string resolveCursorUsageStatePath(const std::string& state, bool user_mode) {
  return resolveCollectorStatePath(state, user_mode, "cursor-usage-state.json",
                                           cu::DefaultStatePath);
}

void reportCursorUsageSync(cli::Writer& out, const cursorusage::Summary& s, bool as_json) {
  if (as_json) {
    out.Write(json::Marshal(s) + "\n");
    return;
  }
  out.Print(
      "cursor usage sync ({}): {} fetched, {} written, {} already collected, {} without usage\n",
      ShownText(out, s.scope), s.fetched, s.emitted, s.duplicates, s.no_usage);
  if (!s.window_start.empty()) out.Print("  window {} .. {}\n", s.window_start, s.window_end);
}

std::string cursorUsageTime(int64_t unix_ms) {
  if (unix_ms <= 0) return {};
  return statusUTCSeconds(unix_ms);
}

std::unique_ptr<cli::Command> NewEndpointCursorUsageCommand() {
  auto group = std::make_unique<cli::Command>(
      "usage", "Collect Cursor token usage from the Cursor Admin API");
  group->long_help =
      "Collect Cursor token usage and charges from the Cursor Admin API.\n"
      "\n"
      "Cursor's hooks and local session records carry no token counts. The Cursor Admin\n"
      "API reports every model request with its input, output and cache tokens and what\n"
      "Cursor charged for it. 'sync' writes one token.usage event per request to the\n"
      "runtime log, so 'wispen token-usage' and the dashboard's token view include Cursor.\n"
      "\n"
      "This is the one Cursor command that uses the network, and only when you run it\n"
      "(hooks never do). Set the key in your environment first; create it in the Cursor\n"
      "dashboard under Settings > Advanced > Admin API Keys (team admins only):\n"
      "\n"
      "  export CURSOR_ADMIN_API_KEY=...\n"
      "  wispen endpoint cursor usage sync\n"
      "\n"
      "The key is read from the environment for that run only. It is never written to the\n"
      "configuration, the state or the logs, and never printed.\n"
      "\n"
      "By default only the usage of the Cursor account signed in on this machine is\n"
      "collected, read from Cursor's local storage; --email or --user-id choose a team\n"
      "member, --team the whole team.";
  auto sync = std::make_unique<cli::Command>(
      "sync", "Read new Cursor Admin API usage events into the runtime log");
  AddCursorUsageFlags(*sync);
  sync->Flags().String("since", 0, "",
                       "Collect from this date (YYYY-MM-DD or RFC 3339); default: 7 days back on "
                       "the first sync, then from the last sync");
  sync->Flags().Duration("lookback", 0, std::chrono::hours(48),
                         "How far behind the last sync each sync re-reads, to catch late-posted "
                         "events");
  sync->Flags().Int("page-size", 0, 100, "Events per Admin API request");
  sync->Flags().String("base-url", 0, std::string(cu::DefaultBaseURL()),
                       "Cursor Admin API base URL (https; plain http only to a loopback address)");
  sync->Flags().String("log-path", 0, "", "Runtime JSONL log path (default resolved endpoint log)");
  sync->Flags().Bool("print", 0, false,
                     "Print mapped events as JSON without writing them or advancing the collector "
                     "state (dry run)");
  sync->args = cli::ArbitraryArgs();
  sync->silence_usage = true;
  sync->run = RunUsageSync;
  auto status = std::make_unique<cli::Command>(
      "status", "Show the Cursor usage collector's progress and configuration");
  AddCursorUsageFlags(*status);
  status->args = cli::ArbitraryArgs();
  status->silence_usage = true;
  status->run = RunUsageStatus;
  group->AddCommand(std::move(sync));
  group->AddCommand(std::move(status));
  return group;
}

}  // namespace wispen::cmd
