#include "runtimes/cursor/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "runtimes/cursor/store/testdb_test.h"

namespace wispen::cursorsession {
namespace {

using json::Value;

TraceRef Ref() {
  TraceRef r;
  r.ID = "t1";
  r.Kind = "agent_transcript";
  r.SourcePath = "/p/t1.jsonl";
  r.Workspace = "/work/app";
  r.UpdatedAtUnixMS = 1760000000000;
  return r;
}

Record Rec(int64_t order, std::string type, std::string content = "") {
  Record r;
  r.Order = order;
  r.NativeID = "n" + std::to_string(order);
  r.Type = std::move(type);
  r.Content = std::move(content);
  return r;
}

Record Tool(int64_t order, std::string name, std::string args, std::string status = "success") {
  Record r = Rec(order, "tool_result");
  r.ToolName = std::move(name);
  r.CallID = "c" + std::to_string(order);
  r.Args = *json::Parse(args);
  r.Status = std::move(status);
  r.Output = "out";
  return r;
}

TEST(CursorMapping, IdsKeysAndSelection) {
  const TraceRef ref = Ref();
  std::vector<Record> records;
  for (int i = 1; i <= 6; ++i) records.push_back(Rec(i, "user_message", "p" + std::to_string(i)));
  Record compaction = Rec(3, "system_event");
  compaction.Subtype = "compaction";
  compaction.NativeID = "compaction:b3";
  records.push_back(compaction);

  auto all = MapTrace(ref, records, 0, "");
  ASSERT_EQ(all.size(), 7u);
  auto again = MapTrace(ref, records, 0, "");
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Event.event.id, again[i].Event.event.id);
  EXPECT_EQ(all[0].Event.event.id, testdb::Uuid5("agent_transcript:t1:1:n1:user_message"));
  EXPECT_EQ(all[6].Event.event.id,
            testdb::Uuid5("agent_transcript:t1:3:compaction:b3:system_event"));
  EXPECT_EQ(all[6].CompactionID, "compaction:b3");
  EXPECT_EQ(all[6].Event.event.action, "session.compacting");

  auto past5 = MapTrace(ref, records, 5, "");
  ASSERT_EQ(past5.size(), 2u);
  EXPECT_EQ(past5[0].SourceOrder, 6);
  EXPECT_EQ(past5[1].CompactionID, "compaction:b3");
  EXPECT_EQ(MapTrace(ref, records, 5, "compaction:b3").size(), 1u);

  // Another subtype is compacting too but carries no compaction id.
  Record other = Rec(9, "system_event");
  other.Subtype = "other";
  auto o = MapTrace(ref, {other}, 0, "");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].Event.event.action, "session.compacting");
  EXPECT_EQ(o[0].CompactionID, "");
}

TEST(CursorMapping, PromptsHandoffAndBaseFields) {
  const TraceRef ref = Ref();
  const std::string marker = morvellanobserve::HandoffMarker("claude", "s-1");
  ASSERT_FALSE(marker.empty());
  Record prompt = Rec(2, "user_message", "go on " + marker);
  prompt.TimestampMS = 1760000001000;
  prompt.Model = "openai/GPT-5";
  prompt.ContextUsedTokens = 5;
  auto events = MapTrace(ref, {Rec(1, "user_message", " \n "), prompt}, 0, "");
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0].Event;
  EXPECT_EQ(e.event.action, "prompt.submitted");
  EXPECT_EQ(e.message, "Cursor prompt submitted");
  EXPECT_EQ(e.harness.name, "cursor");
  EXPECT_EQ(e.harness.collection_method, "poll");
  EXPECT_EQ(e.origin, "local");
  EXPECT_EQ(e.event.fidelity, "observed");
  EXPECT_EQ(e.timestamp, "2025-10-09T08:53:21.000000000Z");
  EXPECT_EQ(e.session->id, "t1");
  EXPECT_EQ(e.session->working_directory, "/work/app");
  EXPECT_EQ(e.model, "gpt-5");
  EXPECT_EQ(e.prompt->text, prompt.Content);
  EXPECT_EQ(*e.gen_ai->context->used_tokens, 5);
  EXPECT_FALSE(e.gen_ai->context->limit_tokens.has_value());
  EXPECT_EQ(
      json::Encode(e.raw.at("cursor")),
      R"({"native_id":"n2","order":2,"source":"agent_transcript","source_path":"/p/t1.jsonl"})");
  const auto& h = events[1].Event;
  EXPECT_EQ(h.event.action, "session.handoff");
  EXPECT_EQ(h.message, "Session continued from a claude_code session");
  EXPECT_EQ(h.handoff->source_harness, "claude_code");
  EXPECT_EQ(h.handoff->source_session_id, "s-1");
  EXPECT_TRUE(h.raw.empty());
  EXPECT_FALSE(h.prompt);
  EXPECT_EQ(h.event.id, testdb::Uuid5("agent_transcript:t1:2:n2:user_message:handoff"));
  EXPECT_EQ(events[1].SourceOrder, 2);

  // Errors, under Cursor's identity and another harness's.
  HarnessIdentity grok{"grok", "Grok", "grok",
                       [](std::string_view k) { return "id:" + std::string(k); }};
  auto err = MapTrace(ref, {Rec(1, "error", " ")}, 0, "");
  EXPECT_EQ(err[0].Event.message, "Cursor session error");
  EXPECT_EQ(err[0].Event.error->type, "cursor_session_error");
  EXPECT_EQ(err[0].Event.severity, "high");
  auto gerr = MapTraceAs(grok, ref, {Rec(1, "error", "boom")}, 0, "");
  EXPECT_EQ(gerr[0].Event.message, "boom");
  EXPECT_EQ(gerr[0].Event.error->type, "grok_session_error");
  EXPECT_EQ(gerr[0].Event.harness.name, "grok");
  EXPECT_EQ(gerr[0].Event.event.id, "id:agent_transcript:t1:1:n1:error");
  EXPECT_TRUE(gerr[0].Event.raw.count("grok"));

  // Without any time the constructor's time stays.
  TraceRef timeless = ref;
  timeless.UpdatedAtUnixMS = 0;
  testutil::Override clock{
      sys::Now,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); }};
  auto t = MapTrace(timeless, {Rec(1, "agent_text", "hi")}, 0, "");
  EXPECT_EQ(t[0].Event.timestamp, "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(t[0].Event.event.id,
            MapTrace(ref, {Rec(1, "agent_text", "hi")}, 0, "")[0].Event.event.id);
}

TEST(CursorMapping, ToolClassification) {
  struct Case {
    std::string name;
    std::string args;
    std::string status;
    std::string action;
    std::string op;
  };
  const Case cases[] = {
      {"mcp__github__create_issue", R"({"path":"/a"})", "success", "mcp.tool_invoked", ""},
      {"run_terminal_cmd", "{}", "success", "command.executed", ""},
      {"anything", R"({"cmd":"ls"})", "success", "command.executed", ""},
      {"read_file", R"({"path":"/a.go"})", "success", "file.read", "read"},
      {"write", R"({"target_file":"/a"})", "success", "file.created", "create"},
      {"edit_file", R"({"path":"/a"})", "success", "file.modified", "modify"},
      {"codebase_search", "{}", "success", "tool.completed", ""},
      {"web_search", "{}", "error", "tool.failed", ""},
      {"fetch_rules", R"({"path":"/r"})", "error", "tool.completed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = MapTrace(Ref(), {Tool(1, c.name, c.args, c.status)}, 0, "")[0].Event;
    EXPECT_EQ(ev.event.action, c.action);
    EXPECT_EQ(ev.severity, "info");
    EXPECT_EQ(ev.gen_ai->operation->name, "execute_tool");
    EXPECT_EQ(ev.gen_ai->tool->call->id, "c1");
    if (c.status == "error") {
      EXPECT_EQ(ev.error->type, "tool_execution_failed");
    } else {
      EXPECT_FALSE(ev.error);
    }
    EXPECT_EQ(ev.file ? ev.file->operation : "", c.op);
  }
  Record run = Tool(1, "run_terminal_cmd", R"({"command":"make"})");
  run.DurationMS = 1500;
  auto cmd = MapTrace(Ref(), {run}, 0, "")[0].Event;
  EXPECT_EQ(cmd.command->command, "make");
  EXPECT_EQ(cmd.command->output, "out");
  EXPECT_EQ(cmd.command->duration_ms, 1500);
  EXPECT_EQ(cmd.tool->command, "make");
  EXPECT_EQ(cmd.message, "Cursor command executed");
  auto mcp = MapTrace(Ref(), {Tool(1, "mcp_x", "{}")}, 0, "")[0].Event;
  EXPECT_EQ(mcp.mcp->tool, "mcp_x");
  EXPECT_EQ(mcp.mcp->server, "");
}

TEST(CursorMapping, FileFieldsAndDiffs) {
  auto edit =
      MapTrace(Ref(),
               {Tool(1, "edit_file", R"({"path":"x.go","old_string":"a\nb","new_string":"c"})")}, 0,
               "")[0]
          .Event;
  EXPECT_EQ(edit.file->path, "x.go");
  EXPECT_EQ(edit.file->language, "go");
  EXPECT_EQ(edit.file->diff, "--- a/x.go\n+++ b/x.go\n-a\n-b\n+c\n");
  EXPECT_EQ(edit.file->diff_hash, crypto::Sha256Hex(edit.file->diff));
  EXPECT_EQ(edit.file->diff_bytes, static_cast<int64_t>(edit.file->diff.size()));
  EXPECT_EQ(detail::diffFromArgs(*json::Parse(R"({"old_string":"","new_string":"n"})")), "-\n+n\n");
  EXPECT_EQ(detail::diffFromArgs(*json::Parse(R"({"new_string":"n"})")), "");
  EXPECT_EQ(detail::diffFromArgs(*json::Parse(R"({"old_string":1,"new_string":"n"})")), "");
  const std::pair<std::string, std::string> langs[] = {{"src/app.test.ts", "ts"},
                                                       {".env", "env"},
                                                       {"Makefile", ""},
                                                       {"a.d/file", ""},
                                                       {"a\\b.PY", "PY"}};
  for (const auto& [path, want] : langs) EXPECT_EQ(detail::fileLanguage(path), want) << path;
}

}  // namespace
}  // namespace wispen::cursorsession
