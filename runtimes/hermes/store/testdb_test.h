// Builds Hermes state databases for the tests of this folder: the current
// schema and an older one without the optional columns.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/sqlite/sqlite.h"

namespace wispen::hermessession::testdb {

inline constexpr const char* kCurrentSchema = R"(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, source TEXT, user_id TEXT, model TEXT, model_config TEXT,
  parent_session_id TEXT, started_at REAL, ended_at REAL, end_reason TEXT,
  message_count INTEGER, tool_call_count INTEGER, input_tokens INTEGER,
  output_tokens INTEGER, cache_read_tokens INTEGER, cache_write_tokens INTEGER,
  reasoning_tokens INTEGER, cwd TEXT, title TEXT, estimated_cost_usd REAL,
  actual_cost_usd REAL, cost_status TEXT, cost_source TEXT, git_branch TEXT,
  archived INTEGER);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT,
  tool_call_id TEXT, tool_calls TEXT, tool_name TEXT, timestamp REAL,
  token_count INTEGER, finish_reason TEXT, reasoning TEXT, reasoning_content TEXT,
  reasoning_details TEXT, platform_message_id TEXT, observed INTEGER, active INTEGER);
)";

inline constexpr const char* kOldSchema = R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, started_at REAL);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT,
  timestamp REAL);
)";

// Creates (or opens) the database at `path` and runs `sql` on it.
inline void Exec(const std::string& path, const std::string& sql) {
  auto db = sqlite::Database::Open(path, {.read_only = false, .create = true});
  ASSERT_TRUE(db) << db.error().Message();
  auto s = db->Exec(sql);
  ASSERT_TRUE(s) << s.error().Message();
}

}  // namespace wispen::hermessession::testdb
