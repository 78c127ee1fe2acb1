// Fixtures for the tests of this folder: transcripts written by hand,
// generations databases with blobs from a small wire-format encoder of the
// test's own, modification times, and a second derivation of the event ids.
#pragma once

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/sessionsync/uuid5_test.h"
#include "lib/crypto/crypto.h"
#include "lib/protowire/encode_test.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::antigravitysession::fixture {

namespace fs = std::filesystem;

// A length-delimited field.
inline std::string Bytes(int number, std::string_view value) {
  return protowire::testsupport::Len(static_cast<uint64_t>(number), value);
}

// A generation blob: field 1 holding the model (19), the display name (21)
// and a last_step_index entry (20) when `last` is not empty.
inline std::string Blob(std::string_view model, std::string_view display, std::string_view last) {
  std::string record;
  if (!model.empty()) record += Bytes(19, model);
  if (!last.empty()) record += Bytes(20, Bytes(1, "last_step_index") + Bytes(2, last));
  if (!display.empty()) record += Bytes(21, display);
  return Bytes(1, record);
}

inline void Exec(const fs::path& db, const std::string& sql,
                 const std::vector<sqlite::Value>& params = {}) {
  fs::create_directories(db.parent_path());
  auto d = sqlite::Database::Open(db.string(), {.read_only = false, .create = true});
  ASSERT_TRUE(d) << d.error().Message();
  auto s = d->Query(sql, params, [](const sqlite::Statement&) -> Status { return {}; });
  ASSERT_TRUE(s) << s.error().Message();
}

inline void GenTable(const fs::path& db) {
  Exec(db, "CREATE TABLE IF NOT EXISTS gen_metadata (id INTEGER PRIMARY KEY, data BLOB)");
}

inline void AddBlob(const fs::path& db, const std::string& blob) {
  GenTable(db);
  auto d = sqlite::Database::Open(db.string(), {.read_only = false});
  ASSERT_TRUE(d);
  auto st = d->Prepare("INSERT INTO gen_metadata (data) VALUES (?)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->BindBlob(1, blob));
  ASSERT_TRUE(st->Step());
}

inline void SetMTime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The sample conversation's three steps: a prompt, a planner response with
// reasoning, text, tokens and a run_command call, and the command's result.
inline const std::string kC1 =
    R"({"step_index":0,"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2024-05-01T10:00:00Z","content":"<USER_REQUEST>list files</USER_REQUEST>"})"
    "\n"
    R"({"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2024-05-01T10:00:01Z","content":"Listing.","thinking":"I should run ls","input_tokens":100,"cache_read_tokens":30,"output_tokens":5,"tool_calls":[{"name":"run_command","args":{"CommandLine":"ls","Cwd":"/w"}}]})"
    "\n"
    R"({"step_index":2,"type":"GENERIC","created_at":"2024-05-01T10:00:02Z","content":"Command exited with code 2\nCommand output:\nboom\r\n"})"
    "\n";

inline fs::path Transcript(const fs::path& brain, const std::string& id, bool full = true) {
  return brain / id / ".system_generated" / "logs" /
         (full ? "transcript_full.jsonl" : "transcript.jsonl");
}

inline std::string Uuid5(std::string_view key) {
  const unsigned char ns[16] = {0x3f, 0x8a, 0x1d, 0x62, 0xc4, 0x57, 0x4e, 0x0b,
                                0x9d, 0x26, 0xe1, 0x70, 0x5b, 0xa3, 0x48, 0xcf};
  return sessionsync::testsupport::HandUuid5(ns, key);
}

}  // namespace wispen::antigravitysession::fixture
