// Builds Devin CLI session databases for the tests of this folder: the two
// tables as the Devin CLI creates them, sessions and message rows inserted
// with bound values, and the sample session s1 (a prompt, a reply with a
// terminal call, and the call's result).
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::devinsession::testdb {

inline constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, working_directory TEXT, backend_type TEXT, model TEXT,
  agent_mode TEXT, title TEXT, hidden INTEGER, created_at INTEGER,
  last_activity_at INTEGER, metadata TEXT);
CREATE TABLE IF NOT EXISTS message_nodes (
  row_id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,
  node_id INTEGER NOT NULL, parent_node_id INTEGER, chat_message TEXT NOT NULL,
  created_at INTEGER NOT NULL, metadata TEXT);
)";

inline sqlite::Database Open(const std::filesystem::path& db) {
  std::filesystem::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  EXPECT_TRUE(d) << d.error().Message();
  return d ? std::move(*d) : sqlite::Database();
}

inline void Exec(const std::filesystem::path& db, const std::string& sql) {
  auto d = Open(db);
  auto s = d.Exec(sql);
  ASSERT_TRUE(s) << s.error().Message();
}

inline void Query(const std::filesystem::path& db, const std::string& sql,
                  const std::vector<sqlite::Value>& params) {
  auto d = Open(db);
  auto s = d.Query(sql, params, [](const sqlite::Statement&) -> Status { return {}; });
  ASSERT_TRUE(s) << s.error().Message();
}

inline void Session(const std::filesystem::path& db, const std::string& id,
                    const std::string& model, int64_t created_at,
                    const std::string& working_directory = "/w") {
  Exec(db, kSchema);
  Query(db,
        "INSERT INTO sessions (id, working_directory, backend_type, model, agent_mode, title, "
        "hidden, created_at, last_activity_at, metadata) VALUES (?, ?, 'local', ?, 'agent', "
        "'Demo', 0, ?, ?, ?)",
        {id, working_directory, model, created_at, created_at,
         std::string(R"({"total_acu_cost":1.5})")});
}

inline void Row(const std::filesystem::path& db, const std::string& session, int64_t node,
                const std::string& chat, int64_t created_at,
                std::optional<std::string> metadata = std::nullopt) {
  Exec(db, kSchema);
  sqlite::Value meta = metadata ? sqlite::Value(*metadata) : sqlite::Value(nullptr);
  Query(db,
        "INSERT INTO message_nodes (session_id, node_id, parent_node_id, chat_message, "
        "created_at, metadata) VALUES (?, ?, NULL, ?, ?, ?)",
        {session, node, chat, created_at, meta});
}

// 2024-05-01T10:00:00Z
inline constexpr int64_t kS1Created = 1714557600;

inline const std::string kUserHi =
    R"({"role":"user","message_id":"m1","content":"hi","metadata":{"is_user_input":true}})";
inline const std::string kAssistantOK =
    R"({"role":"assistant","message_id":"m2","content":"ok","tool_calls":[{"id":"tc1",)"
    R"("name":"exec","arguments":{"command":"ls"}}],"metadata":{"generation_model":"p/a",)"
    R"("request_id":"r1","metrics":{"input_tokens":10,"output_tokens":5}}})";
inline const std::string kToolOut =
    R"({"role":"tool","message_id":"m3","tool_call_id":"tc1","content":"out","metadata":)"
    R"({"extensions":{"chisel/terminal_output":{"exit":{"exit_code":2}}}}})";

// Session s1 with its three rows (row ids 1 to 3).
inline void S1(const std::filesystem::path& db) {
  Session(db, "s1", "anthropic/claude-x", kS1Created);
  Row(db, "s1", 1, kUserHi, kS1Created + 1);
  Row(db, "s1", 2, kAssistantOK, kS1Created + 2);
  Row(db, "s1", 3, kToolOut, kS1Created + 3);
}

// A version-5 UUID of `key` under the collector's namespace, derived here
// from SHA-1 by hand as a second derivation of the collector's ids.
inline std::string Uuid5(std::string_view key) {
  const unsigned char ns[16] = {0xfd, 0xee, 0x9b, 0x63, 0xfb, 0x48, 0xa9, 0x7b,
                                0xbe, 0x30, 0x30, 0x22, 0xe2, 0xb2, 0xa5, 0xd1};
  std::string data(reinterpret_cast<const char*>(ns), 16);
  data.append(key);
  auto d = crypto::Sha1(data);
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  std::string hex = crypto::Hex(d.data(), 16);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace wispen::devinsession::testdb
