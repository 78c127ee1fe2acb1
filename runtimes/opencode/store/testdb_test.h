// Test fixtures of the OpenCode and Kilo Code collector: databases made with
// lib/sqlite in the runtimes' layout (values always bound), the standard
// session of the tests, and a version-5 UUID derived here by hand so that
// ids are checked against a second derivation.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::opencodesession::testdb {

namespace fs = std::filesystem;

inline sqlite::Database Open(const fs::path& path) {
  fs::create_directories(path.parent_path());
  sqlite::OpenOptions o;
  o.read_only = false;
  o.create = true;
  auto db = sqlite::Database::Open(path.string(), o);
  EXPECT_TRUE(db) << (db ? "" : db.error().Message());
  return std::move(*db);
}

inline void Exec(const fs::path& path, std::string_view sql) {
  auto db = Open(path);
  auto s = db.Exec(sql);
  ASSERT_TRUE(s) << s.error().Message();
}

// Runs one fixed statement with its values bound.
inline void Run(const fs::path& path, std::string_view sql, const std::vector<sqlite::Value>& v) {
  auto db = Open(path);
  auto s = db.Query(sql, v, [](const sqlite::Statement&) -> Status { return {}; });
  ASSERT_TRUE(s) << s.error().Message();
}

// The schema of the standard fixture: a session table without
// project_worktree and parent_id, and the message and part tables.
inline void CreateSchema(const fs::path& path) {
  Exec(path,
       "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, "
       "time_created INTEGER, time_updated INTEGER);"
       "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
       "data TEXT);"
       "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, "
       "time_created INTEGER, data TEXT);");
}

inline void AddSession(const fs::path& path, const std::string& id, int64_t created,
                       int64_t updated, const std::string& dir = "/work/app") {
  Run(path,
      "INSERT INTO session (id, title, directory, time_created, time_updated) "
      "VALUES (?, ?, ?, ?, ?)",
      {id, std::string("Fix it"), dir, created, updated});
}

inline void AddMessage(const fs::path& path, const std::string& id, const std::string& session,
                       int64_t created, const std::string& data) {
  Run(path, "INSERT INTO message (id, session_id, time_created, data) VALUES (?, ?, ?, ?)",
      {id, session, created, data});
}

inline void AddPart(const fs::path& path, const std::string& id, const std::string& message,
                    const std::string& session, int64_t created, const std::string& data) {
  Run(path,
      "INSERT INTO part (id, message_id, session_id, time_created, data) VALUES (?, ?, ?, ?, ?)",
      {id, message, session, created, data});
}

// The standard session "s1": a user text part "  hello  ", then an assistant
// message with a completed bash tool part (command ls, exit 0 in its
// metadata) and its tokens. Three events: prompt, command, usage.
inline void StandardSession(const fs::path& path, const std::string& id = "s1",
                            int64_t updated = 1760000009000) {
  AddSession(path, id, 1760000000000, updated);
  AddMessage(path, id + "-m1", id, 1760000001000, R"({"role":"user"})");
  AddPart(path, id + "-p1", id + "-m1", id, 1760000001000, R"({"type":"text","text":"  hello  "})");
  AddMessage(path, id + "-m2", id, 1760000002000,
             R"({"role":"assistant","providerID":"anthropic","modelID":"Claude-Sonnet-4",)"
             R"("time":{"created":1760000002000,"completed":1760000004000},)"
             R"("tokens":{"input":100,"output":20,"reasoning":0,"cache":{"read":5,"write":7}},)"
             R"("cost":0.25})");
  AddPart(path, id + "-p2", id + "-m2", id, 1760000003000,
          R"({"type":"tool","tool":"bash","callID":"call-1","state":{"status":"completed",)"
          R"("input":{"command":"ls"},"output":"a.txt\n","metadata":{"exit":0},)"
          R"("time":{"start":1760000003000,"end":1760000003500}}})");
}

inline void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The version-5 UUID of `key` under the 16 bytes of `ns` (hex).
inline std::string Uuid5(std::string_view ns_hex, std::string_view key) {
  std::string data;
  for (size_t i = 0; i + 1 < ns_hex.size(); i += 2) {
    if (ns_hex[i] == '-') {
      --i;
      continue;
    }
    data.push_back(static_cast<char>(std::stoi(std::string(ns_hex.substr(i, 2)), nullptr, 16)));
  }
  data.append(key);
  auto d = crypto::Sha1(data);
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  std::string hex = crypto::Hex(d.data(), 16);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

inline constexpr std::string_view kOpenCodeNS = "7da23e0c-5b7a-4f22-a65a-31c285f9116e";
inline constexpr std::string_view kKiloNS = "bbb52ec1-3109-4bbe-b58e-846113224f0f";

}  // namespace wispen::opencodesession::testdb
