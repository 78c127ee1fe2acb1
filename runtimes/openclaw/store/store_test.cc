#include "runtimes/openclaw/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtimes/openclaw/store/fixture_test.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::openclawsession {
namespace {

namespace fs = std::filesystem;
using fixture::Write;

std::vector<Record> RecordsOf(std::string_view text, int64_t fallback = 0) {
  std::vector<Record> out;
  RecordBuilder b(fallback);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = sys::TrimSpace(text.substr(at, nl - at));
    if (!line.empty()) {
      if (auto e = DecodeEntry(line)) b.Add(*e, out);
    }
    at = nl + 1;
  }
  return out;
}

TEST(RecordsTest, TheFixtureSession) {
  auto rs = RecordsOf(fixture::kSession);
  ASSERT_EQ(rs.size(), 6u);
  struct Want {
    std::string type, native, content;
  };
  const Want want[] = {{"session_started", "s1:session", "/w"},
                       {"user_message", "m1:1:user", "hello"},
                       {"assistant_text", "m2:1:assistant", "hi"},
                       {"tool_call", "m2:c1:tool-call", ""},
                       {"tool_result", "m2:3:tool-result", ""},
                       {"token_usage", "m2:usage", ""}};
  for (size_t i = 0; i < rs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs[i].Order, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rs[i].Type, want[i].type);
    EXPECT_EQ(rs[i].NativeID, want[i].native);
    EXPECT_EQ(rs[i].Content, want[i].content);
  }
  EXPECT_EQ(rs[3].CallID, "c1");
  EXPECT_EQ(rs[3].ToolName, "exec");
  EXPECT_EQ(rs[3].Status, "invoked");
  EXPECT_EQ(json::Encode(*rs[3].Args), R"({"command":"ls"})");
  EXPECT_EQ(rs[4].ToolName, "exec");
  EXPECT_EQ(json::Encode(*rs[4].Args), R"({"command":"ls"})");
  EXPECT_EQ(rs[4].Status, "success");
  EXPECT_EQ(json::Encode(*rs[4].Output), R"({"exit_code":2,"stdout":"x"})");
  EXPECT_EQ(rs[5].Tokens->Input, 10);
  EXPECT_EQ(rs[1].TimestampMS, 1767323046000);
  EXPECT_EQ(rs[2].ModelID, "anthropic/Claude-X");
  EXPECT_EQ(rs[0].Raw.count("entry"), 1u);
  EXPECT_EQ(rs[2].Raw.count("block"), 1u);
}

TEST(RecordsTest, EdgeCases) {
  // Line ids, skipped lines, results in a later message, status rules,
  // heartbeat context, errors and zero usage.
  const std::string text =
      "\n{not json}\n"
      R"({"type":"session","cwd":"/a"})" "\n"
      R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"  "}]}})" "\n"
      R"({"type":"message","id":"x","message":{"role":"assistant","usage":{"input":1.5}}})" "\n"
      R"({"type":"message","id":"m","message":{"role":"assistant","content":[)"
      R"({"type":"tool-result","call_id":"c9","error":"boom"},)"
      R"({"type":"function_call_output","callId":"c8"},7,[1]],"usage":{"input":0,"reasoningTokens":0}}})" "\n"
      R"({"type":"custom_message","customType":" OpenClaw.Runtime-Context ","content":"Read HEARTBEAT.md now"})" "\n"
      R"({"type":"custom_message","customType":"openclaw.runtime-context","content":{"k":1}})" "\n"
      R"({"type":"error","error":{"code":3}})" "\n"
      R"({"type":"model_change","id":"mc"})";
  auto rs = RecordsOf(text, 42);
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs[0].NativeID, "line-1:session");
  EXPECT_EQ(rs[0].TimestampMS, 42);
  EXPECT_EQ(rs[1].NativeID, "m:1:tool-result");
  EXPECT_EQ(rs[1].Status, "error");
  EXPECT_FALSE(rs[1].Args);
  EXPECT_EQ(json::Encode(*rs[1].Output), R"("boom")");
  EXPECT_EQ(rs[2].Status, "success");
  EXPECT_FALSE(rs[2].Output);
  EXPECT_EQ(rs[3].Type, "context_injection");
  EXPECT_EQ(rs[3].NativeID, "line-5:context");
  EXPECT_EQ(rs[3].Content, R"({"k":1})");
  EXPECT_EQ(rs[4].Type, "error");
  EXPECT_EQ(rs[4].Content, R"({"code":3})");
  EXPECT_EQ(rs[4].Order, 5);

  EXPECT_EQ(ParseTimestamp(nullptr, 9), 9);
  const json::Value secs = json::Value::Number("1700000000.5");
  EXPECT_EQ(ParseTimestamp(&secs, 9), 1700000000500);
  const json::Value ms = json::Value::Number("1700000000123");
  EXPECT_EQ(ParseTimestamp(&ms, 9), 1700000000123);
  const json::Value text_ts = json::Value::String("2026-01-02T03:04:05.250Z");
  EXPECT_EQ(ParseTimestamp(&text_ts, 9), 1767323045250);
  const json::Value bad = json::Value::String("yesterday");
  EXPECT_EQ(ParseTimestamp(&bad, 9), 9);
}

class OpenClawStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "oc";
  }
  std::vector<TraceRef> List() {
    auto store = NewStore(dir_.string());
    EXPECT_TRUE(store);
    auto refs = store->List();
    EXPECT_TRUE(refs) << refs.error().Message();
    return refs ? *refs : std::vector<TraceRef>{};
  }
  fs::path dir_;
};

TEST_F(OpenClawStoreTest, IndexLooseFilesAndConfinement) {
  const fs::path sessions = dir_ / "agents" / "main" / "sessions";
  Write(sessions / "s1.jsonl", fixture::kSession);
  Write(sessions / "sub" / "s2.jsonl",
        R"({"type":"message","timestamp":1000,"message":{"role":"user","content":"[[reply_to_current]] two"}})" "\n");
  Write(sessions / "config-audit.jsonl", R"({"type":"session","id":"audit"})" "\n");
  Write(sessions / "upper.JSONL", R"({"type":"session","id":"upper"})" "\n");
  // Outside the store: reachable only through ".." or an absolute path.
  Write(TempDir() / "x.jsonl", R"({"type":"session","id":"outside"})" "\n");
  Write(dir_ / "agents" / "x.jsonl", R"({"type":"session","id":"outside"})" "\n");
  Write(sessions / "sessions.json",
        R"({"k1":{"sessionId":"s1","sessionFile":"s1.jsonl","updatedAt":1767323100,"workspaceDir":"/idx"},)"
        R"("k2":{"sessionId":"s2","sessionFile":"sub/s2.jsonl"},)"
        R"("k3":{"sessionId":"gone","sessionFile":"missing.jsonl"},)"
        R"("k4":{"sessionId":"x","sessionFile":"../../x.jsonl"},)"
        R"("k5":{"sessionId":"y","sessionFile":")" + (TempDir() / "x.jsonl").string() + R"("}})");
  // A loose link out of the store is not followed.
  fs::create_symlink(TempDir() / "x.jsonl", sessions / "link.jsonl");
  // A profile without an index is scanned.
  Write(dir_ / "agents" / "dev" / "sessions" / "d1.jsonl",
        R"({"type":"session","id":"d1","timestamp":5})" "\n");
  fixture::Touch(dir_ / "agents" / "dev" / "sessions" / "d1.jsonl", 100);
  fixture::Touch(sessions / "sub" / "s2.jsonl", 2000000000);

  auto refs = List();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].ID, "d1");
  EXPECT_EQ(refs[0].Profile, "dev");
  EXPECT_EQ(refs[0].UpdatedAtUnixMS, 100000);
  EXPECT_EQ(refs[0].SessionKey, "");
  EXPECT_EQ(refs[0].Title, "(No preview)");
  EXPECT_EQ(refs[2].ID, "s2");
  EXPECT_EQ(refs[2].Title, "two");
  EXPECT_EQ(refs[2].SessionKey, "k2");
  EXPECT_EQ(refs[2].UpdatedAtUnixMS, 2000000000000);
  EXPECT_EQ(refs[1].ID, "s1");
  EXPECT_EQ(refs[1].Profile, "main");
  EXPECT_EQ(refs[1].Directory, "/idx");
  EXPECT_EQ(refs[1].Title, "hello");
  EXPECT_EQ(refs[1].UpdatedAtUnixMS, 1767323100000);
  EXPECT_EQ(refs[1].SourcePath, (sessions / "s1.jsonl").string());
  for (const TraceRef& r : refs) {
    EXPECT_NE(r.ID, "outside");
    EXPECT_NE(r.ID, "audit");
  }

  auto store = NewStore(dir_.string());
  auto records = store->Read(refs[1]);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 6u);
}

TEST_F(OpenClawStoreTest, DefaultsAndMissingStore) {
  SetEnv("OPENCLAW_STATE_DIR", "  " + dir_.string() + "  ");
  auto store = NewStore("  ");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->OpenClawDir, dir_.string());
  EXPECT_FALSE(store->Exists());
  auto refs = store->List();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
  SetEnv("OPENCLAW_STATE_DIR", std::nullopt);
  auto d = DefaultOpenClawDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Home() / ".openclaw").string());
  SetEnv("HOME", " ");
  d = DefaultOpenClawDir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "home directory is empty");

  // A loose file without an index keeps its modification time unless an
  // entry is later; a file without any decodable line is left out.
  const fs::path sessions = dir_ / "agents" / "a" / "sessions";
  Write(sessions / "late.jsonl", R"({"type":"session","timestamp":"2030-01-01T00:00:00Z"})" "\n");
  Write(sessions / "junk.jsonl", "nope\n");
  fixture::Touch(sessions / "late.jsonl", 100);
  auto listed = NewStore(dir_.string())->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].UpdatedAtUnixMS, 1893456000000);
  EXPECT_EQ(detail::profileFromSourcePath("/x/agents/p/sessions/a.jsonl"), "p");
  EXPECT_EQ(detail::profileFromSourcePath("/x/p/sessions/a.jsonl"), "unknown");
}

}  // namespace
}  // namespace wispen::openclawsession
