#include "runtimes/qwen/store/mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "runtimes/qwen/store/fixture_test.h"
#include "runtimes/qwen/store/store.h"

namespace wispen::qwensession {
namespace {

namespace fs = std::filesystem;

using testfixture::kSession;
using testfixture::kTestdata;

std::vector<std::string> Actions(const std::vector<MappedEvent>& events) {
  std::vector<std::string> out;
  for (const MappedEvent& m : events) out.push_back(m.Event.event.action);
  return out;
}

std::string CallID(const MappedEvent& m) {
  const auto& g = m.Event.gen_ai;
  return g && g->tool && g->tool->call ? g->tool->call->id : "";
}

// The records of `lines` (one JSON object a line) as a chat file's.
std::vector<Entry> Records(const std::vector<std::string>& lines) {
  std::vector<Entry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto v = json::Parse(lines[i]);
    EXPECT_TRUE(v && v->is_object()) << lines[i];
    if (v) out.push_back(Entry{static_cast<int64_t>(i + 1), std::move(*v)});
  }
  return out;
}

TEST(QwenMappingTest, RealChatFile) {
  Store store{(kTestdata / "projects").string()};
  auto refs = store.List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  const SessionRef& ref = refs->front();
  EXPECT_EQ(ref.ID, kSession);
  EXPECT_EQ(ref.Workspace, "/w/project");
  ReadStats stats;
  auto entries = store.Read(ref, &stats);
  ASSERT_TRUE(entries);
  EXPECT_EQ(stats.Lines, 13);
  EXPECT_EQ(stats.Malformed, 0);
  const std::vector<MappedEvent> events = MapSession(ref, *entries, 0, false);
  EXPECT_EQ(Actions(events), (std::vector<std::string>{
                                 "session.started", "prompt.submitted", "tool.invoked",
                                 "token.usage", "command.executed", "tool.invoked", "token.usage",
                                 "file.created", "agent.message", "token.usage"}));
  for (const MappedEvent& m : events) {
    EXPECT_EQ(m.Event.session->id, kSession);
    EXPECT_EQ(m.Event.session->working_directory, "/w/project");
    EXPECT_EQ(m.Event.harness.name, "qwen_code");
    EXPECT_EQ(m.Event.harness.collection_method, "poll");
  }
  EXPECT_EQ(events[1].Event.prompt->text, "Run the scripted steps.");
  // The model's call ids, which Qwen Code's hooks carry as tool_call_id.
  EXPECT_EQ(CallID(events[2]), "call_scripted000001");
  EXPECT_EQ(CallID(events[4]), "call_scripted000001");
  EXPECT_EQ(events[4].Event.command->command, "echo hi > note.txt");
  EXPECT_EQ(CallID(events[7]), "call_scripted000003");
  EXPECT_EQ(events[7].Event.file->path, "/w/project/hello.py");
  EXPECT_EQ(events[7].Event.file->operation, "create");
  EXPECT_NE(json::Encode(events[8].Event.gen_ai->output->messages).find("All done."),
            std::string::npos);
  // promptTokenCount 1350 holds the 250 cached tokens: 1100 input and 250
  // cache reads, each model response once.
  const std::vector<std::vector<int64_t>> want = {
      {1100, 250, 50}, {1110, 250, 51}, {1120, 250, 52}};
  const std::vector<std::string> responses = {"chatcmpl-scripted000002", "chatcmpl-scripted000004",
                                              "chatcmpl-scripted000005"};
  size_t n = 0;
  for (const MappedEvent& m : events) {
    if (m.Event.event.action != "token.usage") continue;
    ASSERT_LT(n, want.size());
    const auto& u = *m.Event.gen_ai->usage;
    EXPECT_EQ(u.input_tokens, want[n][0]);
    EXPECT_EQ(u.cache_read->input_tokens, want[n][1]);
    EXPECT_EQ(u.output_tokens, want[n][2]);
    EXPECT_EQ(m.Event.gen_ai->response->id, responses[n]);
    EXPECT_EQ(m.Event.model, "scripted-model");
    ++n;
  }
  EXPECT_EQ(n, want.size());
  // Mapped again: the same ids; past the cursor: only the later events.
  const std::vector<MappedEvent> again = MapSession(ref, *entries, 0, false);
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(again[i].Event.event.id, events[i].Event.event.id);
  const std::vector<MappedEvent> later = MapSession(ref, *entries, 10, true);
  EXPECT_EQ(Actions(later), (std::vector<std::string>{"agent.message", "token.usage"}));
  EXPECT_EQ(later[0].Event.event.id, events[8].Event.event.id);
}

TEST(QwenMappingTest, RecordShapes) {
  SessionRef ref{.ID = "s", .Path = "/h/.qwen/projects/p/chats/s.jsonl", .Workspace = "/w"};
  const std::string call =
      R"({"type":"assistant","timestamp":"2026-12-17T09:00:01Z","model":"qwen3-coder","message":{"role":"model","parts":[{"text":"weighing it","thought":true},{"text":"Editing."},{"functionCall":{"id":"call_9","name":"write_file","args":{"file_path":"/w/a.py","content":"x"}}}]}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"a write over a file that was there is a modification",
       {call,
        R"({"type":"tool_result","message":{"role":"user","parts":[{"functionResponse":{"id":"call_9","name":"write_file","response":{"output":"ok"}}}]},"toolCallResult":{"callId":"call_9","status":"success","resultDisplay":{"fileDiff":"-a\n+x\n","originalContent":"a"}}})"},
       {"session.started", "agent.reasoning", "agent.message", "tool.invoked", "file.modified"}},
      {"a failed call",
       {R"({"type":"assistant","message":{"parts":[{"functionCall":{"id":"c2","name":"web_fetch","args":{"url":"u"}}}]}})",
        R"({"type":"tool_result","message":{"parts":[{"functionResponse":{"id":"c2","name":"web_fetch","response":{"error":"blocked"}}}]},"toolCallResult":{"callId":"c2","status":"error"}})"},
       {"session.started", "tool.invoked", "tool.failed"}},
      {"a hook's added context is not the user's prompt",
       {R"({"type":"user","message":{"role":"user","parts":[{"text":"fix it"},{"text":"<qwen:user-prompt-submit-context>\nrules\n</qwen:user-prompt-submit-context>"}]}})"},
       {"session.started", "prompt.submitted"}},
      {"telemetry and snapshots give nothing",
       {R"({"type":"system","subtype":"attribution_snapshot","systemPayload":{}})",
        R"({"type":"system","subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","response_id":"r1"}}})"},
       {"session.started"}},
  };
  for (const Case& c : cases) {
    const std::vector<MappedEvent> events = MapSession(ref, Records(c.lines), 0, false);
    EXPECT_EQ(Actions(events), c.actions) << c.name;
  }
  // A result past the cursor still joins the call before it.
  const std::vector<MappedEvent> result = MapSession(
      ref,
      Records(
          {call,
           R"({"type":"tool_result","message":{"parts":[{"functionResponse":{"id":"call_9","name":"write_file","response":{"output":"ok"}}}]},"toolCallResult":{"status":"success","resultDisplay":{"originalContent":""}}})"}),
      1, true);
  ASSERT_EQ(Actions(result), std::vector<std::string>{"file.created"});
  EXPECT_EQ(result[0].Event.file->path, "/w/a.py");
  EXPECT_EQ(result[0].Event.model, "qwen3-coder");
}

}  // namespace
}  // namespace wispen::qwensession
