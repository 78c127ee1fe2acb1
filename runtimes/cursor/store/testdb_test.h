// Test fixtures of the Cursor collector: a global storage database made with
// lib/sqlite in the layout Cursor uses, and a version-5 UUID derived here by
// hand so that ids are checked against a second derivation.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/sessionsync/uuid5_test.h"
#include "lib/crypto/crypto.h"
#include "lib/sqlite/sqlite.h"

namespace wispen::cursorsession::testdb {

namespace fs = std::filesystem;

inline sqlite::Database Open(const fs::path& path) {
  sqlite::OpenOptions o;
  o.read_only = false;
  o.create = true;
  auto db = sqlite::Database::Open(path.string(), o);
  EXPECT_TRUE(db) << (db ? "" : db.error().Message());
  return std::move(*db);
}

// A new state.vscdb with both tables.
inline void Create(const fs::path& path, bool item_table = true) {
  fs::create_directories(path.parent_path());
  auto db = Open(path);
  ASSERT_TRUE(
      db.Exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)"));
  if (item_table) {
    ASSERT_TRUE(
        db.Exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)"));
  }
}

inline void Put(const fs::path& path, std::string_view key, std::string_view value,
                std::string_view table = "cursorDiskKV") {
  auto db = Open(path);
  const std::string sql = table == "ItemTable"
                              ? "INSERT INTO ItemTable (key, value) VALUES (?, ?)"
                              : "INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)";
  auto st = db.Prepare(sql);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->BindText(1, key));
  ASSERT_TRUE(st->BindBlob(2, value));
  auto r = st->Step();
  ASSERT_TRUE(r) << r.error().Message();
}

inline std::string Uuid5(std::string_view key) {
  return sessionsync::testsupport::HandUuid5(std::string_view("\x50\x73\x15\x64\xc6\x90\x44\x0f\x91\x4a\x42\x31\x77\xe1\x82\x9c", 16), key);
}

// The composer of the standard fixture: two bubbles, a user prompt and an
// assistant terminal run of `make` taking 1500 ms.
constexpr std::string_view kComposerID = "c0ffee00-1111-2222-3333-444455556666";
inline void PutStandardComposer(const fs::path& path) {
  Put(path, std::string("composerData:") + std::string(kComposerID),
      R"({"name":"Build it","createdAt":1760000000000,"lastUpdatedAt":1760000005000,)"
      R"("modelConfig":{"modelName":"anthropic/Claude-4"},)"
      R"("fullConversationHeadersOnly":[{"bubbleId":"b1","type":1},{"bubbleId":"b2","type":2}]})");
  Put(path, std::string("bubbleId:") + std::string(kComposerID) + ":b1",
      R"({"type":1,"text":"please build","createdAt":1760000001000})");
  Put(path, std::string("bubbleId:") + std::string(kComposerID) + ":b2",
      R"({"type":2,"text":"running","createdAt":1760000002000,"turnDurationMs":1500,)"
      R"("toolFormerData":{"name":"run_terminal_cmd","params":"{\"command\":\"make\"}",)"
      R"("result":"{\"output\":\"ok\"}","status":"completed"}})");
}

}  // namespace wispen::cursorsession::testdb
