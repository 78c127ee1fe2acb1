#include "runtimes/hermes/store/store.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "runtimes/hermes/store/hermessession_detail.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::hermessession {
namespace {

using sqlite::ColumnType;
using sqlite::Statement;

using detail::Trim;

// Reads the columns of one row in order, remembering the first conversion
// failure so a row is read in one pass and checked once.
class RowReader {
 public:
  RowReader(const Statement& st, std::string_view table) : st_(st), table_(table) {}

  std::string ReqText() {
    int c = next_++;
    if (st_.IsNull(c)) {
      Fail(c, "NULL where a text is required");
      return "";
    }
    return st_.Text(c);
  }
  std::string OptText() {
    int c = next_++;
    return st_.IsNull(c) ? "" : st_.Text(c);
  }
  int64_t ReqInt() {
    int c = next_++;
    if (st_.IsNull(c)) {
      Fail(c, "NULL where an integer is required");
      return 0;
    }
    return IntAt(c);
  }
  int64_t OptInt() {
    int c = next_++;
    return st_.IsNull(c) ? 0 : IntAt(c);
  }
  double OptReal() {
    int c = next_++;
    if (st_.IsNull(c)) return 0;
    switch (st_.Type(c)) {
      case ColumnType::kInteger:
        return static_cast<double>(st_.Int(c));
      case ColumnType::kFloat:
        return st_.Double(c);
      default: {
        std::string text = st_.Text(c);
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
          Fail(c, fmt::format("{:?} is not a number", text));
          return 0;
        }
        return d;
      }
    }
  }
  std::optional<Error> error() const { return error_; }

 private:
  int64_t IntAt(int c) {
    switch (st_.Type(c)) {
      case ColumnType::kInteger:
        return st_.Int(c);
      case ColumnType::kFloat: {
        double d = st_.Double(c);
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
        Fail(c, fmt::format("{} is not an integer", d));
        return 0;
      }
      default: {
        std::string text = st_.Text(c);
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
            std::isspace(static_cast<unsigned char>(text[0])) != 0) {
          Fail(c, fmt::format("{:?} is not an integer", text));
          return 0;
        }
        return v;
      }
    }
  }
  void Fail(int c, const std::string& why) {
    if (!error_) {
      error_ = errors::Errorf("read {} row: column {:?}: {}", table_, st_.ColumnName(c), why);
    }
  }

  const Statement& st_;
  std::string_view table_;
  int next_ = 0;
  std::optional<Error> error_;
};

}  // namespace

int64_t SecondsToMS(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = seconds * 1000.0;
  if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

namespace detail {

std::string columns(const std::set<std::string>& have, const std::vector<std::string>& want) {
  std::string out;
  for (size_t i = 0; i < want.size(); ++i) {
    if (i > 0) out += ", ";
    out += have.count(want[i]) != 0 ? want[i] : "NULL";
  }
  return out;
}

}  // namespace detail

namespace {

// The activity test of a messages row (alias may be empty): a NULL counts as
// active, so rows written before the column existed are not lost.
std::string ActiveTest(const std::set<std::string>& cols, std::string_view alias) {
  if (cols.count("active") == 0) return "1 = 1";
  std::string col = alias.empty() ? "active" : std::string(alias) + ".active";
  return "COALESCE(" + col + ", 1) = 1";
}

// The archive test of a sessions row: a NULL counts as not archived.
std::string NotArchivedTest(const std::set<std::string>& cols) {
  if (cols.count("archived") == 0) return "0 = 0";
  return "COALESCE(archived, 0) = 0";
}

}  // namespace

Result<Store> OpenStore(const std::string& path) {
  auto db = sessionsqlite::OpenSQLite(path, {"busy_timeout(1000)"});
  if (!db) return db.error();
  Store store;
  store.path_ = path;
  store.db_ = std::move(*db);
  if (auto s = store.db_.Ping(); !s) {
    (void)store.db_.Close();
    return s.error();
  }
  auto sessions = sessionsqlite::TableColumns(store.db_, "sessions");
  if (!sessions) {
    (void)store.db_.Close();
    return sessions.error();
  }
  auto messages = sessionsqlite::TableColumns(store.db_, "messages");
  if (!messages) {
    (void)store.db_.Close();
    return messages.error();
  }
  store.session_cols_ = std::move(*sessions);
  store.message_cols_ = std::move(*messages);
  return store;
}

Status Store::Close() { return db_.Close(); }

Result<std::vector<Session>> Store::ListSessions() {
  const std::string sql =
      "SELECT id, source, " +
      detail::columns(session_cols_, {"model", "cwd", "title", "parent_session_id"}) +
      ", started_at, " +
      detail::columns(
          session_cols_,
          {"ended_at", "end_reason", "message_count", "tool_call_count", "input_tokens",
           "output_tokens", "cache_read_tokens", "cache_write_tokens", "reasoning_tokens",
           "estimated_cost_usd", "actual_cost_usd", "cost_status", "cost_source"}) +
      ", (SELECT MAX(m.timestamp) FROM messages m WHERE m.session_id = sessions.id AND " +
      ActiveTest(message_cols_, "m") + ") AS last_message_at FROM sessions WHERE " +
      NotArchivedTest(session_cols_) + " ORDER BY started_at, id";
  std::vector<Session> out;
  auto st = db_.Query(sql, {}, [&](const Statement& row) -> Status {
    RowReader r(row, "sessions");
    Session s;
    s.ID = r.ReqText();
    s.Source = r.ReqText();
    s.Model = r.OptText();
    s.CWD = r.OptText();
    s.Title = r.OptText();
    s.ParentSessionID = r.OptText();
    s.StartedAtMS = SecondsToMS(r.OptReal());
    s.EndedAtMS = SecondsToMS(r.OptReal());
    s.EndReason = r.OptText();
    s.MessageCount = r.OptInt();
    s.ToolCallCount = r.OptInt();
    s.InputTokens = r.OptInt();
    s.OutputTokens = r.OptInt();
    s.CacheReadTokens = r.OptInt();
    s.CacheWriteTokens = r.OptInt();
    s.ReasoningTokens = r.OptInt();
    s.EstimatedCostUSD = r.OptReal();
    s.ActualCostUSD = r.OptReal();
    s.CostStatus = r.OptText();
    s.CostSource = r.OptText();
    s.LastMessageAtMS = SecondsToMS(r.OptReal());
    if (auto e = r.error()) return *e;
    out.push_back(std::move(s));
    return {};
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<Message>> Store::ReadMessages(const std::string& session_id, int64_t after_id) {
  const std::string active_col = message_cols_.count("active") != 0 ? "COALESCE(active, 1)" : "1";
  const std::string sql =
      "SELECT id, session_id, role, " +
      detail::columns(message_cols_, {"content", "tool_call_id", "tool_calls", "tool_name"}) +
      ", timestamp, " +
      detail::columns(message_cols_,
                      {"token_count", "finish_reason", "reasoning", "reasoning_content",
                       "reasoning_details", "platform_message_id", "observed"}) +
      ", " + active_col + " FROM messages WHERE session_id = ? AND " +
      ActiveTest(message_cols_, "") + " AND id > ? ORDER BY id";
  std::vector<Message> out;
  auto st = db_.Query(sql, {session_id, after_id}, [&](const Statement& row) -> Status {
    RowReader r(row, "messages");
    Message m;
    m.ID = r.ReqInt();
    m.SessionID = r.ReqText();
    m.Role = r.ReqText();
    m.Content = r.OptText();
    m.ToolCallID = r.OptText();
    m.ToolCalls = r.OptText();
    m.ToolName = r.OptText();
    m.TimestampMS = SecondsToMS(r.OptReal());
    m.TokenCount = r.OptInt();
    m.FinishReason = r.OptText();
    m.Reasoning = r.OptText();
    m.ReasoningContent = r.OptText();
    m.ReasoningDetails = r.OptText();
    m.PlatformMessageID = r.OptText();
    m.Observed = r.OptInt() != 0;
    m.Active = r.OptInt() != 0;
    if (auto e = r.error()) return *e;
    out.push_back(std::move(m));
    return {};
  });
  if (!st) return st.error();
  return out;
}

Result<std::map<std::string, SessionDetail>> Store::SessionDetails() {
  std::map<std::string, SessionDetail> out;
  const std::string first = "SELECT id, " +
                            detail::columns(session_cols_, {"model_config", "git_branch"}) +
                            " FROM sessions WHERE " + NotArchivedTest(session_cols_);
  auto st = db_.Query(first, {}, [&](const Statement& row) -> Status {
    RowReader r(row, "sessions");
    std::string id = r.ReqText();
    std::string config = r.OptText();
    std::string branch = r.OptText();
    if (auto e = r.error()) return *e;
    SessionDetail d;
    d.Branch = Trim(branch);
    if (auto v = json::Parse(config); v && v->is_object()) {
      if (const json::Value* from = v->Find("_delegate_from"); from && from->is_string()) {
        d.DelegateFrom = Trim(from->text());
      }
    }
    out[id] = std::move(d);
    return {};
  });
  if (!st) return st.error();
  const std::string content = message_cols_.count("content") != 0 ? "f.content" : "NULL";
  const std::string second = "SELECT m.session_id, MAX(m.timestamp), (SELECT " + content +
                             " FROM messages f WHERE f.session_id = m.session_id AND " +
                             ActiveTest(message_cols_, "f") +
                             " AND f.role = 'user' AND trim(COALESCE(" + content +
                             ", '')) <> '' ORDER BY f.id LIMIT 1) FROM messages m WHERE " +
                             ActiveTest(message_cols_, "m") + " GROUP BY m.session_id";
  st = db_.Query(second, {}, [&](const Statement& row) -> Status {
    RowReader r(row, "messages");
    std::string id = r.ReqText();
    double last = r.OptReal();
    std::string prompt = r.OptText();
    if (auto e = r.error()) return *e;
    auto it = out.find(id);
    if (it == out.end()) return {};
    it->second.LastMessageAtMS = SecondsToMS(last);
    it->second.FirstPrompt = Trim(prompt);
    return {};
  });
  if (!st) return st.error();
  return out;
}

Result<int64_t> Store::LastMessageID(const std::string& session_id) {
  const std::string sql =
      "SELECT MAX(id) FROM messages WHERE session_id = ? AND " + ActiveTest(message_cols_, "");
  int64_t last = 0;
  auto st = db_.Query(sql, {session_id}, [&](const Statement& row) -> Status {
    RowReader r(row, "messages");
    last = r.OptInt();
    if (auto e = r.error()) return *e;
    return {};
  });
  if (!st) return st.error();
  return last;
}

}  // namespace wispen::hermessession
