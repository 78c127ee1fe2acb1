// Builds Zed thread databases for the tests of this folder: the threads table
// as Zed creates it, rows with plain or zstd-compressed thread blobs, and the
// sample thread T1 (a prompt, a reply with a terminal call and its result,
// cumulative usage).
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lib/sqlite/sqlite.h"

namespace wispen::zedsession::testdb {

inline constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY, summary TEXT NOT NULL, updated_at TEXT NOT NULL,
  data_type TEXT NOT NULL, data BLOB NOT NULL, created_at TEXT, parent_id TEXT,
  folder_paths TEXT, folder_paths_order TEXT);
)";

inline std::string Zstd(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct Row {
  std::string id;
  std::string summary;
  std::string updated_at;
  std::string data_type = "zstd";
  std::string json;  // compressed when data_type is zstd or empty
  std::optional<std::string> created_at;
  std::optional<std::string> parent_id;
  std::optional<std::string> folder_paths;
  std::optional<std::string> folder_paths_order;
};

inline void Exec(const std::filesystem::path& db, const std::string& sql) {
  std::filesystem::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  auto s = d->Exec(sql);
  ASSERT_TRUE(s) << s.error().Message();
}

// Inserts or replaces the row (creating the table first).
inline void Put(const std::filesystem::path& db, const Row& r) {
  Exec(db, kSchema);
  auto d = sqlite::Database::Open(db.string(), {.read_only = false});
  ASSERT_TRUE(d) << d.error().Message();
  const bool zstd = r.data_type.empty() || r.data_type == "zstd";
  const std::string blob = zstd ? Zstd(r.json) : r.json;
  auto st = d->Prepare(
      "INSERT OR REPLACE INTO threads (id, summary, updated_at, data_type, data, created_at, "
      "parent_id, folder_paths, folder_paths_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(st) << st.error().Message();
  auto opt = [](const std::optional<std::string>& v) -> sqlite::Value {
    if (!v) return nullptr;
    return *v;
  };
  ASSERT_TRUE(st->BindText(1, r.id));
  ASSERT_TRUE(st->BindText(2, r.summary));
  ASSERT_TRUE(st->BindText(3, r.updated_at));
  ASSERT_TRUE(st->BindText(4, r.data_type));
  ASSERT_TRUE(st->BindBlob(5, blob));
  ASSERT_TRUE(st->Bind(6, opt(r.created_at)));
  ASSERT_TRUE(st->Bind(7, opt(r.parent_id)));
  ASSERT_TRUE(st->Bind(8, opt(r.folder_paths)));
  ASSERT_TRUE(st->Bind(9, opt(r.folder_paths_order)));
  auto step = st->Step();
  ASSERT_TRUE(step) << step.error().Message();
}

// The messages of the sample thread T1: the prompt u1 "hello", the reply "hi"
// with a Terminal call t1 (ls in /w) whose result ends in CR LF.
inline constexpr const char* kT1Messages =
    R"({"User":{"id":"u1","content":[{"Text":"hello"}]}}, )"
    R"({"Agent":{"content":[{"Text":"hi"},{"ToolUse":{"id":"t1","name":"Terminal","raw_input":"",)"
    R"("input":{"command":"ls","cd":"/w"}}}],"tool_results":{"t1":{"tool_use_id":"t1",)"
    R"("tool_name":"Terminal","is_error":false,"content":[{"Text":"a.txt\r\nCommand executed successfully\r\n"}]}}}})";

// A thread body with `messages` (the elements' text) and cumulative usage.
inline std::string ThreadJSON(const std::string& messages, int64_t input, int64_t output,
                              const std::string& version = "0.3.0") {
  return R"({"version":")" + version + R"(","title":"Demo","messages":[)" + messages +
         R"(],"model":{"provider":"anthropic","model":"claude-sonnet-4"},)" +
         R"("cumulative_token_usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}}";
}

inline Row T1(const std::string& messages = kT1Messages, int64_t input = 100, int64_t output = 10,
              const std::string& updated_at = "2024-05-01T10:00:00Z") {
  Row r;
  r.id = "T1";
  r.summary = "Demo";
  r.updated_at = updated_at;
  r.created_at = "2024-05-01T09:00:00Z";
  r.json = ThreadJSON(messages, input, output);
  return r;
}

}  // namespace wispen::zedsession::testdb
