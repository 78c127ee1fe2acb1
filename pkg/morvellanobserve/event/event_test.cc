#include "pkg/morvellanobserve/event/event.h"

#include <gtest/gtest.h>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::morvellanobserve {
namespace {

using std::chrono::system_clock;

// Collectors build, move and drop an event per record they read: keep it small.
static_assert(sizeof(Event) <= 1024, "Event must stay within 1 KiB");

TEST(EventEncoding, HarnessTextsHeldOutOfLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string version;
    std::string written;
  };
  const Case cases[] = {
      {"set", R"({"harness":{"name":"h","version":"2","profile":"p"}})", "2",
       R"("harness":{"name":"h","version":"2","profile":"p"})"},
      {"empty text is left out", R"({"harness":{"name":"h","version":""}})", "",
       R"("harness":{"name":"h"})"},
      {"null leaves it unset", R"({"harness":{"name":"h","version":null}})", "",
       R"("harness":{"name":"h"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = UnmarshalEvent(c.line);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->harness.version, c.version);
    EXPECT_EQ(e->harness.version.empty(), c.version.empty());
    EXPECT_NE(MarshalEvent(*e).find(c.written), std::string::npos) << MarshalEvent(*e);
  }
  auto wrong = UnmarshalEvent(R"({"harness":{"name":"h","version":7}})");
  EXPECT_FALSE(wrong);

  HarnessInfo a{.name = "h", .version = "1.0", .config_path = std::string("/c")};
  HarnessInfo b = a;  // deep copy
  b.version = "2.0";
  EXPECT_EQ(a.version, "1.0");
  EXPECT_NE(a, b);
  b.version = std::string_view("1.0");
  EXPECT_EQ(a, b);
  HarnessInfo moved = std::move(b);
  EXPECT_EQ(moved.config_path, "/c");
  moved.config_path = "";
  EXPECT_TRUE(moved.config_path.empty());
  EXPECT_EQ(moved.config_path.str(), "");
}

TEST(EventEncoding, EmptyEventWritesOnlyAlwaysWrittenMembers) {
  Event e;
  EXPECT_EQ(MarshalEvent(e),
            R"({"timestamp":"","vendor":"","product":"","schema_version":"","event":{"kind":"",)"
            R"("action":""},"severity":"","endpoint":{"os":""},"user":{},"harness":{"name":""}})");
}

TEST(EventEncoding, OmitRulesOfNestedRecords) {
  Event e;
  e.command.emplace();
  e.command->exit_code = 0;
  e.content.emplace();
  e.trace.emplace();  // present but empty: {}
  e.gen_ai.emplace();
  e.gen_ai->usage.emplace();
  e.gen_ai->usage->input_tokens = 0;
  e.written = true;
  e.command->parsed_incomplete = true;
  std::string line = MarshalEvent(e);
  EXPECT_NE(line.find(R"("trace":{},"command":{"exit_code":0},)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("content":{"retention":"","included":false})"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("gen_ai":{"usage":{"input_tokens":0}})"), std::string::npos) << line;
  EXPECT_EQ(line.find("written"), std::string::npos);
  EXPECT_EQ(line.find("parsed"), std::string::npos);
  e.command->exit_code.reset();
  EXPECT_NE(MarshalEvent(e).find(R"("command":{})"), std::string::npos);
}

TEST(EventEncoding, MembersInAnyOrderComeOutInRecordOrder) {
  const std::string shuffled =
      R"({"raw":{"zeta":1,"alpha":"<b>","Beta":[{"y":1,"x":2}]},"message":"m","harness":{"name":"codex_cli"},)"
      R"("event":{"action":"tool.invoked","kind":"agent_runtime","id":"x"},"timestamp":"t",)"
      R"("gen_ai":{"tool":{"name":"Bash","call":{"id":"c1","arguments":{"b":2,"a":1}}}},)"
      R"("tool":{"name":"Bash"},"session":{"id":"s"},"vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1.0","severity":"info","endpoint":{"os":"linux"},"user":{"name":"u"},)"
      R"("unknown_member":{"dropped":true},"sequence":3,"field_truncated":true})";
  auto e = UnmarshalEvent(shuffled);
  ASSERT_TRUE(e) << e.error().Message();
  const std::string want =
      R"({"timestamp":"t","sequence":3,"vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1.0","event":{"id":"x","kind":"agent_runtime","action":"tool.invoked"},)"
      R"("severity":"info","endpoint":{"os":"linux"},"user":{"name":"u"},"harness":{"name":"codex_cli"},)"
      R"("session":{"id":"s"},"tool":{"name":"Bash"},)"
      R"("gen_ai":{"tool":{"call":{"arguments":{"a":1,"b":2},"id":"c1"},"name":"Bash"}},)"
      R"("message":"m","raw":{"Beta":[{"x":2,"y":1}],"alpha":"\u003cb\u003e","zeta":1},)"
      R"("field_truncated":true})";
  std::string line = MarshalEvent(*e);
  EXPECT_EQ(line, want);
  // Read and written again: byte-identical.
  auto again = UnmarshalEvent(line);
  ASSERT_TRUE(again);
  EXPECT_EQ(MarshalEvent(*again), line);
  EXPECT_FALSE(again->written);
}

TEST(EventEncoding, FullRecordRoundTripsByteForByte) {
  const std::string line =
      R"({"timestamp":"2026-03-01T08:05:09.120000000Z","sequence":18446744073709551615,"vendor":"wispen",)"
      R"("product":"endpoint-agent","schema_version":"1.0","event":{"id":"i","kind":"agent_runtime",)"
      R"("action":"command.executed","category":"command","fidelity":"observed"},"severity":"medium",)"
      R"("endpoint":{"hostname":"h","os":"linux","agent_version":"1.2"},"user":{"name":"n","uid":"0"},)"
      R"("harness":{"name":"claude_code","version":"2","executable_path":"/e","config_path":"/c",)"
      R"("profile":"p","collection_method":"hook"},"origin":"ci","error":{"type":"command_failed"},)"
      R"("run":{"provider":"github_actions","run_id":"1","run_attempt":"2","workflow":"w","job":"j",)"
      R"("event_name":"push","commit":"abc","repository":"r","branch":"b","pr":"refs/pull/1",)"
      R"("pr_number":"1","actor":"a","ephemeral":true},"session":{"id":"s","working_directory":"/w"},)"
      R"("handoff":{"source_harness":"codex_cli","source_session_id":"o"},"share":{"visibility":"team"},)"
      R"("trace":{"id":"t","span_id":"sp","parent_span_id":"pp"},)"
      R"("jsonrpc":{"request":{"id":"7"},"protocol":{"version":"2.0"}},)"
      R"("network":{"protocol":{"name":"http","version":"1.1"},"transport":"tcp"},)"
      R"("rpc":{"response":{"status_code":"0"}},"server":{"address":"a","port":0},"client":{"address":"c"},)"
      R"("tool":{"name":"Bash","command":"ls","path":"/p","argument":"x"},)"
      R"("file":{"path":"/f","operation":"modify","language":"go","diff_hash":"h","diff_bytes":3,"diff":"d"},)"
      R"("command":{"command":"ls","exit_code":2,"duration_ms":5,"output":"o"},)"
      R"("mcp":{"server":"s","tool":"t","method":{"name":"tools/call"},"protocol":{"version":"1"},)"
      R"("resource":{"uri":"u"},"session":{"id":"m"}},"approval":{"required":true,"decision":"deny","reason":"r"},)"
      R"("policy":{"id":"1","name":"n","decision":"d","enforcement":"e","reason":"r"},)"
      R"("prompt":{"id":"p","text":"hi"},"turn":{"status":"ok"},)"
      R"("system_context":{"kind":"skill","source":"transcript","skills":[{"skill_name":"a","skill_name_hash":"b"}]},)"
      R"("content":{"retention":"full","included":true,"redacted":true,"truncated":true,"hash":"h","bytes":9,)"
      R"("excerpts":[{"field":"prompt.text","offset":0,"text":"x","folded":true},{"field":"f","offset":1,"text":""}],)"
      R"("excerpt_scan":{"plan":"p","scanned":0,"complete":false,"candidates":2}},)"
      R"("destination":{"type":"local_jsonl","mode":"file","status":"configured"},)"
      R"("health":{"component":"c","status":"s","reason":"r"},"user_agent":{"name":"Orca","version":"1"},)"
      R"("vcs":{"ref":{"head":{"revision":"r","name":"n","type":"branch"}},"repository":{"url":{"full":"u"}},)"
      R"("attribution":{"method":"file_overlap","changed_files":1,"matched_files":2},)"
      R"("hook":{"name":"n","phase":"p","budget_ms":1,"elapsed_ms":2,"phase_elapsed_ms":3,"git_spawns":4,"cut_short":true}},)"
      R"("gen_ai":{"agent":{"description":"d","id":"i","name":"n","version":"v"},)"
      R"("context":{"used_tokens":1,"limit_tokens":2},"conversation":{"id":"c"},"data_source":{"id":"d"},)"
      R"("embeddings":{"dimension_count":3},"evaluation":{"explanation":"e","name":"n","score":{"label":"l","value":0.5}},)"
      R"("input":{"messages":[{"content":"x","role":"user"}]},"operation":{"name":"execute_tool"},)"
      R"("output":{"messages":[],"type":"text"},"prompt":{"name":"p"},"provider":{"name":"anthropic"},)"
      R"("request":{"choice_count":1,"encoding_formats":["f"],"frequency_penalty":0.1,"max_tokens":100,)"
      R"("model":"m","presence_penalty":0,"seed":7,"stop_sequences":["s"],"stream":false,"temperature":1e-7,)"
      R"("top_k":40,"top_p":0.95},"response":{"finish_reasons":["stop"],"id":"r","model":"m","time_to_first_chunk":1.25},)"
      R"("retrieval":{"documents":{"a":1.50},"query_text":"q"},"system_instructions":"be brief","token":{"type":"input"},)"
      R"("tool":{"call":{"arguments":{"cmd":"ls"},"id":"c","result":null},"definitions":[],"description":"d",)"
      R"("name":"n","type":"function"},"usage":{"cache_creation":{"input_tokens":5,"ephemeral_1h_input_tokens":2},)"
      R"("cache_read":{"input_tokens":1},"cost_usd":0.0123,"input_tokens":10,"output_tokens":20,)"
      R"("reasoning":{"output_tokens":3}},"workflow":{"name":"w"}},)"
      R"("model":"claude-sonnet-4","repository":"/w","branch":"main","message":"m","raw":{"k":"v"},"field_truncated":true})";
  auto e = UnmarshalEvent(line);
  ASSERT_TRUE(e) << e.error().Message();
  // A null call result is an absent generic value and is left out.
  std::string want = line;
  want.replace(want.find(R"(,"result":null)"), std::string_view(R"(,"result":null)").size(), "");
  EXPECT_EQ(MarshalEvent(*e), want);
  EXPECT_EQ(e->server->port, 0);
  EXPECT_EQ(e->gen_ai->request->stream, false);
}

// MarshalEvent walks the field mapping on its own: it writes what the
// generic mapping writes, for decoded lines and for events whose texts hold
// what needs escaping.
TEST(EventEncoding, MarshalEventAgreesWithTheFieldMapping) {
  std::vector<Event> events;
  for (
      const char* line : {
          R"({})",
          R"({"timestamp":"t","sequence":0,"event":{"id":"","kind":"k","action":"a"},"severity":""})",
          R"({"sequence":18446744073709551615,"session":{"id":"s"},"server":{"address":"a","port":-3},)"
          R"("command":{"command":"ls","exit_code":-1,"duration_ms":0,"output":""},)"
          R"("gen_ai":{"request":{"temperature":1e-7,"top_p":0.95,"stop_sequences":[],"seed":0},)"
          R"("usage":{"cost_usd":12345678901234567890.5,"input_tokens":1},)"
          R"("tool":{"call":{"arguments":{"z":[1,{"b":null,"a":true}],"\u00e9":"x","":1},"id":"c"},)"
          R"("definitions":[{"k":1}]}},"raw":{"b":{"y":1,"x":[]},"a\"q":"\u2028<&>","\u0000":0},)"
          R"("system_context":{"skills":[{"skill_name":"a"},{}]},"field_truncated":false})",
      }) {
    auto e = UnmarshalEvent(line);
    ASSERT_TRUE(e) << line << ": " << e.error().Message();
    events.push_back(std::move(*e));
  }
  Event built;
  built.timestamp = "2026-03-01T08:05:09Z";
  built.message = std::string("quote\" \\ tab\t nul") + '\0' + "\x01 <a&b> \xE2\x80\xA8 bad \xC3";
  built.session = SessionInfo{"s\xFF", "/w\u2029"};
  built.tool = ToolInfo{
      .name = "Bash", .command = std::string(5000, 'x') + "\"", .argument = "\xF0\x9F\x98\x80"};
  built.raw["k\xFE\"<"] = json::Value::String("v\n");
  built.raw["plain"] = json::Value::Array({json::Value::Object({{"b", json::Value::Bool(false)}})});
  built.gen_ai = GenAIInfo{};
  built.gen_ai->tool = GenAIToolInfo{.name = "t"};
  built.gen_ai->tool->call = GenAIToolCallInfo{};
  built.gen_ai->tool->call->id = "call-1";
  built.truncated = true;
  events.push_back(built);
  for (const Event& e : events) {
    std::string want = json::Marshal(e);
    EXPECT_EQ(MarshalEvent(e), want);
  }
}

TEST(EventEncoding, DecodeErrors) {
  EXPECT_FALSE(UnmarshalEvent("not json"));
  EXPECT_FALSE(UnmarshalEvent("[]"));
  auto wrong = UnmarshalEvent(R"({"sequence":"3"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "sequence: cannot decode JSON string into a unsigned integer");
  EXPECT_TRUE(errors::Is(UnmarshalEvent("{} {}").error(), json::ErrTrailingData));
  // Keys match ignoring case when no exact key exists.
  auto folded = UnmarshalEvent(R"({"Event":{"Action":"x"},"HARNESS":{"name":"h"}})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->event.action, "x");
  EXPECT_EQ(folded->harness.name, "h");
}

TEST(CacheCreation, OneHourAndMinus) {
  using CC = GenAIUsageCacheCreationInfo;
  auto cc = [](std::optional<int64_t> in, std::optional<int64_t> hour) {
    CC c;
    c.input_tokens = in;
    c.ephemeral_1h_input_tokens = hour;
    return c;
  };
  EXPECT_EQ(cc(10, std::nullopt).OneHourInputTokens(), 0);
  EXPECT_EQ(cc(10, 4).OneHourInputTokens(), 4);
  EXPECT_EQ(cc(3, 4).OneHourInputTokens(), 3);
  EXPECT_EQ(cc(std::nullopt, 4).OneHourInputTokens(), 0);
  EXPECT_EQ(cc(-1, 4).OneHourInputTokens(), 0);
  EXPECT_EQ(cc(10, -4).OneHourInputTokens(), 0);

  // Earlier absent: a copy with one-hour clamped into input.
  EXPECT_EQ(cc(3, 5).Minus(nullptr), cc(3, 3));
  CC before = cc(20, 1);
  EXPECT_EQ(cc(10, 4).Minus(&before), cc(0, 0));
  CC smaller = cc(4, 1);
  EXPECT_EQ(cc(10, 4).Minus(&smaller), cc(6, 3));
  EXPECT_EQ(cc(std::nullopt, 4).Minus(&smaller), cc(std::nullopt, 0));
  EXPECT_EQ(cc(10, std::nullopt).Minus(&smaller), cc(6, std::nullopt));
}

class NewEventTest : public testutil::TempHomeTest {};

TEST_F(NewEventTest, FillsTemplateAndArguments) {
  testutil::Override clock{sys::Now, [] {
                             return system_clock::time_point(std::chrono::seconds(1772352309)) +
                                    std::chrono::milliseconds(120);
                           }};
  SetEnv("USER", "alice");
  SetEnv("UID", "1000");
  RunInfo run;
  run.provider = "ci";
  HarnessInfo harness;
  harness.name = "claude_code";
  Event e = NewEvent("tool.invoked", "tool", "", harness, "1.2.3", "msg", "ci", run, "observed");
  EXPECT_EQ(e.timestamp, "2026-03-01T08:05:09.120000000Z");
  EXPECT_EQ(e.vendor, "wispen");
  EXPECT_EQ(e.product, "endpoint-agent");
  EXPECT_EQ(e.schema_version, "1.0");
  EXPECT_EQ(e.event.kind, "agent_runtime");
  EXPECT_EQ(e.event.action, "tool.invoked");
  EXPECT_EQ(e.event.category, "tool");
  EXPECT_EQ(e.event.fidelity, "observed");
  EXPECT_EQ(e.severity, "info");
  EXPECT_EQ(e.endpoint.os, "linux");
  EXPECT_EQ(e.endpoint.agent_version, "1.2.3");
  EXPECT_EQ(e.user.name, "alice");
  EXPECT_EQ(e.user.uid, "1000");
  EXPECT_EQ(e.harness, harness);
  EXPECT_EQ(e.message, "msg");
  EXPECT_EQ(e.origin, "ci");
  EXPECT_EQ(e.run, run);
  EXPECT_TRUE(Validate(e));

  Event high = NewEvent(" x ", "", "high", HarnessInfo{}, "", "", "", std::nullopt, "");
  EXPECT_EQ(high.severity, "high");
  EXPECT_EQ(high.event.action, " x ");  // nothing is trimmed
}

TEST_F(NewEventTest, UserFallsBackToUsername) {
  SetEnv("USER", "");
  SetEnv("USERNAME", "bob");
  SetEnv("UID", std::nullopt);
  Event e = DefaultNewEvent("a", "", "", {}, "", "", "", std::nullopt, "");
  EXPECT_EQ(e.user.name, "bob");
  EXPECT_EQ(e.user.uid, "");
}

TEST(SplitModelProvider, Cases) {
  struct Row {
    const char* in;
    const char* model;
    const char* provider;
  } rows[] = {
      {"anthropic/claude-sonnet-4", "claude-sonnet-4", "anthropic"},
      {"openrouter/openai/gpt-5", "gpt-5", "openrouter/openai"},
      {"  GPT-5 ", "gpt-5", ""},
      {"/gpt-5", "/gpt-5", ""},
      {"gpt-5/", "gpt-5/", ""},
      {"a//b", "b", "a/"},
      {"", "", ""},
      {"   ", "", ""},
      {"Ünïcode/MODEL", "model", "ünïcode"},
  };
  for (const Row& r : rows) {
    ModelProvider mp = SplitModelProvider(r.in);
    EXPECT_EQ(mp.model, r.model) << r.in;
    EXPECT_EQ(mp.provider, r.provider) << r.in;
  }
}

TEST(DecodeOnly, OneValueThenEnd) {
  struct Row {
    const char* in;
    const char* error;  // nullptr: success
  } rows[] = {
      {"{}", nullptr},
      {"  {\"user\":{\"name\":\"x\"}}\n", nullptr},
      {"{}{}", "trailing data after the JSON value"},
      {"{} x", "trailing data after the JSON value"},
      {"{} ]", "trailing data after the JSON value"},
      {"", "unexpected end of JSON input"},
      {R"({"sequence":true})", "sequence: cannot decode JSON bool into a unsigned integer"},
  };
  for (const Row& r : rows) {
    json::Reader reader(r.in);
    Event e;
    Status s = DecodeOnly(reader, e);
    if (r.error == nullptr) {
      EXPECT_TRUE(s) << r.in << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << r.in;
      EXPECT_EQ(s.error().Message(), r.error) << r.in;
    }
  }
}

TEST(Event, DecodedEmptyListsAreRememberedButNotWritten) {
  auto e = UnmarshalEvent(
      R"({"gen_ai":{"response":{"finish_reasons":[],"id":"r"},"request":{"stop_sequences":["x"]}},)"
      R"("system_context":{"skills":[]}})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->present_lists.Has("gen_ai.response.finish_reasons"));
  EXPECT_TRUE(e->present_lists.Has("system_context.skills"));
  EXPECT_FALSE(e->present_lists.Has("gen_ai.request.stop_sequences"));
  EXPECT_FALSE(e->present_lists.Has("gen_ai.request.encoding_formats"));
  // The writer still leaves empty lists out, and the record is no part of
  // the event's equality.
  Event plain = *e;
  plain.present_lists = PresentLists();
  EXPECT_EQ(plain, *e);
  EXPECT_EQ(MarshalEvent(*e), MarshalEvent(plain));
  EXPECT_EQ(MarshalEvent(*e).find("finish_reasons"), std::string::npos);
  EXPECT_EQ(MarshalEvent(*e).find("skills"), std::string::npos);
  // Read again from its own line, no empty list is present.
  auto again = UnmarshalEvent(MarshalEvent(*e));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->present_lists.empty());
}

}  // namespace
}  // namespace wispen::morvellanobserve
