#include "lib/sqlite/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "lib/statefile/statefile.h"

namespace wispen::sqlite {

namespace {

// Library errors keep the library's own text; busy and locked get ErrBusy.
Error CodeError(int code, std::string message) {
  int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Error::FromErrno(0, std::move(message), &ErrBusy);
  }
  return Error(std::move(message));
}

Error HandleError(sqlite3* db, int code, std::string_view op) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return CodeError(code, fmt::format("sqlite {}: {}", op, text != nullptr ? text : "error"));
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsValueChar(char c) { return IsNameChar(c) || c == '.' || c == '-'; }

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::string HostEscape(std::string_view text) {
  static constexpr std::string_view kKeep = "!$&'()*+,;=:[]";
  std::string out;
  for (unsigned char c : text) {
    if (IsUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) {
  static constexpr std::string_view kKeep = "/:&=+$,;@";
  std::string out;
  for (unsigned char c : text) {
    if (IsUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

bool ParsePragma(std::string_view call, std::string* name, std::string* value) {
  auto open = call.find('(');
  if (open == std::string_view::npos || open == 0 || call.size() < open + 2 || call.back() != ')') {
    return false;
  }
  std::string_view n = call.substr(0, open);
  std::string_view v = call.substr(open + 1, call.size() - open - 2);
  if (v.empty()) return false;
  for (char c : n) {
    if (!IsNameChar(c)) return false;
  }
  for (char c : v) {
    if (!IsValueChar(c)) return false;
  }
  *name = std::string(n);
  *value = std::string(v);
  return true;
}

}  // namespace detail

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::LastError(std::string_view op) const {
  return HandleError(db_, db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE, op);
}

Status Statement::BindInt(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return LastError("bind");
  return {};
}

Status Statement::BindDouble(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return LastError("bind");
  return {};
}

Status Statement::BindText(int index, std::string_view value) {
  if (value.size() > INT_MAX) return Error(std::string("sqlite bind: text too large"));
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return LastError("bind");
  }
  return {};
}

Status Statement::BindBlob(int index, std::string_view bytes) {
  if (bytes.size() > INT_MAX) return Error(std::string("sqlite bind: blob too large"));
  if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return LastError("bind");
  }
  return {};
}

Status Statement::BindTextRef(int index, std::string_view value) {
  if (value.size() > INT_MAX) return Error(std::string("sqlite bind: text too large"));
  // A null pointer would bind NULL, not the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    return LastError("bind");
  }
  return {};
}

Status Statement::BindBlobRef(int index, std::string_view bytes) {
  if (bytes.size() > INT_MAX) return Error(std::string("sqlite bind: blob too large"));
  // A null pointer would bind NULL, not the empty blob.
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  if (sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC) !=
      SQLITE_OK) {
    return LastError("bind");
  }
  return {};
}

Status Statement::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return LastError("bind");
  return {};
}

Status Statement::Bind(int index, const Value& value) {
  if (std::holds_alternative<int64_t>(value)) return BindInt(index, std::get<int64_t>(value));
  if (std::holds_alternative<double>(value)) return BindDouble(index, std::get<double>(value));
  if (std::holds_alternative<std::string>(value)) {
    return BindText(index, std::get<std::string>(value));
  }
  return BindNull(index);
}

Status Statement::BindAll(const std::vector<Value>& values) {
  int wanted = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(values.size()) != wanted) {
    return errors::Errorf("sqlite bind: statement takes {} parameters, got {}", wanted,
                          values.size());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto st = Bind(static_cast<int>(i) + 1, values[i]);
    if (!st) return st;
  }
  return {};
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return HandleError(db_, rc, "step");
}

Status Statement::Reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return HandleError(db_, rc, "reset");
  return {};
}

Status Statement::ClearBindings() {
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

ColumnType Statement::Type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

std::string Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return "";
  return std::string(static_cast<const char*>(data), static_cast<size_t>(n));
}

// ---- Database ----

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Database::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = std::exchange(db_, nullptr);
  if (rc != SQLITE_OK) return HandleError(db, rc, "close");
  return {};
}

Result<Database> Database::Open(const std::string& filename, const OpenOptions& options) {
  // Check every pragma before anything is opened.
  std::vector<std::pair<std::string, std::string>> pragmas;
  for (const auto& call : options.pragmas) {
    std::string name;
    std::string value;
    if (!detail::ParsePragma(call, &name, &value)) {
      return errors::Errorf("sqlite open: invalid pragma {:?}", call);
    }
    pragmas.emplace_back(std::move(name), std::move(value));
  }
  if (!options.state_path.empty()) {
    if (auto s = statefile::CheckDatabase(options.state_path); !s) return s.error();
  }
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    Error err = HandleError(raw, rc, "open");
    return errors::Wrap(err, "open {}", filename);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout_ms > 0) {
    auto st = db.SetBusyTimeout(options.busy_timeout_ms);
    if (!st) return st.error();
  }
  for (const auto& [name, value] : pragmas) {
    auto st = db.Pragma(name, value);
    if (!st) return st.error();
  }
  return db;
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Error(std::string("sqlite prepare: database is closed"));
  if (sql.size() > INT_MAX) return Error(std::string("sqlite prepare: statement too large"));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return HandleError(db_, rc, "prepare");
  }
  if (stmt == nullptr) return Error(std::string("sqlite prepare: empty statement"));
  return Statement(stmt, db_);
}

Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return Error(std::string("sqlite exec: database is closed"));
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string m = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return CodeError(rc, "sqlite exec: " + m);
  }
  return {};
}

Status Database::Query(std::string_view sql, const std::vector<Value>& params,
                       const std::function<Status(const Statement&)>& row) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  auto bound = stmt->BindAll(params);
  if (!bound) return bound;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return {};
    if (row) {
      auto st = row(*stmt);
      if (!st) return st;
    }
  }
}

Status Database::Pragma(std::string_view name, std::string_view value) {
  std::string n;
  std::string v;
  if (!detail::ParsePragma(fmt::format("{}({})", name, value), &n, &v)) {
    return errors::Errorf("sqlite pragma: invalid pragma {:?}", fmt::format("{}({})", name, value));
  }
  // Name and value are restricted to word characters, so the statement text
  // cannot carry anything but this one pragma. Pragmas take no parameters.
  auto stmt = Prepare(fmt::format("PRAGMA {}={}", n, v));
  if (!stmt) return errors::Wrap(stmt.error(), "pragma {}", n);
  for (;;) {
    auto more = stmt->Step();
    if (!more) return errors::Wrap(more.error(), "pragma {}", n);
    if (!*more) return {};
  }
}

Status Database::PragmaCall(std::string_view call) {
  std::string name;
  std::string value;
  if (!detail::ParsePragma(call, &name, &value)) {
    return errors::Errorf("sqlite pragma: invalid pragma {:?}", call);
  }
  return Pragma(name, value);
}

Status Database::SetBusyTimeout(int milliseconds) {
  if (db_ == nullptr) return Error(std::string("sqlite busy timeout: database is closed"));
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return HandleError(db_, rc, "busy timeout");
  return {};
}

Status Database::Ping() {
  auto stmt = Prepare("SELECT 1");
  if (!stmt) return stmt.error();
  auto more = stmt->Step();
  if (!more) return more.error();
  return {};
}

Result<std::set<std::string>> TableColumns(Database& db, std::string_view table) {
  std::set<std::string> columns;
  auto st = db.Query("SELECT name FROM pragma_table_info(?)", {std::string(table)},
                     [&](const Statement& row) -> Status {
                       columns.insert(row.Text(0));
                       return {};
                     });
  if (!st) return st.error();
  return columns;
}

std::string File(std::string_view path,
                 const std::map<std::string, std::vector<std::string>>& query) {
  std::string text(path);
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(text), ec);
    if (!ec) text = abs.lexically_normal().string();
  }
  // lexically_normal keeps a trailing slash for "dir/."; a store is a file so
  // that case does not arise in practice.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string host;
  std::string upath;
  if (text.size() > 2 && text[0] == '/' && text[1] == '/') {
    auto slash = text.find('/', 2);
    std::string h = text.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!h.empty()) {
      host = h;
      upath = slash == std::string::npos ? "/" : text.substr(slash);
    }
  }
  if (host.empty()) {
    upath = !text.empty() && text[0] == '/' ? text : "/" + text;
  }
  std::string q;
  for (const auto& [key, values] : query) {  // std::map: ascending byte order
    for (const auto& value : values) {
      if (!q.empty()) q.push_back('&');
      q += detail::QueryEscape(key);
      q.push_back('=');
      q += detail::QueryEscape(value);
    }
  }
  std::string uri = "file://" + HostEscape(host) + detail::PathEscape(upath);
  if (!q.empty()) uri += "?" + q;
  return uri;
}

}  // namespace wispen::sqlite
