#include "pkg/morvellanobserve/dedupe/event_id.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pkg/morvellanobserve/dedupe/event_id_detail.h"

namespace wispen::morvellanobserve {
namespace {

// Expected ids computed independently with Python:
//   uuid.uuid5(uuid.UUID("1f4b2c8e-6d3a-5a7c-9b61-3f0d5e8c2a14"), kind + name)
TEST(EventIDForLine, KindsOfIds) {
  struct Row {
    const char* name;
    std::string line;
    const char* id;
  } rows[] = {
      {"not json: content id", "not json", "119bbc83-0ffc-55fe-9307-598aee0fc2a2"},
      {"empty object: content id", "{}", "0f908ad5-f1ce-535b-bd66-72166fa0fb6e"},
      {"no call id: content id",
       R"({"timestamp":"2026-03-01T08:05:09.000000000Z","event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash"}})",
       "d4fc5885-f6b0-5520-bb0d-a0d188a660f5"},
      {"call id",
       R"({"timestamp":"t1","event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash"},"gen_ai":{"tool":{"call":{"id":"toolu_1"}}}})",
       "eda84bdb-e8b2-5f96-86d2-0c6eacfc5bd5"},
      {"call id, other time and letter case",
       R"({"timestamp":"t2","event":{"action":" Tool.Invoked "},"session":{"id":" s1 "},"tool":{"name":"BASH"},"gen_ai":{"tool":{"call":{"id":"toolu_1"}}}})",
       "eda84bdb-e8b2-5f96-86d2-0c6eacfc5bd5"},
      {"tool argument joins the target",
       R"({"event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash","argument":" Main.go "},"gen_ai":{"tool":{"call":{"id":"toolu_1"}}}})",
       "f5c84466-3967-51fa-b9d9-4423297ad33f"},
      {"no session keeps the separators",
       R"({"event":{"action":"tool.invoked"},"tool":{"name":"Bash","path":"/Repo/X"},"gen_ai":{"tool":{"call":{"id":" c9 "}}}})",
       "74f31f6d-4fe5-5f85-841f-6dbdf17c519a"},
      {"mcp folding",
       R"({"event":{"action":"mcp.tool_invoked"},"session":{"id":"s2"},"mcp":{"server":"GitHub","tool":"mcp__github__create_issue"},"gen_ai":{"tool":{"call":{"id":"c1"}}}})",
       "95e960fc-4da9-5e9d-a781-01bd7efba13b"},
      {"mcp written the other way",
       R"({"event":{"action":"mcp.tool_invoked"},"session":{"id":"s2"},"mcp":{"server":"github","tool":"mcp:github:create_issue"},"gen_ai":{"tool":{"call":{"id":"c1"}}}})",
       "95e960fc-4da9-5e9d-a781-01bd7efba13b"},
      {"call id under a key with escaped letters",
       R"({"timestamp":"t1","event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash"},"gen_ai":{"tool":{"\u0063al\u006C":{"id":"toolu_1"}}}})",
       "eda84bdb-e8b2-5f96-86d2-0c6eacfc5bd5"},
      {"call id under a key with its last letter escaped",
       R"({"timestamp":"t1","event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash"},"gen_ai":{"tool":{"cal\u006c":{"id":"toolu_1"}}}})",
       "eda84bdb-e8b2-5f96-86d2-0c6eacfc5bd5"},
      {"numeric call id",
       R"({"event":{"action":"command.executed"},"session":{"id":"s3"},"command":{"command":"ls -la"},"gen_ai":{"tool":{"call":{"id":42}}}})",
       "fe5ff3dd-7299-5b44-aa3d-aad68c7a52be"},
  };
  for (const Row& r : rows) EXPECT_EQ(EventIDForLine(r.line), r.id) << r.name;
}

TEST(EventIDForLine, WithoutCallIdAnyByteChangesTheId) {
  const std::string a =
      R"({"timestamp":"2026-03-01T08:05:09.000000000Z","event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash"}})";
  const std::string b =
      R"({"timestamp":"2026-03-01T08:05:10.000000000Z","event":{"action":"tool.invoked"},"session":{"id":"s1"},"tool":{"name":"Bash"}})";
  EXPECT_EQ(EventIDForLine(b), "48186ce0-37dd-5db1-8d25-4394a25068e1");
  EXPECT_NE(EventIDForLine(a), EventIDForLine(b));
  EXPECT_EQ(EventIDForLine(a), EventIDForLine(a));
  // An action outside the canonical table has no target: content id even
  // with a call id.
  const std::string deleted =
      R"({"event":{"action":"file.deleted"},"session":{"id":"s1"},"file":{"path":"/a"},"gen_ai":{"tool":{"call":{"id":"c"}}}})";
  EXPECT_EQ(EventIDForLine(deleted), eventUUID("content", deleted));
  // A new file the hook records names its call, as an edit does.
  const std::string created =
      R"({"event":{"action":"file.created"},"session":{"id":"s1"},"file":{"path":"/a"},"gen_ai":{"tool":{"call":{"id":"c"}}}})";
  EXPECT_NE(EventIDForLine(created), eventUUID("content", created));
  EXPECT_EQ(EventIDForLine(created),
            EventIDForLine(R"({"event":{"action":"file.created"},"session":{"id":"s1"},"file":{"path":"/a"},"gen_ai":{"tool":{"call":{"id":"c"}}},"message":"again"})"));
}

// The look for a "call" member answers exactly whether `"call"` or `\u006`
// occurs, wherever it begins (around the 32-byte steps of the wide search
// and in the last bytes), among bytes that fit either text but in part.
TEST(EventIDForLine, MayNameCallIsAPlainSearch) {
  auto plain = [](std::string_view t) {
    return t.find("\"call\"") != std::string_view::npos ||
           t.find("\\u006") != std::string_view::npos;
  };
  const std::string filler = R"({"cell":"x","cal\u0075":"\u0041","calls":"c\"all\"",)";
  ASSERT_FALSE(plain(filler));
  std::vector<std::string> texts;
  for (std::string_view needle : {"\"call\"", "\\u006", "\"CALL\"", "\"cal\"", "\\u06"}) {
    for (size_t at = 0; at < 100; ++at) {
      for (size_t tail : {size_t{0}, size_t{1}, size_t{5}, size_t{40}}) {
        std::string t;
        while (t.size() < at) t += filler[t.size() % filler.size()];
        t += needle;
        for (size_t k = 0; k < tail; ++k) t += filler[(at + k) % filler.size()];
        texts.push_back(t);
      }
    }
  }
  std::mt19937 rng(7);
  const std::string alphabet = "\"cal\\u06x";
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    const size_t n = rng() % 120;
    for (size_t j = 0; j < n; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) ASSERT_EQ(detail::mayNameCall(t), plain(t)) << t;
}

TEST(EventUUID, Form) {
  EXPECT_EQ(eventUUID("share", "x"), "b1ac5178-8df8-5215-97bc-370b90c4927e");
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const char* name : {"", "a", "\xff\xfe", "long name with spaces"}) {
    EXPECT_TRUE(std::regex_match(eventUUID("content", name), form)) << name;
  }
}

TEST(DerivedTrace, TraceIdForSession) {
  EXPECT_EQ(DerivedTraceIDForSession("Claude Code", " s1 "), "session:claude_code:s1");
  EXPECT_EQ(DerivedTraceIDForSession("cursor", "s1"), "session:cursor:s1");
  EXPECT_EQ(DerivedTraceIDForSession("  ", "s1"), "session:s1");
  EXPECT_EQ(DerivedTraceIDForSession("claude", "  "), "");
}

TEST(DerivedTrace, AttachDerivedTrace) {
  AttachDerivedTrace(nullptr);  // no effect, no crash

  Event none;
  AttachDerivedTrace(&none);
  EXPECT_FALSE(none.trace);

  Event blank_session;
  blank_session.session = SessionInfo{.id = "  "};
  AttachDerivedTrace(&blank_session);
  EXPECT_FALSE(blank_session.trace);

  Event e;
  e.harness.name = "codex";
  e.session = SessionInfo{.id = "abc"};
  e.gen_ai.emplace();
  e.gen_ai->tool.emplace();
  e.gen_ai->tool->call = GenAIToolCallInfo{.id = " call-1 "};
  AttachDerivedTrace(&e);
  ASSERT_TRUE(e.trace);
  EXPECT_EQ(e.trace->id, "session:codex_cli:abc");
  EXPECT_EQ(e.trace->span_id, "call-1");

  Event blanks;
  blanks.session = SessionInfo{.id = "abc"};
  blanks.trace = TraceInfo{.id = "   ", .span_id = "kept"};
  AttachDerivedTrace(&blanks);
  EXPECT_EQ(blanks.trace->id, "session:abc");
  EXPECT_EQ(blanks.trace->span_id, "kept");

  Event padded;
  padded.session = SessionInfo{.id = "abc"};
  padded.trace = TraceInfo{.id = " own "};
  AttachDerivedTrace(&padded);
  EXPECT_EQ(padded.trace->id, " own ");  // never replaced, not even trimmed
  EXPECT_EQ(padded.trace->span_id, "");
}

TEST(EventHelpers, ToolCallIDAndSetPromptID) {
  EXPECT_EQ(ToolCallID(nullptr), "");
  Event e;
  EXPECT_EQ(ToolCallID(&e), "");
  e.gen_ai.emplace();
  e.gen_ai->tool.emplace();
  EXPECT_EQ(ToolCallID(&e), "");

  SetPromptID(nullptr, "x");
  SetPromptID(&e, "   ");
  EXPECT_FALSE(e.prompt);
  e.prompt = PromptInfo{.id = "", .text = "hello"};
  SetPromptID(&e, " p1 ");
  EXPECT_EQ(e.prompt->id, "p1");
  EXPECT_EQ(e.prompt->text, "hello");
  Event fresh;
  SetPromptID(&fresh, "p2");
  ASSERT_TRUE(fresh.prompt);
  EXPECT_EQ(fresh.prompt->id, "p2");
}

}  // namespace
}  // namespace wispen::morvellanobserve
