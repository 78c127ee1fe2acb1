#include "runtimes/copilot/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::copilotsession {
namespace {

using json::Value;
namespace mo = morvellanobserve;

// The id of a key, made here from the namespace's text form.
std::string IDOf(const std::string& key) {
  auto ns = crypto::ParseUuid("91356c20-2f43-4fb8-a78e-b259152c7109");
  EXPECT_TRUE(ns);
  return crypto::FormatUuid(crypto::Uuid5(*ns, key));
}

std::vector<Record> Recs(const std::vector<std::string>& lines) {
  std::vector<Record> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto r = DecodeRecord(lines[i], static_cast<int64_t>(i) + 1);
    EXPECT_TRUE(r) << lines[i];
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

SessionRef Ref() {
  SessionRef ref;
  ref.ID = "s1";
  ref.Path = "/st/s1/events.jsonl";
  ref.Dir = "/st/s1";
  ref.ModTimeUnixMS = 1782864000000;  // 2026-07-01T00:00:00Z
  return ref;
}

const Value& Copilot(const mo::Event& e) {
  static const Value none;
  auto it = e.raw.find("copilot");
  return it == e.raw.end() ? none : it->second;
}

std::string RawText(const mo::Event& e, const std::string& key) {
  const Value* v = Copilot(e).Find(key);
  return v == nullptr ? "<absent>" : json::Encode(*v);
}

const std::string kStart =
    R"({"type":"session.start","id":"r1","timestamp":"2026-07-01T10:00:00Z","data":{"sessionId":"abc","copilotVersion":"0.0.400","selectedModel":"openai/GPT-5","context":{"cwd":"/w","repository":"o/r","branch":"main"}}})";

TEST(MapSession, SessionPromptReplyAndUsage) {
  const auto recs = Recs({
      kStart,
      R"({"type":"user.message","timestamp":1782900000,"data":{"content":"fix the parser"}})",
      R"({"type":"assistant.message","timestamp":1782900001500,"data":{"content":"done","messageId":"m1","outputTokens":7}})",
  });
  const auto events = MapSession(recs, 0, false, Ref());
  ASSERT_EQ(events.size(), 4u);
  const std::string parts[] = {"1:session.started", "2:prompt.submitted", "3:assistant.message",
                               "3:assistant.usage"};
  const std::string actions[] = {"session.started", "prompt.submitted", "agent.message",
                                 "token.usage"};
  const std::string times[] = {"2026-07-01T10:00:00.000000000Z", "2026-07-01T10:00:00.000000000Z",
                               "2026-07-01T10:00:01.500000000Z", "2026-07-01T10:00:01.500000000Z"};
  for (size_t i = 0; i < events.size(); ++i) {
    const mo::Event& e = events[i].Event;
    const std::string key = "/st/s1/events.jsonl:abc:" + parts[i];
    EXPECT_EQ(events[i].DedupID, key);
    EXPECT_EQ(e.event.id, IDOf(key));
    EXPECT_EQ(e.event.action, actions[i]);
    EXPECT_EQ(e.timestamp, times[i]);
    EXPECT_EQ(e.harness.name, "copilot_cli");
    EXPECT_EQ(e.harness.version.str(), "0.0.400");
    EXPECT_EQ(e.harness.collection_method, "poll");
    EXPECT_EQ(e.origin, "local");
    EXPECT_EQ(e.event.fidelity, "observed");
    EXPECT_EQ(e.model, "gpt-5");
    ASSERT_TRUE(e.session);
    EXPECT_EQ(e.session->id, "abc");
    EXPECT_EQ(e.session->working_directory, "/w");
  }
  EXPECT_EQ(events[0].Event.message, "GitHub Copilot CLI session started");
  EXPECT_EQ(RawText(events[0].Event, "repository"), R"("o/r")");
  EXPECT_EQ(RawText(events[0].Event, "branch"), R"("main")");
  EXPECT_EQ(RawText(events[0].Event, "type"), "<absent>");
  EXPECT_EQ(RawText(events[0].Event, "record_id"), "<absent>");

  const mo::Event& prompt = events[1].Event;
  ASSERT_TRUE(prompt.prompt);
  EXPECT_EQ(prompt.prompt->text, "fix the parser");
  ASSERT_TRUE(prompt.gen_ai && prompt.gen_ai->input);
  EXPECT_EQ(json::Encode(prompt.gen_ai->input->messages),
            R"([{"parts":[{"content":"fix the parser","type":"text"}],"role":"user"}])");
  EXPECT_EQ(RawText(prompt, "type"), R"("user.message")");
  EXPECT_EQ(RawText(prompt, "line"), "2");
  EXPECT_EQ(RawText(prompt, "source_path"), R"("/st/s1/events.jsonl")");
  EXPECT_EQ(RawText(prompt, "record_id"), "<absent>");

  const mo::Event& reply = events[2].Event;
  ASSERT_TRUE(reply.gen_ai && reply.gen_ai->response && reply.gen_ai->output);
  EXPECT_EQ(reply.gen_ai->response->id, "m1");
  EXPECT_EQ(reply.gen_ai->response->model, "gpt-5");
  EXPECT_EQ(json::Encode(reply.gen_ai->output->messages),
            R"([{"parts":[{"content":"done","type":"text"}],"role":"assistant"}])");

  const mo::Event& usage = events[3].Event;
  ASSERT_TRUE(usage.gen_ai && usage.gen_ai->usage);
  EXPECT_EQ(usage.gen_ai->usage->output_tokens, 7);
  EXPECT_FALSE(usage.gen_ai->usage->input_tokens);
  EXPECT_FALSE(usage.gen_ai->usage->cost_usd);
  EXPECT_EQ(RawText(usage, "token_source"), R"("assistant_message_output_tokens")");

  // The same records mapped again give the same keys in the same order.
  const auto again = MapSession(recs, 0, false, Ref());
  ASSERT_EQ(again.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(again[i].DedupID, events[i].DedupID);
}

TEST(MapSession, RecordsAtOrBeforeTheCursorOnlyBuildContext) {
  SessionRef ref = Ref();
  ref.Meta = WorkspaceMeta{};
  ref.Meta->ID = "wsid";
  ref.Meta->GitRoot = "/g";
  const auto recs = Recs({
      R"({"type":"user.message","data":{"content":"first"}})",
      kStart,
      R"({"type":"session.model_change","data":{"newModel":"anthropic/Claude-Sonnet-4","reasoningEffort":"high"}})",
      R"({"type":"user.message","id":"u2","data":{"content":"   ","transformedContent":"hello"}})",
      R"({"type":"abort","data":{"reason":" user "}})",
      R"({"type":"abort","data":{}})",
      R"({"type":"session.start","data":{"sessionId":"other"}})",
  });
  struct Case {
    int64_t start;
    bool started;
    std::vector<std::string> keys;
  } cases[] = {
      {0, false,
       {"wsid:1:prompt.submitted", "abc:2:session.started", "abc:3:model_change", "abc:5:abort",
        "abc:6:abort", "other:7:session.started"}},
      {0, true, {"wsid:1:prompt.submitted", "abc:3:model_change", "abc:5:abort", "abc:6:abort"}},
      {3, true, {"abc:5:abort", "abc:6:abort"}},
      {6, false, {"other:7:session.started"}},
  };
  for (const auto& c : cases) {
    const auto events = MapSession(recs, c.start, c.started, ref);
    std::vector<std::string> keys;
    for (const auto& e : events) keys.push_back(e.DedupID.substr(ref.Path.size() + 1));
    EXPECT_EQ(keys, c.keys) << c.start;
    for (const auto& e : events) {
      if (e.SourceLine < 3) continue;
      EXPECT_EQ(e.Event.model, "claude-sonnet-4") << e.DedupID;
      EXPECT_EQ(e.Event.session->working_directory, "/w") << e.DedupID;
    }
  }
  const auto all = MapSession(recs, 0, false, ref);
  EXPECT_EQ(all[0].Event.session->working_directory, "/g");
  EXPECT_EQ(all[0].Event.timestamp, "2026-07-01T00:00:00.000000000Z");  // the log's time
  EXPECT_EQ(RawText(all[2].Event, "change"), R"("model_change")");
  EXPECT_EQ(RawText(all[2].Event, "model"), R"("anthropic/Claude-Sonnet-4")");
  EXPECT_EQ(RawText(all[2].Event, "reasoning_effort"), R"("high")");
  EXPECT_EQ(all[2].Event.message, "GitHub Copilot CLI model changed");
  EXPECT_EQ(all[3].Event.error->type, "user");
  EXPECT_EQ(all[3].Event.severity, "high");
  EXPECT_EQ(all[4].Event.error->type, "aborted");
}

TEST(MapSession, HandoffPromptAndSourcePathFallback) {
  SessionRef ref = Ref();
  ref.Path.clear();
  const auto events = MapSession(
      Recs({R"({"type":"user.message","id":"u1","data":{"content":"[wispen-handoff from=claude_code session=abc-1] go on"}})"}),
      0, false, ref);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Event.event.action, "prompt.submitted");
  EXPECT_EQ(RawText(events[0].Event, "record_id"), R"("u1")");
  EXPECT_EQ(RawText(events[0].Event, "source_path"), R"("/st/s1/events.jsonl")");
  EXPECT_EQ(events[1].Event.event.action, "session.handoff");
  EXPECT_EQ(events[1].SourceLine, 1);
  EXPECT_EQ(events[1].DedupID, "/st/s1/events.jsonl:s1:1:prompt.submitted.handoff");
  EXPECT_EQ(events[1].Event.message, "Session continued from a claude_code session");
  ASSERT_TRUE(events[1].Event.handoff);
  EXPECT_EQ(events[1].Event.handoff->source_session_id, "abc-1");
  EXPECT_TRUE(events[1].Event.raw.empty());
  EXPECT_FALSE(events[1].Event.prompt);
}

TEST(MapSession, ToolCallsAndResults) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // the last one is the completion
    std::string action;              // empty: the completion gives no event
    std::function<void(const mo::Event&)> check;
  } cases[] = {
      {"view",
       {R"({"type":"tool.execution_start","data":{"toolCallId":"t1","toolName":"view","arguments":{"path":"docs/notes.md"}}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"t1","result":{"content":"# Notes"}}})"},
       "file.read",
       [](const mo::Event& e) {
         EXPECT_EQ(e.file->path, "docs/notes.md");
         EXPECT_EQ(e.file->operation, "read");
         EXPECT_EQ(e.file->language, "md");
         EXPECT_TRUE(e.file->diff.empty());
         ASSERT_TRUE(e.content);
         EXPECT_EQ(e.content->bytes, 7);
         EXPECT_EQ(e.tool->path, "docs/notes.md");
         EXPECT_EQ(e.gen_ai->operation->name, "execute_tool");
         EXPECT_EQ(e.gen_ai->tool->call->id, "t1");
       }},
      {"create",
       {R"({"type":"tool.execution_start","data":{"toolCallId":"t2","toolName":"create","arguments":{"path":"x.txt","file_text":"a\nb"}}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"t2","success":true}})"},
       "file.created",
       [](const mo::Event& e) {
         EXPECT_EQ(e.file->diff, "--- /dev/null\n+++ x.txt\n+a\n+b\n");
         EXPECT_EQ(e.file->operation, "create");
         EXPECT_EQ(e.file->language, "txt");
         EXPECT_EQ(e.file->diff_bytes, 30);
         EXPECT_FALSE(e.file->diff_hash.empty());
       }},
      {"failed edit",
       {R"({"type":"tool.execution_start","data":{"toolCallId":"t3","toolName":"edit","arguments":"{\"path\":\"src\\\\a.go\",\"old_str\":\"x\\ny\",\"new_str\":\"z\"}"}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"t3","success":false,"error":{"message":"no match"}}})"},
       "file.modified",
       [](const mo::Event& e) {
         EXPECT_EQ(e.file->diff, "-x\n-y\n+z\n");
         EXPECT_EQ(e.file->language, "go");
         ASSERT_TRUE(e.error);
         EXPECT_EQ(e.error->type, "tool_execution_failed");
         EXPECT_EQ(e.severity, "info");
       }},
      {"mcp",
       {R"({"type":"tool.execution_start","data":{"toolCallId":"t4","toolName":"MCP__a__b"}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"t4"}})"},
       "mcp.tool_invoked",
       [](const mo::Event& e) {
         EXPECT_EQ(e.mcp->server, "MCP");
         EXPECT_EQ(e.mcp->tool, "a__b");
         EXPECT_TRUE(e.gen_ai->tool->call->arguments.is_null());
       }},
      {"mcp without server",
       {R"({"type":"tool.execution_complete","data":{"toolCallId":"t9","toolName":"mcp__solo"}})"},
       "mcp.tool_invoked",
       [](const mo::Event& e) {
         EXPECT_EQ(e.mcp->server, "");
         EXPECT_EQ(e.mcp->tool, "mcp__solo");
       }},
      {"requested only",
       {R"({"type":"assistant.message","data":{"toolRequests":[{"toolCallId":"t5","name":"bash","arguments":"{\"command\":\"ls -l\"}"},{}]}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"t5","result":{"z":1,"a":"<&>"}}})"},
       "command.executed",
       [](const mo::Event& e) {
         EXPECT_EQ(e.command->command, "ls -l");
         EXPECT_EQ(e.command->output, "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"z\": 1\n}");
         EXPECT_EQ(e.tool->command, "ls -l");
       }},
      {"undecodable arguments, completion renames",
       {R"({"type":"tool.execution_start","data":{"toolCallId":"t6","toolName":"view","arguments":"not json"}})",
        R"({"type":"tool.execution_complete","data":{"toolCallId":"t6","toolName":"frobnicate","success":false,"message":"boom"}})"},
       "tool.failed",
       [](const mo::Event& e) {
         EXPECT_EQ(e.tool->name, "frobnicate");
         EXPECT_EQ(e.severity, "high");
         EXPECT_EQ(json::Encode(e.gen_ai->tool->call->arguments), R"({"raw":"not json"})");
         EXPECT_EQ(e.error->type, "tool_execution_failed");
       }},
      {"never seen, no name",
       {R"({"type":"tool.execution_complete","data":{"toolCallId":"t7","result":{"content":"x"}}})"},
       "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = MapSession(Recs(c.lines), 0, true, Ref());
    const int64_t last = static_cast<int64_t>(c.lines.size());
    const MappedEvent* result = nullptr;
    for (const auto& e : events) {
      if (e.SourceLine == last) result = &e;
      if (e.SourceLine < last && e.Event.event.action != "tool.invoked") continue;
      if (e.SourceLine < last) {
        EXPECT_EQ(e.Event.message, "GitHub Copilot CLI tool invoked");
        EXPECT_EQ(e.DedupID.substr(e.DedupID.rfind(':') + 1), "tool.call");
      }
    }
    if (c.action.empty()) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Event.event.action, c.action);
    EXPECT_EQ(result->DedupID.substr(result->DedupID.rfind(':') + 1), "tool.result");
    EXPECT_NE(RawText(result->Event, "tool_result"), "<absent>");
    c.check(result->Event);
  }
}

// The usage events of a log: "part key=usage fields|raw extras" per event.
std::vector<std::string> Usage(const std::vector<std::string>& lines, int64_t start = 0) {
  std::vector<std::string> out;
  for (const auto& me : MapSession(Recs(lines), start, true, Ref())) {
    const mo::Event& e = me.Event;
    if (e.event.action != "token.usage") continue;
    const auto& u = *e.gen_ai->usage;
    std::string s = me.DedupID.substr(me.DedupID.rfind(':') + 1) + " model=" + e.model;
    if (u.input_tokens) s += fmt::format(" in={}", *u.input_tokens);
    if (u.output_tokens) s += fmt::format(" out={}", *u.output_tokens);
    if (u.cache_read) s += fmt::format(" cr={}", *u.cache_read->input_tokens);
    if (u.cache_creation) s += fmt::format(" cw={}", *u.cache_creation->input_tokens);
    if (u.reasoning) s += fmt::format(" rs={}", *u.reasoning->output_tokens);
    if (u.cost_usd) s += fmt::format(" usd={}", *u.cost_usd);
    for (const char* k : {"output_tokens_already_reported", "cumulative_total_premium_requests",
                          "cumulative_total_nano_aiu", "cost_source", "nano_aiu_delta",
                          "cost_omitted"}) {
      if (const Value* v = Copilot(e).Find(k)) s += fmt::format(" {}={}", k, json::Encode(*v));
    }
    out.push_back(s);
  }
  return out;
}

std::string Shutdown(const std::string& metrics, const std::string& extra = "") {
  return R"({"type":"session.shutdown","data":{"modelMetrics":)" + metrics + extra + "}}";
}

TEST(MapSession, ShutdownUsageAndCost) {
  const std::string after = R"({"type":"session.start","data":{"startTime":"2026-07-01T00:00:00Z","selectedModel":"gpt-5"}})";
  const std::string before = R"({"type":"session.start","data":{"startTime":1779000000}})";
  const std::string one = R"({"openai/gpt-5":{"usage":{"inputTokens":1000,"outputTokens":200}}})";
  const std::string one_more = R"({"gpt-5":{"usage":{"inputTokens":1500,"outputTokens":300,"cacheReadTokens":5}}})";
  const std::string two = R"({"gpt-5":{"usage":{"input_tokens":10}},"claude-x":{"usage":{"inputTokens":4}}})";
  const std::string reply = R"({"type":"assistant.message","data":{"outputTokens":60}})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int64_t start;
    std::vector<std::string> want;
  } cases[] = {
      {"two shutdowns of one model",
       {after, Shutdown(one), reply, Shutdown(one_more)},
       0,
       {"shutdown.usage.gpt-5 model=gpt-5 in=1000 out=200 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=null",
        "assistant.usage model=gpt-5 out=60",
        "shutdown.usage.gpt-5 model=gpt-5 in=495 out=40 cr=5 output_tokens_already_reported=60 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=null"}},
      {"rerun past the first shutdown", {after, Shutdown(one), reply, Shutdown(one_more)}, 3,
       {"shutdown.usage.gpt-5 model=gpt-5 in=495 out=40 cr=5 output_tokens_already_reported=60 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=null"}},
      {"repeated totals give nothing", {after, Shutdown(one), Shutdown(one)}, 2, {}},
      // Copilot CLI's input count holds the cache reads (1.0.102: three calls
      // of 1,010 input and 300 cached tokens each): they are counted once.
      {"input holds the cache reads",
       {after, Shutdown(R"({"gpt-4.1":{"usage":{"inputTokens":3930,"outputTokens":153,)"
                        R"("cacheReadTokens":900,"cacheWriteTokens":0}}})")},
       0,
       {"shutdown.usage.gpt-4.1 model=gpt-4.1 in=3030 out=153 cr=900 "
        "output_tokens_already_reported=0 cumulative_total_premium_requests=null "
        "cumulative_total_nano_aiu=null"}},
      {"cost on the one model",
       {after, Shutdown(one, R"(,"totalNanoAiu":250000000000,"totalPremiumRequests":"3")")},
       0,
       {"shutdown.usage.gpt-5 model=gpt-5 in=1000 out=200 usd=2.5 "
        "output_tokens_already_reported=0 cumulative_total_premium_requests=3 "
        "cumulative_total_nano_aiu=250000000000 cost_source=\"session_shutdown_total_nano_aiu_delta\" "
        "nano_aiu_delta=250000000000"}},
      {"cost as text, tokens unchanged",
       {after, Shutdown(one), Shutdown(one, R"(,"totalNanoAiu":" 250000000000 ")")},
       2,
       {"shutdown.usage.gpt-5 model=gpt-5 usd=2.5 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=250000000000 "
        "cost_source=\"session_shutdown_total_nano_aiu_delta\" nano_aiu_delta=250000000000"}},
      {"two models and a session cost",
       {after, Shutdown(two, R"(,"totalNanoAiu":250000000000)")},
       0,
       {"shutdown.usage.gpt-5 model=gpt-5 in=10 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=250000000000 "
        "cost_source=\"session_shutdown_total_nano_aiu_delta\" nano_aiu_delta=250000000000",
        "shutdown.usage.claude-x model=claude-x in=4 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=250000000000 "
        "cost_source=\"session_shutdown_total_nano_aiu_delta\" nano_aiu_delta=250000000000",
        "shutdown.cost model= usd=2.5 cumulative_total_premium_requests=null "
        "cumulative_total_nano_aiu=250000000000 "
        "cost_source=\"session_shutdown_total_nano_aiu_delta\" nano_aiu_delta=250000000000"}},
      {"before the cutoff",
       {before, Shutdown(one, R"(,"totalNanoAiu":100)"), Shutdown(one_more, R"(,"totalNanoAiu":150)")},
       0,
       {"shutdown.usage.gpt-5 model=gpt-5 in=1000 out=200 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=100 "
        "cost_omitted=\"premium_request_billing\"",
        "shutdown.usage.gpt-5 model=gpt-5 in=495 out=100 cr=5 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=150 "
        "cost_omitted=\"premium_request_billing\""}},
      {"start unknown",
       {Shutdown(one, R"(,"totalNanoAiu":100)")},
       0,
       {"shutdown.usage.gpt-5 model=gpt-5 in=1000 out=200 output_tokens_already_reported=0 "
        "cumulative_total_premium_requests=null cumulative_total_nano_aiu=100 "
        "cost_omitted=\"session_start_unknown\""}},
      {"start from the shutdown, fraction rounded",
       {Shutdown(R"({})", R"(,"totalNanoAiu":2.5,"sessionStartTime":1782864000000)")},
       0,
       {"shutdown.cost model= usd=3e-11 cumulative_total_premium_requests=null "
        "cumulative_total_nano_aiu=2.5 cost_source=\"session_shutdown_total_nano_aiu_delta\" "
        "nano_aiu_delta=3"}},
      {"invalid totals",
       {after, Shutdown(R"({})", R"(,"totalNanoAiu":9007199254740992)"),
        Shutdown(R"({})", R"(,"totalNanoAiu":-5)"), Shutdown(R"({})", R"(,"totalNanoAiu":"lots")")},
       0,
       {}},
      {"reply before any model",
       {R"({"type":"assistant.message","data":{"outputTokens":"9"}})",
        Shutdown(R"({"x/_unknown":{"usage":{"outputTokens":9}}})")},
       0,
       {"assistant.usage model= out=9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Usage(c.lines, c.start), c.want) << c.name;
  }
}

TEST(ValueReaders, TextAndTime) {
  struct TextCase {
    std::string json;
    std::string want;
  } texts[] = {
      {"null", ""},
      {R"("  a ")", "  a "},
      {"1000000", "1e+06"},
      {"1.5", "1.5"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"true", "true"},
      {R"(["a","",{"text":"b"},3])", "a\nb\n3"},
      {R"({"text":"","content":{"value":"deep"}})", "deep"},
  };
  for (const auto& c : texts) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(detail::textValue(&*v), c.want) << c.json;
  }
  auto obj = json::Parse(R"({"a":"  ","b":" x ","c":"y"})");
  EXPECT_EQ(detail::firstString(&*obj, {"a", "b", "c"}), "x");
  EXPECT_EQ(detail::firstStringRaw(&*obj, {"a", "b"}), "  ");
  EXPECT_EQ(detail::firstString(nullptr, {"a"}), "");

  struct TimeCase {
    std::string json;
    int64_t want;
  } times[] = {
      {"1782900000", 1782900000000},
      {"1782900000.25", 1782900000250},
      {"1782900000250", 1782900000250},
      {R"(" 1782900000 ")", 1782900000000},
      {R"("2026-07-01T10:00:00.250Z")", 1782900000250},
      {R"("2026-07-01T12:00:00+02:00")", 1782900000000},
      {R"("yesterday")", -1},
      {"true", -1},
      {"0", 0},
  };
  for (const auto& c : times) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(detail::timestampMS(&*v, -1), c.want) << c.json;
  }
  EXPECT_EQ(detail::timestampMS(nullptr, 42), 42);
}

}  // namespace
}  // namespace wispen::copilotsession
