#include "runtimes/devin/store/store.h"

#include <fmt/core.h>

#include <utility>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/sys/sys.h"

namespace wispen::devinsession {
namespace {

// 9999-12-31T23:59:59Z in Unix seconds.
constexpr int64_t kMaxSeconds = 253402300799;

// Given to each open (a global vector would be built at every start).
constexpr std::string_view kPragma = "busy_timeout(1000)";

std::string JoinPath(std::string_view dir, std::string_view name, char sep) {
  std::string out(dir);
  if (!out.empty() && out.back() != sep) out.push_back(sep);
  out += name;
  return out;
}

std::string NullableText(const sqlite::Statement& st, int c) {
  return st.IsNull(c) ? std::string() : st.Text(c);
}

int64_t NullableInt(const sqlite::Statement& st, int c) { return st.IsNull(c) ? 0 : st.Int(c); }

}  // namespace

int64_t SecondsToMS(int64_t seconds) {
  if (seconds <= 0 || seconds > kMaxSeconds) return 0;
  return seconds * 1000;
}

std::string DefaultDBPath() {
#if defined(_WIN32)
  std::string base(sys::TrimSpace(sys::GetenvOr("APPDATA")));
  if (base.empty()) {
    const std::string home = sys::GetenvOr("USERPROFILE");
    if (!home.empty()) base = JoinPath(JoinPath(home, "AppData", '\\'), "Roaming", '\\');
  }
  if (base.empty()) base = sys::GetenvOr("TEMP", ".");
  return JoinPath(JoinPath(JoinPath(base, "devin", '\\'), "cli", '\\'), "sessions.db", '\\');
#else
  const std::string home = sys::GetenvOr("HOME");
  return JoinPath(home.empty() ? "." : home, ".local/share/devin/cli/sessions.db", '/');
#endif
}

Store::Store(std::string path, sqlite::Database db, std::set<std::string> session_columns,
             std::set<std::string> node_columns)
    : path_(std::move(path)),
      db_(std::move(db)),
      session_columns_(std::move(session_columns)),
      node_columns_(std::move(node_columns)) {}

Status Store::Close() {
  if (!db_) return {};
  return db_.Close();
}

std::string Store::Column(const std::set<std::string>& have, const char* name) const {
  if (have.count(name) != 0) return name;
  return std::string("NULL AS ") + name;
}

Result<std::vector<Session>> Store::ListSessions(std::vector<Error>* bad_rows) {
  std::string cols;
  for (const char* c : {"working_directory", "backend_type", "model", "agent_mode", "title",
                        "hidden", "created_at", "last_activity_at", "metadata"}) {
    cols += ", ";
    cols += Column(session_columns_, c);
  }
  const std::string sql =
      fmt::format("\nSELECT id{}\nFROM sessions\nORDER BY {}", cols,
                  session_columns_.count("created_at") != 0 ? "created_at, id" : "id");
  std::vector<Session> out;
  int64_t row = 0;
  auto s = db_.Query(sql, {}, [&](const sqlite::Statement& st) -> Status {
    ++row;
    if (st.IsNull(0) || st.Type(0) != sqlite::ColumnType::kText) {
      if (bad_rows != nullptr) {
        bad_rows->push_back(errors::Errorf("read Devin sessions database: row {}: the id is {}",
                                           row, st.IsNull(0) ? "NULL" : "not text"));
      }
      return {};
    }
    Session r;
    r.ID = st.Text(0);
    r.WorkingDirectory = NullableText(st, 1);
    r.BackendType = NullableText(st, 2);
    r.Model = NullableText(st, 3);
    r.AgentMode = NullableText(st, 4);
    r.Title = NullableText(st, 5);
    r.Hidden = NullableInt(st, 6) != 0;
    r.CreatedAtMS = SecondsToMS(NullableInt(st, 7));
    r.LastActivityAtMS = SecondsToMS(NullableInt(st, 8));
    r.Metadata = NullableText(st, 9);
    out.push_back(std::move(r));
    return {};
  });
  if (!s) return s.error();
  return out;
}

Result<std::vector<MessageRow>> Store::ReadRows(const std::string& session_id, int64_t after,
                                                int64_t limit) {
  const std::string sql = fmt::format(
      "\nSELECT row_id, session_id, node_id, {}, chat_message, created_at, {}\nFROM "
      "message_nodes\nWHERE session_id = ? AND row_id > ?\nORDER BY row_id\nLIMIT ?",
      Column(node_columns_, "parent_node_id"), Column(node_columns_, "metadata"));
  std::vector<MessageRow> out;
  auto s = db_.Query(sql, {session_id, after, limit}, [&](const sqlite::Statement& st) -> Status {
    MessageRow r;
    r.RowID = st.Int(0);
    r.SessionID = NullableText(st, 1);
    r.NodeID = st.Int(2);
    if (!st.IsNull(3)) r.ParentNodeID = st.Int(3);
    r.ChatMessage = NullableText(st, 4);
    r.CreatedAtMS = SecondsToMS(NullableInt(st, 5));
    r.NodeMetadata = NullableText(st, 6);
    out.push_back(std::move(r));
    return {};
  });
  if (!s) return s.error();
  return out;
}

Result<int64_t> Store::LastRowID(const std::string& session_id) {
  int64_t last = 0;
  auto s = db_.Query("SELECT max(row_id) FROM message_nodes WHERE session_id = ?", {session_id},
                     [&](const sqlite::Statement& st) -> Status {
                       last = NullableInt(st, 0);
                       return {};
                     });
  if (!s) return s.error();
  return last;
}

Result<std::map<int64_t, std::string>> Store::priorMessageIDs(
    const std::string& session_id, const std::vector<int64_t>& node_ids) {
  std::map<int64_t, std::string> out;
  for (size_t at = 0; at < node_ids.size(); at += kPriorChunk) {
    const size_t n = std::min(kPriorChunk, node_ids.size() - at);
    std::string marks;
    for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ",?";
    const std::string sql = fmt::format(
        "\nSELECT node_id, json_extract(chat_message, '$.message_id')\nFROM message_nodes\nWHERE "
        "session_id = ? AND node_id IN ({})",
        marks);
    std::vector<sqlite::Value> params;
    params.reserve(n + 1);
    params.emplace_back(session_id);
    for (size_t i = 0; i < n; ++i) params.emplace_back(node_ids[at + i]);
    ++prior_statements_;
    auto s = db_.Query(sql, params, [&](const sqlite::Statement& st) -> Status {
      out[st.Int(0)] = NullableText(st, 1);
      return {};
    });
    if (!s) return s.error();
  }
  return out;
}

Result<Store> OpenStore(const std::string& path) {
  if (auto s = sessionsqlite::CheckRegularStore(path); !s) return s.error();
  auto db = sessionsqlite::OpenSQLite(path, {std::string(kPragma)});
  if (!db) return db.error();
  if (auto p = db->Ping(); !p) {
    (void)db->Close();
    return p.error();
  }
  auto sessions = sessionsqlite::TableColumns(*db, "sessions");
  if (!sessions) {
    (void)db->Close();
    return sessions.error();
  }
  auto nodes = sessionsqlite::TableColumns(*db, "message_nodes");
  if (!nodes) {
    (void)db->Close();
    return nodes.error();
  }
  const std::pair<const char*, const char*> required[] = {
      {"sessions", "id"},         {"message_nodes", "row_id"},
      {"message_nodes", "session_id"}, {"message_nodes", "node_id"},
      {"message_nodes", "chat_message"}, {"message_nodes", "created_at"}};
  for (const auto& [table, column] : required) {
    const auto& have = std::string_view(table) == "sessions" ? *sessions : *nodes;
    if (have.count(column) == 0) {
      (void)db->Close();
      return errors::Errorf("Devin sessions database {} is missing required column {}.{}", path,
                            table, column);
    }
  }
  return Store(path, std::move(*db), std::move(*sessions), std::move(*nodes));
}

}  // namespace wispen::devinsession
