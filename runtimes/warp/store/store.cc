#include "runtimes/warp/store/store.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/warp/store/store_json.h"

namespace wispen::warpsession {
namespace {

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

std::string Join(std::string_view dir, std::string_view name, char sep = '/') {
  if (name.empty()) return std::string(dir);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != sep && out.back() != '/') out.push_back(sep);
  out += name;
  return out;
}

// Given to each open (a global vector would be built at every start).
constexpr std::string_view kPragma = "busy_timeout(2000)";

Result<sqlite::Database> Open(const std::string& path) {
  if (auto s = sessionsqlite::CheckRegularStore(path); !s) return errors::Wrap(s.error(), "open Warp database");
  auto db = sessionsqlite::OpenSQLite(path, {std::string(kPragma)});
  if (!db) return errors::Wrap(db.error(), "open Warp database");
  return db;
}

int64_t UnixMS(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct QueriesResult {
  std::map<std::string, std::vector<Query>> by_id;
  std::optional<Error> error;
};

QueriesResult ReadQueries(sqlite::Database& db) {
  QueriesResult out;
  auto cols = sessionsqlite::TableColumns(db, "ai_queries");
  if (!cols) {
    out.error = errors::Wrap(cols.error(), "read Warp queries");
    return out;
  }
  if (cols->count("conversation_id") == 0) return out;
  std::string sql = "SELECT conversation_id";
  for (const char* c : {"start_ts", "working_directory", "model_id"}) {
    sql += ", ";
    sql += cols->count(c) != 0 ? c : "NULL";
  }
  sql += " FROM ai_queries";
  if (cols->count("start_ts") != 0) sql += " ORDER BY start_ts";
  auto s = db.Query(sql, {}, [&](const sqlite::Statement& st) -> Status {
    auto text = [&](int c) { return st.IsNull(c) ? std::string() : st.Text(c); };
    const std::string id = Trim(text(0));
    if (id.empty()) return {};
    Query q;
    q.Time = detail::parseSQLiteTime(text(1));
    q.WorkingDirectory = Trim(text(2));
    q.Model = Trim(text(3));
    out.by_id[id].push_back(std::move(q));
    return {};
  });
  if (!s) out.error = errors::Wrap(s.error(), "read Warp queries");
  return out;
}

}  // namespace

std::string SessionRef::DelegatedHarness() const {
  std::string h = firstNonEmpty({Data.OrchestrationHarnessType, Data.OrchestrationAvatarID});
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "oz" ? "" : h;
}

namespace detail {

std::vector<CandidateBase> candidateBases(std::string_view os, std::string_view home,
                                          std::string_view local_app_data,
                                          std::string_view xdg_state_home) {
  std::vector<CandidateBase> out;
  if (os == "windows") {
    std::string base = Trim(local_app_data);
    if (!base.empty()) {
      out.push_back({Join(base, "warp", '\\'), {"Warp"}, "data"});
    } else if (!home.empty()) {
      out.push_back({Join(Join(Join(home, "AppData", '\\'), "Local", '\\'), "warp", '\\'),
                     {"Warp"},
                     "data"});
    }
    return out;
  }
  if (os == "darwin") {
    if (home.empty()) return out;
    out.push_back({Join(home, "Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application Support"),
                   {"dev.warp.Warp"},
                   ""});
    out.push_back({Join(home, "Library/Application Support"), {"dev.warp.Warp"}, ""});
    return out;
  }
  std::string state = Trim(xdg_state_home);
  if (state.empty() || state[0] != '/') {
    if (home.empty()) return out;
    state = Join(home, ".local/state");
  }
  out.push_back({state, {"warp-terminal", "warp-oss"}, ""});
  return out;
}

std::vector<std::string> findDatabases(const CandidateBase& base) {
  std::vector<std::string> out;
  auto entries = sessionfs::ReadDir(base.Dir);
  if (!entries) return out;
  const char sep = base.Sub == "data" ? '\\' : '/';
  for (const auto& e : *entries) {
    bool match = std::any_of(base.Prefixes.begin(), base.Prefixes.end(),
                             [&](const std::string& p) { return e.name.starts_with(p); });
    if (!match) continue;
    const std::string folder = Join(Join(base.Dir, e.name, sep), base.Sub, sep);
    for (const std::string& candidate :
         {Join(folder, "warp.sqlite", sep), Join(Join(folder, "tui", sep), "warp.sqlite", sep)}) {
      auto info = sessionfs::Stat(candidate);
      if (info && !info->IsDir()) out.push_back(candidate);
    }
  }
  return out;
}

TimePoint parseSQLiteTime(std::string_view raw) {
  std::string text = Trim(raw);
  if (text.empty()) return TimePoint{};
  auto parse = [](const std::string& t) -> std::optional<TimePoint> {
    auto got = morvellanobserve::DefaultParseTimestamp(t);
    if (!got) return std::nullopt;
    return got->ToTimePoint();
  };
  // Without a zone (space or "T" between date and time) the time is UTC.
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 'T')) {
    std::string utc = text;
    utc[10] = 'T';
    if (auto t = parse(utc + "Z")) return *t;
  }
  if (text.size() > 10 && text[10] == 'T') {
    if (auto t = parse(text)) return *t;
  }
  return TimePoint{};
}

}  // namespace detail

bool Store::Exists() const {
  auto info = sessionfs::Stat(DBPath);
  return info && !info->IsDir();
}

Listed Store::List() const {
  Listed out;
  if (!Exists()) return out;
  auto db = Open(DBPath);
  if (!db) {
    out.error = db.error();
    return out;
  }
  auto conv = sessionsqlite::TableColumns(*db, "agent_conversations");
  if (!conv) {
    out.error = errors::Wrap(conv.error(), "read Warp conversations");
    return out;
  }
  if (conv->count("conversation_id") == 0) return out;
  auto tasks = sessionsqlite::TableColumns(*db, "agent_tasks");
  if (!tasks) {
    out.error = errors::Wrap(tasks.error(), "read Warp conversations");
    return out;
  }
  std::string sql = "SELECT c.conversation_id";
  for (const char* c : {"conversation_data", "last_modified_at", "summary"}) {
    sql += conv->count(c) != 0 ? std::string(", c.") + c : std::string(", NULL");
  }
  const bool task_ids = tasks->count("conversation_id") != 0;
  sql += task_ids && tasks->count("last_modified_at") != 0
             ? ", (SELECT MAX(t.last_modified_at) FROM agent_tasks t WHERE t.conversation_id = "
               "c.conversation_id)"
             : ", NULL";
  sql += task_ids
             ? ", (SELECT COUNT(*) FROM agent_tasks t WHERE t.conversation_id = c.conversation_id)"
             : ", 0";
  sql += " FROM agent_conversations c";
  std::vector<SessionRef> refs;
  auto s = db->Query(sql, {}, [&](const sqlite::Statement& st) -> Status {
    auto text = [&](int c) { return st.IsNull(c) ? std::string() : st.Text(c); };
    SessionRef r;
    r.ID = Trim(text(0));
    if (r.ID.empty()) return {};
    r.DBPath = DBPath;
    r.Tasks = st.IsNull(5) ? 0 : st.Int(5);
    if (std::string d = text(1); !d.empty()) (void)json::Unmarshal(d, r.Data);
    if (std::string d = text(3); !d.empty()) (void)json::Unmarshal(d, r.Summary);
    const TimePoint own = detail::parseSQLiteTime(text(2));
    const TimePoint task = detail::parseSQLiteTime(text(4));
    const TimePoint chosen = task > own ? task : own;
    if (chosen != TimePoint{}) r.ModTimeUnixMS = UnixMS(chosen);
    refs.push_back(std::move(r));
    return {};
  });
  if (!s) {
    out.error = errors::Wrap(s.error(), "read Warp conversations");
    return out;
  }
  QueriesResult q = ReadQueries(*db);
  if (q.error) {
    out.refs = std::move(refs);
    out.error = q.error;
    return out;
  }
  for (auto& r : refs) {
    if (auto it = q.by_id.find(r.ID); it != q.by_id.end()) r.Queries = it->second;
    r.WorkingDirectory = Trim(r.Summary.InitialWorkingDirectory);
    if (r.WorkingDirectory.empty()) {
      for (const auto& query : r.Queries) {
        if (!query.WorkingDirectory.empty()) {
          r.WorkingDirectory = query.WorkingDirectory;
          break;
        }
      }
    }
  }
  out.refs = std::move(refs);
  return out;
}

Status Store::Read(const SessionRef& ref, ReadResult& out) const {
  out.conversation.Ref = ref;
  auto db = Open(DBPath);
  if (!db) return db.error();
  auto cols = sessionsqlite::TableColumns(*db, "agent_tasks");
  if (!cols) return errors::Wrap(cols.error(), "read Warp tasks");
  if (cols->count("conversation_id") == 0 || cols->count("task") == 0) return {};
  std::string sql = "SELECT length(task), task FROM agent_tasks WHERE conversation_id = ?";
  if (cols->count("id") != 0) sql += " ORDER BY id";
  auto s = db->Query(sql, {ref.ID}, [&](const sqlite::Statement& st) -> Status {
    // The length comes first so an oversized blob is never loaded.
    if (!st.IsNull(0) && st.Int(0) > kMaxTaskBytes) {
      ++out.oversized;
      return {};
    }
    const std::string blob = st.IsNull(1) ? std::string() : st.Blob(1);
    Task task;
    if (!DecodeTask(blob, task)) {
      ++out.malformed;
      return {};
    }
    out.conversation.Tasks.push_back(std::move(task));
    return {};
  });
  if (!s) return errors::Wrap(s.error(), "read Warp tasks");
  return {};
}

std::vector<std::string> DefaultDBPaths() {
#if defined(_WIN32)
  constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view kOS = "darwin";
#else
  constexpr std::string_view kOS = "linux";
#endif
  std::vector<std::string> out;
  for (const auto& base : detail::candidateBases(kOS, sys::GetenvOr("HOME"),
                                                 sys::GetenvOr("LOCALAPPDATA"),
                                                 sys::GetenvOr("XDG_STATE_HOME"))) {
    for (auto& p : detail::findDatabases(base)) out.push_back(std::move(p));
  }
  return out;
}

Stores NewStores(const std::vector<std::string>& paths) {
  Stores out;
  for (const auto& p : paths) {
    if (!Trim(p).empty()) out.push_back(Store{p});
  }
  if (out.empty()) {
    for (auto& p : DefaultDBPaths()) out.push_back(Store{std::move(p)});
  }
  return out;
}

Listed List(const Stores& stores) {
  Listed out;
  std::vector<Error> errs;
  std::map<std::string, size_t> at;
  for (const Store& store : stores) {
    Listed one = store.List();
    if (one.error) errs.push_back(errors::Wrap(*one.error, "{}", store.DBPath));
    for (auto& r : one.refs) {
      auto it = at.find(r.ID);
      if (it == at.end()) {
        at[r.ID] = out.refs.size();
        out.refs.push_back(std::move(r));
      } else if (r.ModTimeUnixMS > out.refs[it->second].ModTimeUnixMS) {
        out.refs[it->second] = std::move(r);
      }
    }
  }
  std::stable_sort(out.refs.begin(), out.refs.end(), [](const SessionRef& a, const SessionRef& b) {
    if (a.ModTimeUnixMS != b.ModTimeUnixMS) return a.ModTimeUnixMS < b.ModTimeUnixMS;
    return a.ID < b.ID;
  });
  if (!errs.empty()) out.error = errs.size() == 1 ? errs[0] : errors::Join(errs);
  return out;
}

}  // namespace wispen::warpsession
