#include "runtimes/cursor/store/records.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/json/writer.h"

namespace wispen::cursorsession {
namespace {

using json::Value;

Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

std::string Args(const Record& r) { return r.Args ? json::Encode(*r.Args) : "none"; }

class FakeRower : public QueryRower {
 public:
  std::map<std::string, std::string> rows;
  Result<std::optional<std::string>> QueryValue(std::string_view key) override {
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

TEST(CursorDocuments, LenientTimes) {
  struct Case {
    std::string json;
    int64_t want;
    bool ok;
  };
  const Case cases[] = {
      {"null", 7, true},
      {"1760000000123.9", 1760000000123, true},
      {"-5.7", -5, true},
      {R"("2025-10-09T08:53:20.123456789Z")", 1760000000123, true},
      {R"("2025-10-09 10:53:20.5 +0200 CEST")", 1760000000500, true},
      {R"("")", 7, true},
      {R"("yesterday")", 7, true},
      {"true", 0, false},
      {"{}", 0, false},
      {"[]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = jsonTimeOrNumber(J(c.json), 7);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }

  auto c = DecodeComposer(R"({"createdAt":5,"lastUpdatedAt":null,"headerLog":"x",)"
                          R"("workspaceIdentifier":{"id":"w"},"name":7})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->createdAt, 5);
  EXPECT_EQ(c->lastUpdatedAt, 0);
  EXPECT_FALSE(c->headerLogInfo().decoded);
  EXPECT_EQ(c->workspacePath(), "");
  EXPECT_EQ(c->name, "");
  EXPECT_FALSE(DecodeComposer(R"({"createdAt":true,"name":"x"})"));
  EXPECT_FALSE(DecodeBubble(R"({"createdAt":[1]})"));
  EXPECT_FALSE(DecodeComposer("not json"));
  auto logged = DecodeComposer(R"({"headerLog":{"chunkCount":2,"count":3},)"
                               R"("workspaceIdentifier":{"uri":{"fsPath":" /w "}}})");
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->headerLogInfo().decoded);
  EXPECT_EQ(logged->headerLogInfo().chunkCount, 2);
  EXPECT_EQ(logged->workspacePath(), "/w");
}

TEST(CursorTranscripts, ParsesOneValueOrLines) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;  // each entry's "id"
  };
  const Case cases[] = {
      {"array", R"([{"id":"a"},3,{"id":"b"}])", {"a", "b"}},
      {"empty array", "[]", {}},
      {"lines", "{\"id\":\"a\"}\nnot json\n\n[1]\n  {\"id\":\"b\"}  ", {"a", "b"}},
      {"events over texts", R"({"messages":["x"],"events":[{"id":"e"}]})", {"e"}},
      {"object itself", R"({"id":"self","role":"user"})", {"self"}},
      {"blank", " \n ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Value& e : parseTranscriptRecords(c.bytes)) got.push_back(pickString(&e, {"id"}));
    EXPECT_EQ(got, c.want);
  }
  // A line over the cap is skipped unread; the next one still counts.
  std::string big = "{\"id\":\"" + std::string(16777216, 'x') + "\"}\n{\"id\":\"after\"}\n";
  auto entries = parseTranscriptRecords(big);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(pickString(&entries[0], {"id"}), "after");
}

TEST(CursorTranscripts, EntriesToRecords) {
  const std::vector<Value> entries = {
      J(R"({"role":"human","content":"<user_query>\n  hello \n</user_query>","timestamp":"1700000000000"})"),
      J(R"({"role":"assistant","model":"gpt-5","message":{"content":[{"type":"text","text":"Hi"},)"
        R"({"type":"tool_use","id":"t1","name":"Read","input":{"path":"/a"}}],)"
        R"("context":{"contextTokens":5000,"contextWindowSize":200000}}})"),
      J(R"({"role":"tool","message":{"content":"{\"tool_call_id\":\"t1\",\"tool_result\":\"ok\"}"}})"),
      J(R"({"type":"message","role":"assistant","message":{"content":[{"type":"text","text":"Yo"},)"
        R"({"type":"tool_use","id":"t2","name":"Read"}]}})"),
      J(R"({"type":"unknown"})"),
      J(R"({"role":"ai","thinking":"hmm","text":"done"})"),
  };
  const auto records = TranscriptRecords(entries, 42);
  struct Want {
    int64_t order;
    std::string type;
    std::string native;
    std::string content;
  };
  const std::vector<Want> want = {
      {1, "user_message", "entry-1", "hello"},   {2, "agent_text", "entry-2", "Hi"},
      {3, "tool_call", "entry-2:tool_call", ""}, {4, "tool_result", "entry-3:tool_result", ""},
      {5, "agent_text", "entry-4", "Yo"},        {6, "agent_thinking", "entry-6:thinking:0", "hmm"},
      {7, "agent_text", "entry-6", "done"},
  };
  ASSERT_EQ(records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].Order, want[i].order);
    EXPECT_EQ(records[i].Type, want[i].type);
    EXPECT_EQ(records[i].NativeID, want[i].native);
    if (!want[i].content.empty()) {
      EXPECT_EQ(records[i].Content, want[i].content);
    }
  }
  EXPECT_EQ(records[0].TimestampMS, 1700000000000);
  EXPECT_EQ(records[1].TimestampMS, 42);
  EXPECT_EQ(records[1].Model, "gpt-5");
  EXPECT_EQ(records[1].ContextUsedTokens, 5000);
  EXPECT_EQ(records[1].ContextLimitTokens, 200000);
  EXPECT_EQ(records[2].CallID, "t1");
  EXPECT_EQ(records[2].ToolName, "Read");
  EXPECT_EQ(Args(records[2]), R"({"path":"/a"})");
  EXPECT_EQ(records[2].ContextUsedTokens, 5000);
  EXPECT_EQ(records[3].CallID, "t1");
  EXPECT_EQ(records[3].ToolName, "Read");
  EXPECT_EQ(Args(records[3]), R"({"path":"/a"})");
  EXPECT_EQ(records[3].Output, "ok");
  EXPECT_EQ(records[3].Status, "success");
}

TEST(CursorTranscripts, ToolResultsAndContext) {
  struct Case {
    std::string entry;
    std::string output;
    std::string status;
  };
  const Case cases[] = {
      {R"({"type":"tool_result","status":"Failed","output":"x"})", "x", "error"},
      {R"({"type":"tool_result","status":"FAILURE","output":"x"})", "x", "error"},
      {R"({"type":"tool_result","status":"Cancelled","output":"x"})", "x", "cancelled"},
      {R"({"type":"tool_result","result":{"b":1,"a":"<"}})", R"({"a":"\u003c","b":1})", "success"},
      {R"({"type":"tool_result","result":""})", R"("")", "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto records = TranscriptRecords({J(c.entry)}, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Output, c.output);
    EXPECT_EQ(records[0].Status, c.status);
    EXPECT_EQ(records[0].CallID, "entry-1:call");
    EXPECT_EQ(records[0].ToolName, "unknown_tool");
  }
  // Context values nested under another member, or too deep, are not found.
  auto hidden = TranscriptRecords(
      {J(R"({"role":"user","text":"a","meta":{"contextTokens":5}})"),
       J(R"({"role":"user","text":"b","context":{"context":{"context":{"context":{"context":{"contextTokens":9}}}}}})")},
      0);
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_EQ(hidden[0].ContextUsedTokens, 0);
  EXPECT_EQ(hidden[1].ContextUsedTokens, 0);
  // Entries without a role and of no known kind give nothing.
  EXPECT_TRUE(TranscriptRecords({J(R"({"type":"note","text":"x"})")}, 0).empty());
}

TEST(CursorRecords, UserQueryStripping) {
  const std::pair<std::string, std::string> cases[] = {
      {"<user_query>\n  hello \n</user_query>", "hello"},
      {"a <user_query> x </user_query> b <user_query>y</user_query>", "a x b y"},
      {"<user_query></user_query>", ""},
      {"<user_query> open only", "<user_query> open only"},
      {"  plain  ", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripUserQueryTags(in), want) << in;
}

TEST(CursorRecords, BubblesToRecords) {
  FakeRower db;
  db.rows["composer.content.before1"] = "old text";
  db.rows["composer.content.after1"] = "new text";
  struct Case {
    std::string name;
    std::string bubble;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"user", R"({"type":1,"text":"hi"})", {"user_message"}},
      {"blank user", R"({"type":1,"text":"  "})", {}},
      {"other type", R"({"type":3,"text":"hi"})", {}},
      {"assistant text", R"({"type":2,"text":"reply"})", {"agent_text"}},
      {"tool with text",
       R"({"type":2,"text":"x","toolFormerData":{"name":"read_file","result":"r"}})",
       {"tool_call", "tool_result"}},
      {"tool without result", R"({"type":2,"toolFormerData":{"name":"x"}})", {"tool_call"}},
      {"thinking and error",
       R"({"type":2,"allThinkingBlocks":[{"thinking":" "},{"thinking":"b"}],"thinking":{"text":"t"},)"
       R"("errorDetails":{"title":"Oops","message":"bad"}})",
       {"agent_thinking", "agent_thinking", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bubble = DecodeBubble(c.bubble);
    ASSERT_TRUE(bubble);
    std::vector<Record> out;
    int64_t next = 4;
    AppendBubbleRecords(&db, "B", *bubble, "m", next, out);
    std::vector<std::string> types;
    for (size_t i = 0; i < out.size(); ++i) {
      types.push_back(out[i].Type);
      EXPECT_EQ(out[i].Order, static_cast<int64_t>(4 + i));
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(next, static_cast<int64_t>(4 + out.size()));
  }

  auto records_of = [&](std::string_view bubble) {
    std::vector<Record> out;
    int64_t next = 1;
    AppendBubbleRecords(&db, "B", *DecodeBubble(bubble), "m", next, out);
    return out;
  };
  auto thinking = records_of(
      R"({"type":2,"allThinkingBlocks":[{"thinking":" "},{"thinking":"b"}],"errorDetails":{"title":"Oops","message":"bad"}})");
  EXPECT_EQ(thinking[0].NativeID, "B:thinking:1");
  EXPECT_EQ(thinking[1].Content, "Oops: bad");
  EXPECT_EQ(thinking[1].NativeID, "B:error");

  auto upper = records_of(
      R"({"type":2,"turnDurationMs":9,"toolFormerData":{"name":"run","params":"not json","result":"{\"a\":[1]}","status":"ERROR"}})");
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(upper[1].Status, "success");
  EXPECT_EQ(upper[1].Output, "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(Args(upper[0]), R"({"raw":"not json"})");
  EXPECT_EQ(upper[0].CallID, "B:tool");
  EXPECT_EQ(upper[0].DurationMS, 9);

  auto grep = records_of(
      R"({"type":2,"toolFormerData":{"name":"Ripgrep_Search","additionalData":{"totalMatches":3,"totalFiles":2,"pattern":"foo"}}})");
  ASSERT_EQ(grep.size(), 2u);
  EXPECT_EQ(grep[1].Output, "Matches: 3\nFiles: 2\nPattern: foo");

  auto edit = records_of(
      R"({"type":2,"toolFormerData":{"name":"edit_file_v2","params":"{\"relativeWorkspacePath\":\"src/a.go\"}",)"
      R"("result":"{\"beforeContentId\":\"before1\",\"afterContentId\":\"composer.content.after1\"}"}})");
  EXPECT_EQ(
      Args(edit[0]),
      R"({"new_string":"new text","old_string":"old text","path":"src/a.go","relativeWorkspacePath":"src/a.go"})");
  auto missing = records_of(
      R"({"type":2,"toolFormerData":{"name":"edit_file_v2","result":"{\"beforeContentId\":\"before1\",\"afterContentId\":\"gone\"}"}})");
  EXPECT_EQ(Args(missing[0]), "{}");
}

TEST(CursorRecords, CompactionAndCuts) {
  auto c = DecodeComposer(
      R"({"contextTokens":10,"latestConversationSummary":{"lastBubbleId":" b9 ","summary":{)"
      R"("truncationLastBubbleIdInclusive":"b7","summary":" gist ","includesToolResults":false}}})");
  ASSERT_TRUE(c);
  auto r = CompactionRecord(*c, 99);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Order, 0);
  EXPECT_EQ(r->NativeID, "compaction:b7");
  EXPECT_EQ(r->Subtype, "compaction");
  EXPECT_EQ(r->TimestampMS, 99);
  EXPECT_EQ(r->ContextUsedTokens, 10);
  EXPECT_EQ(
      json::Encode(*r->Data),
      R"({"boundary_message_id":"b9","compacted_through_id":"b7","summary":"gist","summary_includes_tool_results":false})");
  EXPECT_FALSE(
      CompactionRecord(*DecodeComposer(R"({"latestConversationSummary":{"summary":{}}})"), 1));

  // Byte cuts never split a character.
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(CutUTF8("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(CutUTF8("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(CutUTF8("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
  const Value big = J(R"(" 99999999999999999999 ")");
  EXPECT_EQ(int64From(&big), INT64_MAX);
  const Value when = J(R"("2023-11-14T22:13:20Z")");
  EXPECT_EQ(millisFrom(&when), 1700000000000);
}

}  // namespace
}  // namespace wispen::cursorsession
