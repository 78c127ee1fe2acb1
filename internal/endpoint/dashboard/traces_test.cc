// Tests of the trace query helpers (parsing, matching, snippets, order,
// timestamps) and of DiffTraces over small runtime logs.
#include "internal/endpoint/dashboard/traces.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/endpoint/dashboard/traces_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::dashboard {
namespace {

using Strings = std::vector<std::string>;

TEST(TraceQueryTest, ParseTraceQuery) {
  auto q = ParseTraceQuery(
      "limit=7&page=-99999999999999999999&state=%20Shared&event_type=agent_text,%20,command%20&"
      "offset=x&"
      "around_event=99999999999999999999&before=2&after=-1&result_level=event&harness=codex",
      500);
  EXPECT_EQ(q.Limit, 7);
  EXPECT_EQ(q.events.limit, 7);
  EXPECT_EQ(q.Page, INT64_MIN);
  EXPECT_EQ(q.State, " Shared");
  EXPECT_EQ(q.EventTypes, (Strings{"agent_text", "command"}));
  EXPECT_EQ(q.Offset, 0);
  EXPECT_EQ(q.AroundEvent, INT64_MAX);
  EXPECT_EQ(q.Before, 2);
  EXPECT_EQ(q.After, -1);
  EXPECT_EQ(q.events.harness, "codex");
  auto f = activeTraceFilters(q);
  ASSERT_TRUE(f);
  EXPECT_EQ(
      json::Marshal(*f),
      R"({"event_type":"agent_text,command","harness":"codex","result_level":"event","state":"Shared"})");
  auto empty = ParseTraceQuery("limit=zz&event_type=,%20,", 500);
  EXPECT_EQ(empty.Limit, 500);
  EXPECT_TRUE(empty.EventTypes.empty());
  EXPECT_FALSE(activeTraceFilters(empty));
}

TEST(TraceQueryTest, PageRuleWithoutOverflow) {
  struct Case {
    int64_t total, limit, page, start, end;
    bool truncated;
  } cases[] = {
      {12, 5, 3, 10, 12, false},
      {12, 5, 4, 12, 12, false},
      {12, 5, INT64_MAX, 12, 12, false},
      {12, 5, 0, 0, 5, true},
      {0, 5, 1, 0, 0, false},
      {12, 0, 1, 0, 12, false},
      {3000, 5000, 2, 2000, 3000, false},
  };
  for (const auto& c : cases) {
    TraceQuery q;
    q.Limit = c.limit;
    q.Page = c.page;
    auto p = traceListPage(c.total, q);
    EXPECT_EQ(p.start, c.start) << c.total << "/" << c.limit << "/" << c.page;
    EXPECT_EQ(p.end, c.end);
    EXPECT_EQ(p.truncated, c.truncated);
  }
}

TEST(TraceQueryTest, MatchingSharingAndTypes) {
  EXPECT_TRUE(matchesAllTerms("has BAR and foobaz", "Foo  bar"));
  EXPECT_FALSE(matchesAllTerms("only foo", "Foo  bar"));
  EXPECT_TRUE(matchesAllTerms("anything", " \t "));
  EXPECT_TRUE(matchesAllTerms("ÉCOLE", "école"));  // Unicode lower-casing
  mo::TraceSummaryV1 s;
  s.id = "t";
  s.title = "foo";
  mo::TraceEventV1 e;
  e.summary = "bar";
  EXPECT_FALSE(traceAggregateMatches(s, {e}, "foo bar"));
  e.summary = "bar foo";
  EXPECT_TRUE(traceAggregateMatches(s, {e}, "foo bar"));

  struct Share {
    std::string state, wanted;
    bool ok;
  } shares[] = {{"stale", "SHARED", true},
                {"shared", "shared", true},
                {"shared", "stale", false},
                {"Local_Only", "local_only", true},
                {"local_only", "shared", false}};
  for (const auto& c : shares)
    EXPECT_EQ(sharingStateMatches(c.state, c.wanted), c.ok) << c.state << c.wanted;

  auto set = traceEventTypeSet({" Agent_Text ", "agent_reasoning", " "});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"agent_message", "agent_reasoning", "agent_text",
                                         "agent_thinking"}));
  EXPECT_TRUE(traceEventTypePasses("agent_message", set));
  EXPECT_TRUE(traceEventTypePasses("AGENT_THINKING", set));
  EXPECT_FALSE(traceEventTypePasses("command", set));
  EXPECT_TRUE(traceEventTypePasses("command", std::nullopt));
}

TEST(TraceQueryTest, Haystacks) {
  mo::TraceEventV1 e;
  e.id = "e1";
  e.type = "tool_call";
  e.tool = mo::TraceToolV1{.name = "Bash", .command = "ls", .path = "/w"};
  auto args = json::Parse(R"({"n":1,"list":["x",true]})");
  ASSERT_TRUE(args);
  e.tool->arguments = *args;
  e.error = mo::TraceErrorV1{"boom"};
  EXPECT_EQ(traceEventHaystack(e),
            "e1\ntool_call\n\n\n\n\n\n\n\nBash ls /w map[list:[x true] n:1] <nil>\n\n\n\n\n\nboom");
  mo::TraceSummaryV1 s;
  s.id = "t";
  s.session = mo::TraceSessionV1{"s1", "/w"};
  s.sharing.state = "local_only";
  EXPECT_EQ(traceSummaryHaystack(s), "t\n\n\n\n\ns1 /w\n\n\nlocal_only\n\n");
}

TEST(TraceQueryTest, Snippets) {
  std::string long_text = std::string(239, 'a') + "\xc3\xa9" + std::string(59, 'b');  // 300 bytes
  ASSERT_EQ(long_text.size(), 300u);
  struct Case {
    std::string text, content, summary, title, want;
    bool has_content;
  } cases[] = {
      {"", long_text, "", "", std::string(239, 'a'), true},
      {"AAA", long_text, "", "", std::string(239, 'a'), true},
      {"deploy now", "other text", "no match", "  Deploy it  ", "Deploy it", true},
      {"x", "", "summary x", "", "summary x", false},
      {"x", "", "", "", "", false},
      {"", "  ", "  sum  ", "t", "sum", true},
  };
  for (const auto& c : cases) {
    mo::TraceEventV1 e;
    if (c.has_content) e.content = mo::TraceContentV1{.text = c.content};
    e.summary = c.summary;
    e.title = c.title;
    EXPECT_EQ(traceSnippet(c.text, e), c.want) << c.text;
  }
}

TEST(TraceQueryTest, SummaryOrderAndLaterTimestamp) {
  std::vector<mo::TraceSummaryV1> list(4);
  list[0].id = "b";
  list[0].updated_at = "2026-01-01T10:00:00Z";
  list[1].id = "undated";
  list[2].id = "a";
  list[2].updated_at = "2026-01-01T11:00:00+01:00";  // the same instant as b
  list[3].id = "c";
  list[3].updated_at = "2026-01-01T10:00:01Z";
  sortTraceSummaries(list);
  Strings ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (Strings{"c", "a", "b", "undated"}));

  struct Case {
    std::string current, candidate, want;
  } cases[] = {
      {"", "2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00Z", "", "2026-01-01T10:00:00Z"},
      {"junk", "2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00Z", "junk", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00+01:00", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.5Z", "2026-01-01T10:00:00.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(laterTimestamp(c.current, c.candidate), c.want);
}

TEST(TraceQueryTest, TraceNotFoundIsItsOwnKind) {
  Error err = TraceNotFoundError("abc");
  EXPECT_EQ(err.Message(), "trace not found: abc");
  EXPECT_TRUE(errors::Is(err, ErrTraceNotFound));
  EXPECT_EQ(TraceNotFoundID(err), "abc");
  EXPECT_FALSE(errors::Is(errors::New("trace not found: abc"), ErrTraceNotFound));
  EXPECT_EQ(TraceNotFoundID(errors::New("x")), std::nullopt);
}

// ---- DiffTraces ----

class TraceDiffTest : public testutil::TempHomeTest {
 protected:
  // Events of sessions "a" and "b" of codex_cli, one JSON object text each
  // (timestamp, action and extra members), written as the live log.
  struct Line {
    std::string session, ts, action, extra;
  };
  fs::path Write(const std::vector<Line>& lines) {
    std::string text;
    for (const auto& l : lines)
      text += R"({"timestamp":"2026-01-05T)" + l.ts + R"(Z","event":{"action":")" + l.action +
              R"("},"harness":{"name":"codex_cli"},"session":{"id":")" + l.session + "\"}" +
              l.extra + "}\n";
    fs::path log = TempDir() / "runtime.jsonl";
    testutil::WriteFileOrDie(log, text);
    return log;
  }
  static constexpr const char* kA = "session:codex_cli:a";
  static constexpr const char* kB = "session:codex_cli:b";
};

TEST_F(TraceDiffTest, TraceAgainstItself) {
  fs::path log = Write({
      {"a", "10:00:00", "command.executed", R"(,"command":{"command":"make test","exit_code":2})"},
      {"a", "10:01:00", "file.modified", R"(,"file":{"path":"src/a.c","operation":"modify"})"},
      {"a", "10:02:00", "token.usage",
       R"(,"gen_ai":{"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":0.25}})"},
  });
  auto d = DiffTraces(log, std::string(" ") + kA + " ", kA, true);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->tools.delta, 0);
  EXPECT_EQ(d->tools.failed_delta, 0);
  EXPECT_EQ(d->commands.delta, 0);
  EXPECT_EQ(d->events.delta, 0);
  EXPECT_EQ(d->events.total_a, 3);
  EXPECT_EQ(d->tokens.delta.total_tokens, 0);
  EXPECT_EQ(d->tokens.a.total_tokens, 15);
  EXPECT_EQ(d->tokens.a.reported_cost_usd, 0.25);
  EXPECT_EQ(d->tokens.a.cost_source, "reported");
  EXPECT_EQ(d->tokens.a.source, "events");
  EXPECT_TRUE(d->commands.only_a.empty() && d->commands.only_b.empty());
  EXPECT_EQ(d->commands.both, (Strings{"make test"}));
  EXPECT_EQ(d->files.touched.both, (Strings{"src/a.c"}));
  EXPECT_EQ(d->files.modified.both, (Strings{"src/a.c"}));
  EXPECT_TRUE(d->files.touched.only_a.empty() && d->files.touched.only_b.empty());
  for (const auto& r : d->events.by_type) EXPECT_EQ(r.delta, 0) << r.name;
  std::string text = EncodeTraceDiff(*d);
  EXPECT_EQ(text.find("only_a"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("both":["make test"])"), std::string::npos) << text;
}

TEST_F(TraceDiffTest, IdsAndNotFound) {
  fs::path log = Write({{"a", "10:00:00", "prompt.submitted", R"(,"prompt":{"text":"x"})"}});
  struct Case {
    std::string a, b, want;
    bool not_found;
  } cases[] = {
      {" ", "x", "two trace ids are required", false},
      {kA, "\t", "two trace ids are required", false},
      {kA, " B ", "trace not found: B", true},
      {"A", "B", "trace not found: A", true},
  };
  for (const auto& c : cases) {
    auto d = DiffTraces(log, c.a, c.b, true);
    ASSERT_FALSE(d) << c.a;
    EXPECT_EQ(d.error().Message(), c.want);
    EXPECT_EQ(errors::Is(d.error(), ErrTraceNotFound), c.not_found);
  }
}

TEST_F(TraceDiffTest, ToolCallGroupingAndFailures) {
  struct Case {
    std::string name;
    std::vector<Line> b;
    int64_t tool_calls, failed_tools, error_events, commands_total;
    std::string tools;  // name:count,...
  } cases[] = {
      {"one call id, only the result failed",
       {{"b", "10:00:00", "tool.invoked",
         R"(,"tool":{"name":"Bash"},"gen_ai":{"tool":{"call":{"id":"c1"}}})"},
        {"b", "10:00:01", "tool.failed",
         R"(,"tool":{"name":"Bash"},"gen_ai":{"tool":{"call":{"id":"c1"}}})"}},
       1,
       1,
       0,
       0,
       "Bash:1"},
      {"commands without call id, same text and time",
       {{"b", "10:00:00", "command.executed", R"(,"command":{"command":"ls"})"},
        {"b", "10:00:00", "command.executed", R"(,"command":{"command":"ls"})"}},
       1,
       0,
       0,
       1,
       "command:1"},
      {"commands without call id, different times",
       {{"b", "10:00:00", "command.executed", R"(,"command":{"command":"ls"})"},
        {"b", "10:00:01", "command.executed", R"(,"command":{"command":"ls"})"}},
       2,
       0,
       0,
       2,
       "command:2"},
      {"tool_call without call id always starts a call",
       {{"b", "10:00:00", "tool.invoked", R"(,"tool":{"name":"Read"})"},
        {"b", "10:00:00", "tool.invoked", R"(,"tool":{"name":"Read"})"}},
       2,
       0,
       0,
       0,
       "Read:2"},
      {"approval counts only in event types",
       {{"b", "10:00:00", "approval.requested",
         R"(,"approval":{"decision":"deny"},"file":{"path":"x"},"error":{"type":"denied"})"},
        {"b", "10:00:01", R"(tool.invoked","category":"Approval)", R"(,"tool":{"path":"y"})"}},
       0,
       0,
       0,
       0,
       ""},
      {"error event and failed non-call event",
       {{"b", "10:00:00", "agent.error", R"(,"error":{"type":"boom"})"},
        {"b", "10:00:01", "prompt.submitted", R"(,"prompt":{"text":"x"},"error":{"type":"bad"})"}},
       0,
       0,
       2,
       0,
       ""},
      {"mcp names",
       {{"b", "10:00:00", "mcp.call",
         R"(,"mcp":{"server":"gh","tool":"issues"},"gen_ai":{"tool":{"call":{"id":"m1"}}})"},
        {"b", "10:00:01", "mcp.call",
         R"(,"mcp":{"server":"gh"},"gen_ai":{"tool":{"call":{"id":"m2"}}})"}},
       2,
       0,
       0,
       0,
       "mcp:gh:1,mcp:gh/issues:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> lines = c.b;
    lines.push_back({"a", "09:00:00", "prompt.submitted", R"(,"prompt":{"text":"x"})"});
    fs::path log = Write(lines);
    auto d = DiffTraces(log, kA, kB, true);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->b.tool_calls, c.tool_calls);
    EXPECT_EQ(d->b.failed_tools, c.failed_tools);
    EXPECT_EQ(d->b.error_events, c.error_events);
    EXPECT_EQ(d->b.commands_total, c.commands_total);
    std::string tools;
    for (const auto& t : d->b.tools)
      tools += (tools.empty() ? "" : ",") + t.name + ":" + std::to_string(t.count);
    EXPECT_EQ(tools, c.tools);
    // The invocation and the result of one call id are one step of the trace.
    int64_t steps = c.name == "one call id, only the result failed" ? 1 : static_cast<int64_t>(c.b.size());
    EXPECT_EQ(d->events.total_b, steps);
    EXPECT_TRUE(d->b.files_touched.empty());
  }
}

TEST_F(TraceDiffTest, FilesAndPatches) {
  // The patch sits under "input" with escaped line breaks (a backslash and
  // an n in the JSON string itself).
  std::string patch =
      R"(*** Begin Patch\\n*** Add File: new.txt\\n+hi\\n*** Update File: src/x.go\\r\\n*** Move to: src/y.go\\n)"
      R"(*** Delete File: old.txt\\n*** Add File:   \\n*** End Patch)";
  fs::path log = Write({
      {"b", "10:00:00", "tool.invoked",
       R"(,"tool":{"name":"Apply_Patch"},"gen_ai":{"tool":{"call":{"id":"p1","arguments":{"input":")" +
           patch + R"("}}}})"},
      {"b", "10:00:01", "file.read", R"(,"file":{"path":"read.md","operation":"read"})"},
      {"b", "10:00:02", "file.modified", R"(,"file":{"path":"changed.md"})"},
      {"b", "10:00:03", "command.executed",
       R"(,"command":{"command":"apply_patch <<'EOF'\n*** Begin Patch\n*** Delete File: gone.c\n*** End Patch\nEOF tools.apply_patch"})"},
      {"a", "09:00:00", "file.modified", R"(,"file":{"path":"changed.md","operation":"edit"})"},
  });
  auto d = DiffTraces(log, kA, kB, true);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->b.files_touched, (Strings{"changed.md", "gone.c", "new.txt", "old.txt", "read.md",
                                         "src/x.go", "src/y.go"}));
  EXPECT_EQ(d->b.files_modified,
            (Strings{"changed.md", "gone.c", "new.txt", "old.txt", "src/x.go", "src/y.go"}));
  EXPECT_EQ(d->files.touched.both, (Strings{"changed.md"}));
  EXPECT_EQ(d->files.modified.only_b,
            (Strings{"gone.c", "new.txt", "old.txt", "src/x.go", "src/y.go"}));
  EXPECT_TRUE(d->files.touched.only_a.empty());
}

TEST_F(TraceDiffTest, RowsOfEqualWeightOrderByName) {
  auto cmd = [](const std::string& s, const std::string& ts, const std::string& text) {
    return Line{s, ts, "command.executed", R"(,"command":{"command":")" + text + "\"}"};
  };
  // zeta: A 3, B 1; alpha: A 1, B 3; both weigh 3.
  fs::path log = Write(
      {cmd("a", "10:00:01", "zeta"), cmd("a", "10:00:02", "zeta"), cmd("a", "10:00:03", "zeta"),
       cmd("a", "10:00:04", "alpha"), cmd("b", "10:00:01", "alpha"), cmd("b", "10:00:02", "alpha"),
       cmd("b", "10:00:03", "alpha"), cmd("b", "10:00:04", "zeta"), cmd("b", "10:00:05", "mid")});
  auto d = DiffTraces(log, kA, kB, true);
  ASSERT_TRUE(d) << d.error().Message();
  Strings rows;
  for (const auto& r : d->commands.rows)
    rows.push_back(r.command + ":" + std::to_string(r.count_a) + ":" + std::to_string(r.count_b));
  EXPECT_EQ(rows, (Strings{"alpha:1:3", "zeta:3:1", "mid:0:1"}));
  EXPECT_EQ(d->commands.only_b, (Strings{"mid"}));
  ASSERT_EQ(d->tools.by_tool.size(), 1u);
  EXPECT_EQ(d->tools.by_tool[0].name, "command");
  EXPECT_EQ(d->tools.by_tool[0].delta, 1);
  EXPECT_EQ(d->b.commands[0].command, "alpha");
}

TEST_F(TraceDiffTest, TokenFallbacks) {
  fs::path log =
      Write({{"a", "10:00:00", "token.usage", R"(,"gen_ai":{"usage":{"input_tokens":7}})"}});
  // A shown trace the log does not hold: its events come from the history.
  mo::TraceShowResultV1 shown;
  shown.trace.id = "H";
  shown.trace.token_usage =
      mo::TraceUsageV1{.input_tokens = 100, .output_tokens = 20, .cost_usd = 0.5};
  shown.events.resize(2);
  testutil::Override show{historyShow,
                          [&](const fs::path&, std::string_view id,
                              const TraceQuery&) -> Result<std::optional<mo::TraceShowResultV1>> {
                            if (id == "H") return std::optional(shown);
                            return Error(ErrHistoryNotSetUp);
                          }};
  struct Case {
    std::string name;
    std::optional<HistoryRawEvents> history;
    std::string source;
    int64_t input;
    bool approximate;
  } cases[] = {
      {"summary", std::nullopt, "summary", 100, true},
      {"history exact", HistoryRawEvents{{Event{}}, true, true}, "history", 3, false},
      {"history without full keys", HistoryRawEvents{{Event{}}, false, true}, "history_approximate",
       3, true},
      {"history found nothing", HistoryRawEvents{{}, true, false}, "summary", 100, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.history && !c.history->events.empty()) {
      c.history->events[0].gen_ai.emplace();
      c.history->events[0].gen_ai->usage.emplace();
      c.history->events[0].gen_ai->usage->input_tokens = 3;
    }
    testutil::Override raw{historyTraceRawEvents,
                           [&](const fs::path&, std::string_view) -> Result<HistoryRawEvents> {
                             if (!c.history) return Error(ErrHistoryNotSetUp);
                             return *c.history;
                           }};
    auto d = DiffTraces(log, kA, "H", true);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->a.tokens.source, "events");
    EXPECT_EQ(d->b.tokens.source, c.source);
    EXPECT_EQ(d->b.tokens.input_tokens, c.input);
    EXPECT_EQ(d->b.tokens.approximate, c.approximate);
    EXPECT_EQ(d->tokens.delta.approximate, c.approximate);
    EXPECT_EQ(d->tokens.delta.input_tokens, c.input - 7);
    if (c.source == "summary") {
      EXPECT_EQ(d->b.tokens.total_tokens, 120);
      EXPECT_EQ(d->b.tokens.reported_cost_usd, 0.5);
      EXPECT_EQ(d->b.tokens.effective_cost_usd, 0.5);
      EXPECT_EQ(d->b.tokens.estimated_cost_usd, 0);
      EXPECT_EQ(d->b.tokens.cost_source, "reported");
    }
  }
  // The log holds fewer of the trace's events than were shown and the
  // history has none: the log's events, marked partial.
  mo::TraceShowResultV1 shown_a;
  shown_a.trace.id = kA;
  shown_a.events.resize(2);
  {
    testutil::Override partial{
        historyShow,
        [&](const fs::path&, std::string_view id,
            const TraceQuery&) -> Result<std::optional<mo::TraceShowResultV1>> {
          if (id == kA) return std::optional(shown_a);
          if (id == "H") return std::optional(shown);
          return Error(ErrHistoryNotSetUp);
        }};
    auto d = DiffTraces(log, kA, "H", true);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->a.tokens.source, "partial_events");
    EXPECT_EQ(d->a.tokens.input_tokens, 7);
    EXPECT_TRUE(d->a.tokens.approximate);
  }
  // No usage in the summary either: "none" with every counter 0.
  shown.trace.token_usage.reset();
  auto d = DiffTraces(log, kA, "H", true);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->b.tokens.source, "none");
  EXPECT_EQ(d->b.tokens.total_tokens, 0);
  EXPECT_FALSE(d->b.tokens.approximate);
}

}  // namespace
}  // namespace wispen::endpoint::dashboard

namespace wispen::endpoint::dashboard {
namespace {

class TraceFoldTest : public testutil::TempHomeTest {};

// A session's model usage, polled from its store and sent live as
// telemetry: the collector puts the telemetry copy into the session's trace
// (its own trace id kept in raw), so the trace counts the request once, as
// the token report does. Left in a trace of its own, each trace counted one
// copy and the list two.
TEST_F(TraceFoldTest, TelemetryUsageCountsOnceWithTheSessionsStoreCopy) {
  const std::string head = R"({"event":{"action":"token.usage","category":"metric"},)"
                           R"("session":{"id":"s1"},"model":"claude-sonnet-4-5",)";
  fs::path log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(
      log,
      std::string(R"({"timestamp":"2026-12-20T10:00:00Z","event":{"action":"prompt.submitted"},)"
                  R"("harness":{"name":"claude_code","collection_method":"hook"},)"
                  R"("session":{"id":"s1"},"prompt":{"text":"hi"}})") +
          "\n" + head +
          R"("timestamp":"2026-12-20T10:00:02Z","harness":{"name":"claude_code","collection_method":"poll"},)"
          R"("gen_ai":{"usage":{"input_tokens":333,"output_tokens":10},"response":{"id":"msg_1"}}})"
          "\n" +
          head +
          R"("timestamp":"2026-12-20T10:00:01Z","harness":{"name":"claude_code","collection_method":"otlp"},)"
          R"("trace":{"id":"session:claude_code:s1","span_id":"a1"},)"
          R"("gen_ai":{"usage":{"input_tokens":333,"output_tokens":10}}})"
          "\n");
  auto list = ReadTraceList(log, TraceQuery{});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->traces.size(), 1u);
  ASSERT_TRUE(list->traces[0].token_usage);
  EXPECT_EQ(list->traces[0].token_usage->input_tokens, 333);
}

// Lines out of time order (within one file and across the archive) fold as
// the records would in append order: the walk refolds those traces from
// their lines read back by place.
TEST_F(TraceFoldTest, OutOfOrderLinesFoldInAppendOrder) {
  auto line = [](const std::string& ts, const std::string& session, const std::string& text,
                 int seq = 0) {
    return R"({"timestamp":"2026-01-05T)" + ts + R"(Z",)" +
           (seq ? R"("sequence":)" + std::to_string(seq) + "," : "") +
           R"("event":{"action":"prompt.submitted"},"harness":{"name":"codex_cli"},"session":{"id":")" +
           session + R"("},"prompt":{"text":")" + text + "\"}}\n";
  };
  fs::path log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(log.string() + ".1",
                           line("10:03:00", "x", "third") + line("10:00:00", "y", "y1"));
  testutil::WriteFileOrDie(log, line("10:01:00", "x", "first") + line("10:05:00", "x", "fifth", 2) +
                                    line("10:05:00", "x", "fourth", 1) +
                                    line("10:02:00", "x", "second") + line("10:01:00", "y", "y2") +
                                    "not json\n");
  auto folded = readTraceAggregates(log, EventQuery{});
  ASSERT_TRUE(folded) << folded.error().Message();
  EventQuery all;
  all.unlimited = true;
  auto records = ReadEvents(log, all);
  ASSERT_TRUE(records);
  auto want = traceAggregatesFromRecords(records->events);
  ASSERT_EQ(folded->size(), 2u);
  ASSERT_EQ(want.size(), 2u);
  for (const auto& [id, agg] : want) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(folded->contains(id));
    const traceAggregate& got = folded->at(id);
    EXPECT_EQ(json::Marshal(got.summary), json::Marshal(agg.summary));
    EXPECT_EQ(json::Marshal(got.events), json::Marshal(agg.events));
  }
  Strings texts;
  for (const auto& e : folded->at("session:codex_cli:x").events)
    texts.push_back(std::to_string(e.number) + ":" + e.content->text + "@" + e.id);
  EXPECT_EQ(texts, (Strings{"1:first@line-1", "2:second@line-4", "3:third@archive-1-line-1",
                            "4:fourth@line-3", "5:fifth@line-2"}));
  EXPECT_EQ(folded->at("session:codex_cli:x").summary.title, "first");

  auto shown = ShowTrace(log, "session:codex_cli:x", TraceQuery{});
  ASSERT_TRUE(shown && *shown);
  testutil::Override clock{
      sys::Now,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767607200)); }};
  auto bundle = TraceBundleFromShow("1.2.3", **shown);
  EXPECT_EQ(bundle.schema_version, "wispen.trace.v1");
  EXPECT_EQ(bundle.id, "session:codex_cli:x");
  EXPECT_EQ(bundle.provenance.source, "runtime_jsonl");
  EXPECT_EQ(bundle.provenance.generated_at, "2026-01-05T10:00:00.000000000Z");
  EXPECT_EQ(bundle.provenance.wispen_version, "1.2.3");
  ASSERT_TRUE(bundle.range);
  EXPECT_EQ(bundle.range->total_events, 5);
  auto none = ShowTrace(log, "session:codex_cli:x", ParseTraceQuery("event_type=command", 500));
  ASSERT_TRUE(none && *none);
  auto empty_bundle = TraceBundleFromShow("", **none);
  EXPECT_TRUE(empty_bundle.events.empty());
  EXPECT_NE(json::Marshal(empty_bundle)
                .find(R"("range":{"total_events":0,"returned_events":0,"offset":1})"),
            std::string::npos);
  auto missing = ShowTrace(log, "session:codex_cli:zz", TraceQuery{});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace wispen::endpoint::dashboard

namespace wispen::endpoint::dashboard {
namespace {

// A history that answers is used as it is; one that declines or fails makes
// the reads fold the log.
TEST_F(TraceFoldTest, HistoryAnswersFirst) {
  fs::path log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(
      log, R"({"timestamp":"2026-01-05T10:00:00Z","event":{"action":"prompt.submitted"},)"
           R"("harness":{"name":"codex_cli"},"session":{"id":"s"},"prompt":{"text":"hi"}})"
           "\n");
  mo::TraceListResultV1 listed;
  listed.total_matched = 42;
  mo::TraceSearchResultV1 searched;
  searched.result_level = "from-history";
  bool answer = true;
  testutil::Override list{historyList,
                          [&](const fs::path&, const TraceQuery&) -> Result<mo::TraceListResultV1> {
                            if (answer) return listed;
                            return Error(ErrHistoryUnsupported);
                          }};
  testutil::Override search{
      historySearch, [&](const fs::path&, const TraceQuery&) -> Result<mo::TraceSearchResultV1> {
        if (answer) return searched;
        return errors::New("database is locked");
      }};
  testutil::Override show{historyShow,
                          [&](const fs::path&, std::string_view,
                              const TraceQuery&) -> Result<std::optional<mo::TraceShowResultV1>> {
                            if (answer)
                              return std::optional<mo::TraceShowResultV1>();  // not held: not found
                            return Error(ErrHistoryNotSetUp);
                          }};
  auto l = ReadTraceList(log, TraceQuery{});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->total_matched, 42);
  auto s = SearchTraces(log, TraceQuery{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->result_level, "from-history");
  auto sh = ShowTrace(log, "session:codex_cli:s", TraceQuery{});
  ASSERT_TRUE(sh);
  EXPECT_FALSE(*sh);

  answer = false;
  l = ReadTraceList(log, TraceQuery{});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->total_matched, 1);
  s = SearchTraces(log, TraceQuery{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->result_level, "trace");
  EXPECT_EQ(s->total_matched, 1);
  sh = ShowTrace(log, "session:codex_cli:s", TraceQuery{});
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->range.total_events, 1);
}

}  // namespace
}  // namespace wispen::endpoint::dashboard
