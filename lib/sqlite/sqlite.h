// A thin owning wrapper over the SQLite library: databases opened through
// file URIs (read-only by default), prepared statements whose inputs are only
// ever bound as parameters, pragmas run on the handle, and the file-URI
// builder. Knows nothing of wispen; depends on lib/errors and lib/statefile
// only. The SQLite header stays inside the .cc files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wispen::sqlite {

// The identity of errors the library reports as SQLITE_BUSY or SQLITE_LOCKED
// (another connection holds a lock longer than the busy timeout).
inline constexpr errors::Sentinel ErrBusy{"database is locked"};

// How a database is opened.
struct OpenOptions {
  // Open without write access (the default). False opens read-write.
  bool read_only = true;
  // With read_only false: create the file when it is missing.
  bool create = false;
  // Pragmas in the form name(value), run in order on the connection right
  // after it opens and before it is used. A name must be letters, digits
  // and underscores; a value letters, digits, underscores, dots and minus
  // signs, so no text that came from outside can turn into SQL.
  std::vector<std::string> pragmas = {};
  // Milliseconds a statement waits on another connection's lock; 0 leaves
  // the library's default (fail at once). A busy_timeout pragma does the same.
  int busy_timeout_ms = 0;
  // The plain path of the database when it is a file this program keeps as
  // its own state. Before the open, it and the journal files the library
  // opens beside it ("-wal", "-shm", "-journal") are looked at without
  // following them: a symbolic link, anything else but a regular file, or a
  // file that neither this account nor root owns is refused with the
  // state-file error naming it, so a planted link never receives our
  // tables. Empty: no such check (a store another program keeps).
  std::string state_path = {};
};

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Column storage classes as the library reports them.
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

class Database;

// A prepared statement. Movable, finalised on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bind parameter `index` (1-based, as the library counts).
  Status Bind(int index, const Value& value);
  Status BindInt(int index, int64_t value);
  Status BindDouble(int index, double value);
  Status BindText(int index, std::string_view value);
  Status BindBlob(int index, std::string_view bytes);
  // As BindText and BindBlob without copying: the bytes must stay valid and
  // unchanged until the parameter is bound again, ClearBindings runs or the
  // statement is finalised. For bulk inserts of values the caller keeps.
  Status BindTextRef(int index, std::string_view value);
  Status BindBlobRef(int index, std::string_view bytes);
  Status BindNull(int index);
  // Binds `values` to parameters 1..n.
  Status BindAll(const std::vector<Value>& values);

  // Advances: true when a row is ready, false when the statement is done.
  // A busy timeout that runs out gives an error matching ErrBusy.
  Result<bool> Step();
  // Back to before the first row; bindings are kept.
  Status Reset();
  Status ClearBindings();

  int ColumnCount() const;
  std::string ColumnName(int column) const;
  ColumnType Type(int column) const;
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Double(int column) const;
  // Text of the column (a NULL reads as ""); blobs come back as their bytes.
  std::string Text(int column) const;
  std::string Blob(int column) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error LastError(std::string_view op) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// One open database connection. Movable, closed on destruction.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `filename`, a plain path or a "file:" URI (URI file names are
  // enabled, so "mode=ro" and the other standard query values apply; other
  // query keys are ignored by the library). Errors carry the library's text.
  static Result<Database> Open(const std::string& filename, const OpenOptions& options = {});

  // Compiles one statement. Inputs go through Bind, never into `sql`.
  Result<Statement> Prepare(std::string_view sql);
  // Runs fixed statements that take no parameters (schema set-up in tests,
  // transactions). Never pass text built from input.
  Status Exec(std::string_view sql);
  // Runs `sql` with `params` and calls `row` for each result row; a row
  // callback error ends the query with that error.
  Status Query(std::string_view sql, const std::vector<Value>& params,
               const std::function<Status(const Statement&)>& row);
  // Runs "PRAGMA name=value" after checking both as OpenOptions describes.
  Status Pragma(std::string_view name, std::string_view value);
  // Runs one pragma given as name(value).
  Status PragmaCall(std::string_view call);
  Status SetBusyTimeout(int milliseconds);
  // Runs "SELECT 1" so that problems of a deferred open surface now.
  Status Ping();
  // Closes now; a close failure is reported. Closing nothing succeeds.
  Status Close();

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The column names of `table` ("SELECT name FROM pragma_table_info(?)" with
// the name bound). A table that does not exist gives an empty set.
Result<std::set<std::string>> TableColumns(Database& db, std::string_view table);

// Builds the file URI of `path` with `query` values: the path made absolute
// against the current directory (unchanged when that fails), backslashes as
// slashes, a leading "//host" as the URI host, a drive path given a leading
// slash, keys in ascending byte order and each key's values in their order.
// Never fails.
std::string File(std::string_view path,
                 const std::map<std::string, std::vector<std::string>>& query = {});

namespace detail {
// URL query-component escaping (space as "+").
std::string QueryEscape(std::string_view text);
// URL path escaping.
std::string PathEscape(std::string_view text);
// Splits name(value); false when the form or its characters are wrong.
bool ParsePragma(std::string_view call, std::string* name, std::string* value);
}  // namespace detail

}  // namespace wispen::sqlite
