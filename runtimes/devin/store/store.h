// The read-only view of the Devin CLI session database (sessions.db): where
// it lives, which columns this version of it has, its sessions and the
// message rows of one session after a known row id. Never writes to the
// database; every query is fixed text with bound values, and the SQLite
// header stays inside the .cc file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::devinsession {

// Rows are read in pages of this many; prior node ids are looked up in
// chunks of this many.
inline constexpr int kPageRows = 500;
inline constexpr size_t kPriorChunk = 500;

// One row of `sessions`. A column the database lacks reads as its empty value.
struct Session {
  std::string ID;
  std::string WorkingDirectory;
  std::string BackendType;
  std::string Model;
  std::string AgentMode;
  std::string Title;
  bool Hidden = false;
  int64_t CreatedAtMS = 0;       // 0 when unknown
  int64_t LastActivityAtMS = 0;  // 0 when unknown
  std::string Metadata;
};

// One row of `message_nodes`.
struct MessageRow {
  int64_t RowID = 0;
  std::string SessionID;
  int64_t NodeID = 0;
  std::optional<int64_t> ParentNodeID;  // absent when NULL or the column is missing
  std::string ChatMessage;
  int64_t CreatedAtMS = 0;  // 0 when unknown
  std::string NodeMetadata;  // empty when NULL or the column is missing
};

// The default database path: ~/.local/share/devin/cli/sessions.db (on
// Windows %APPDATA%\devin\cli\sessions.db). Never fails.
std::string DefaultDBPath();

// Unix seconds as milliseconds: 0 for NULL-like values (0 or less), and for
// seconds past the year 9999 (which would also overflow), so a bad time is
// unknown rather than wrapped.
int64_t SecondsToMS(int64_t seconds);

class Store {
 public:
  Store(std::string path, sqlite::Database db, std::set<std::string> session_columns,
        std::set<std::string> node_columns);
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  const std::string& path() const { return path_; }

  // Releases the handle; later calls do nothing.
  Status Close();

  // Every session ordered by created_at then id (by id alone without a
  // created_at column). A row whose id is NULL or not text is left out and,
  // when `bad_rows` is given, described there ("read Devin sessions
  // database: row N: the id is NULL") so the pass counts it as a failed
  // session instead of losing every other one. Errors of the query.
  Result<std::vector<Session>> ListSessions(std::vector<Error>* bad_rows = nullptr);

  // At most `limit` rows of the session whose row id is above `after`, in
  // row-id order.
  Result<std::vector<MessageRow>> ReadRows(const std::string& session_id, int64_t after,
                                           int64_t limit);

  // The highest row id of the session's rows; 0 when it has none.
  Result<int64_t> LastRowID(const std::string& session_id);

  // The message_id of each named node's chat message (empty text when it has
  // none), one statement per kPriorChunk ids. Nodes of other sessions or
  // without a row are absent.
  Result<std::map<int64_t, std::string>> priorMessageIDs(const std::string& session_id,
                                                         const std::vector<int64_t>& node_ids);

  // How many look-up statements priorMessageIDs ran so far.
  int64_t prior_statements() const { return prior_statements_; }

 private:
  std::string Column(const std::set<std::string>& have, const char* name) const;

  std::string path_;
  sqlite::Database db_;
  std::set<std::string> session_columns_;
  std::set<std::string> node_columns_;
  int64_t prior_statements_ = 0;
};

// Opens the database read-only (busy_timeout 1000 ms), pings it and probes
// the columns of both tables. A missing required column fails with "Devin
// sessions database PATH is missing required column TABLE.COLUMN" (the first
// of sessions.id, message_nodes.row_id, session_id, node_id, chat_message,
// created_at); every other failure is the SQLite layer's error unchanged.
// Nothing is left open on failure.
Result<Store> OpenStore(const std::string& path);

}  // namespace wispen::devinsession
