#include "runtimes/codex/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::codexsession {
namespace {

namespace mo = morvellanobserve;
const std::string kSession = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::vector<Record> Records(const std::vector<std::string>& lines) {
  std::vector<Record> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto e = DecodeEntry(lines[i]);
    EXPECT_TRUE(e) << lines[i] << ": " << e.error().Message();
    if (e) out.push_back(Record{static_cast<int64_t>(i + 1), std::move(*e)});
  }
  return out;
}

std::string Raw(const mo::Event& e, const std::string& key) {
  auto it = e.raw.find(key);
  return it == e.raw.end() ? "" : json::Encode(it->second);
}

class MappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ref_.ID = "file-id";
    ref_.Path = "/codex/sessions/r.jsonl";
    ref_.Workspace = "/from/ref";
  }
  std::vector<MappedEvent> Map(const std::vector<std::string>& lines, int64_t last_line = 0,
                               bool started = false) {
    return MapSession(Records(lines), last_line, started, ref_);
  }
  // The records of a rollout under testdata; `ref_` names the file then.
  std::vector<Record> ReadFixture(const std::string& name) {
    ref_.Path = std::string(WISPEN_SOURCE_DIR "/runtimes/codex/store/testdata") + "/" + name;
    ReadResult read = NewStore("/unused")->Read(ref_);
    EXPECT_FALSE(read.error);
    return std::move(read.records);
  }
  std::vector<std::string> Actions(const std::vector<MappedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Event.event.action);
    return out;
  }
  testutil::Override<sys::Clock> clock_{
      sys::Now, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1)); }};
  SessionRef ref_;
};

TEST_F(MappingTest, FixtureRollout) {
  std::vector<Record> records = ReadFixture("rollout.jsonl");
  const SessionRef& ref = ref_;
  auto events = MapSession(records, 0, false, ref);
  struct Want {
    int64_t line;
    std::string action, key, severity;
  } want[] = {
      {1, "session.started", "session.started", "info"},
      {3, "prompt.submitted", "prompt", "info"},
      {4, "tool.invoked", "tool.invoked.call-1", "info"},
      {5, "command.executed", "tool.result.call-1", "medium"},
      {6, "session.status", "task.complete", "info"},
  };
  ASSERT_EQ(events.size(), std::size(want));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(want[i].action);
    const mo::Event& e = events[i].Event;
    EXPECT_EQ(events[i].SourceLine, want[i].line);
    EXPECT_EQ(e.event.action, want[i].action);
    EXPECT_EQ(e.severity, want[i].severity);
    EXPECT_EQ(events[i].DedupID,
              CodexEventID(kSession + ":" + std::to_string(want[i].line) + ":" + want[i].key));
    EXPECT_EQ(e.event.id, events[i].DedupID);
    EXPECT_EQ(e.event.fidelity, "observed");
    EXPECT_EQ(e.harness.name, "codex_cli");
    EXPECT_EQ(e.harness.collection_method, "poll");
    EXPECT_EQ(e.origin, "local");
    ASSERT_TRUE(e.session);
    EXPECT_EQ(e.session->id, kSession);
    EXPECT_EQ(e.session->working_directory, "/home/dev/repo");
    EXPECT_EQ(e.repository, "/home/dev/repo");
  }
  EXPECT_EQ(events[0].Event.model, "");
  EXPECT_EQ(events[0].Event.timestamp, "2026-03-01T08:00:00.000000000Z");
  EXPECT_EQ(Raw(events[0].Event, "codex_session"),
            R"({"cli_version":"0.46.0","entry_type":"session_meta","line":1,)"
            R"("originator":"codex_cli_rs","source":"cli","source_path":")" +
                ref.Path + R"("})");
  const mo::Event& prompt = events[1].Event;
  EXPECT_EQ(prompt.model, "gpt-5");
  EXPECT_EQ(prompt.prompt->id, "turn-1");
  EXPECT_EQ(prompt.prompt->text, "run the tests");
  EXPECT_TRUE(prompt.raw.empty());
  EXPECT_EQ(events[2].Event.tool->command, "bash -lc make test");
  const mo::Event& cmd = events[3].Event;
  EXPECT_EQ(cmd.command->command, "bash -lc make test");
  EXPECT_EQ(cmd.command->exit_code, 2);
  EXPECT_EQ(cmd.tool->name, "shell");
  EXPECT_EQ(Raw(events[4].Event, "codex_session"),
            R"({"duration_ms":8000,"line":6,"payload_type":"task_complete","source_path":")" +
                ref.Path + R"(","time_to_first_token_ms":420,"turn_id":"turn-1"})");
}

TEST_F(MappingTest, CursorSplitsStateFromEmission) {
  std::vector<std::string> lines = {
      R"({"type":"session_meta","payload":{"id":"s-1","cwd":"/w","originator":"Codex Desktop"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"view_image","namespace":"","arguments":"{\"path\":\" /tmp/a.png \"}","call_id":"c-1"}})",
      R"({"type":"response_item","payload":{"type":"function_call","arguments":"ls -la","call_id":"c-2"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c-1","output":"ok","status":"FAILED"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c-2","output":"done","status":"skipped"}})",
      R"({"type":"session_meta","payload":{"id":"s-2","originator":"orca_desktop"}})",
      R"({"timestamp":"not a time","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"reasoning","summary":"thinking it over"}]}})",
  };
  auto events = Map(lines, 3, true);
  EXPECT_EQ(Actions(events),
            (std::vector<std::string>{"tool.failed", "tool.completed", "agent.message"}));
  EXPECT_EQ(events[0].Event.harness.name, "codex_desktop");
  EXPECT_EQ(events[0].Event.tool->name, "view_image");
  EXPECT_EQ(events[0].Event.severity, "medium");
  EXPECT_EQ(events[0].Event.tool->path, "/tmp/a.png");
  EXPECT_EQ(events[1].Event.gen_ai->tool->call->arguments, json::Value::String("ls -la"));
  EXPECT_EQ(events[1].Event.severity, "info");
  const mo::Event& msg = events[2].Event;
  EXPECT_EQ(msg.harness.name, "codex_cli");
  ASSERT_TRUE(msg.user_agent);
  EXPECT_EQ(msg.user_agent->name, "Orca");
  EXPECT_EQ(msg.session->id, "s-2");
  EXPECT_EQ(msg.session->working_directory, "/w");
  EXPECT_EQ(msg.content->bytes, 16);
  EXPECT_EQ(msg.timestamp, "1970-01-01T00:00:01.000000000Z");
  EXPECT_EQ(events[2].DedupID, CodexEventID("s-2:7:agent.message"));

  // Mapped twice, the same record keeps its identifier whatever the cursor.
  EXPECT_EQ(Map(lines, 0, false)[2].DedupID, events[0].DedupID);
}

TEST_F(MappingTest, FileWithoutMetadataAndBlankIds) {
  ref_.ID = " ";
  auto events = Map({
      R"({"type":"turn_context","payload":{"model":"gpt-5/"}})",
      R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"  *** Begin Patch\n  ","call_id":""}})",
      R"({"type":"response_item","payload":{"type":"function_call","arguments":"{}","call_id":"c-9"}})",
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event.model, "gpt-5/");
  EXPECT_EQ(events[0].Event.session->id, "");
  EXPECT_EQ(events[0].Event.session->working_directory, "/from/ref");
  EXPECT_EQ(events[0].Event.tool->command, "*** Begin Patch");
  EXPECT_EQ(events[0].DedupID, CodexEventID(ref_.Path + ":2:tool.invoked.2"));
}

TEST_F(MappingTest, PromptsAndHandoffMarkers) {
  auto events = Map({
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"go on [wispen-handoff from=claude-code session=abc-123] please"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"[wispen-handoff from=claude session=a b]"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"input_image","image_url":"https://x"}]}})",
  });
  EXPECT_EQ(Actions(events),
            (std::vector<std::string>{"prompt.submitted", "session.handoff", "prompt.submitted"}));
  const mo::Event& h = events[1].Event;
  EXPECT_EQ(h.handoff->source_session_id, "abc-123");
  EXPECT_EQ(h.message, "Session continued from a " + h.handoff->source_harness + " session");
  EXPECT_NE(events[0].DedupID, events[1].DedupID);
}

TEST_F(MappingTest, ContextBlocksAndPromptSplit) {
  auto events = Map({
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"},{"type":"input_text","text":"Use tabs."}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text","agents_md.instructions"]}}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>cwd</environment_context>"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["environments.environment_context"]}}})",
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"<tools>mcp docs</tools>"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"<hook_prompt id=1>hi</hook_prompt>"},{"type":"input_text","text":"### Available skills\n- pdf: read PDFs\n- web: browse\n### Other\n- x: y"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["hooks.additional_context","host_skills.instructions"]}}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}],"internal_chat_message_metadata_passthrough":{"content_item_kinds":["user.text","agents_md.instructions","x"]}}})",
  });
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : events) {
    std::string kind = e.Event.system_context ? e.Event.system_context->kind : "";
    got.push_back({e.Event.event.action, kind});
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"session.context", "instructions"},
                     {"prompt.submitted", ""},
                     {"session.context", "instructions"},
                     {"session.context", "mcp_instructions"},
                     {"session.context", "hook_output"},
                     {"session.context", "skill_listing"},
                     {"prompt.submitted", ""},
                 }));
  EXPECT_EQ(events[0].DedupID, CodexEventID("file-id:1:session.context.1"));
  EXPECT_EQ(Raw(events[0].Event, "codex_context"),
            R"({"content_item_kind":"agents_md.instructions","role":"user"})");
  EXPECT_EQ(events[1].Event.prompt->text, "fix it");
  const auto& skills = events[5].Event.system_context->skills;
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].skill_name, "pdf");
  EXPECT_EQ(skills[1].skill_name, "web");
  EXPECT_EQ(events[6].Event.prompt->text, "a\nb");
}

TEST_F(MappingTest, BaseInstructionsImagesAndCompaction) {
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
      "YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  auto events = Map({
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"Be careful."}})",
      R"({"type":"session_meta","payload":{"id":"s","base_instructions":{"text":"Be careful.","provenance":{"type":"custom"}}}})",
      R"({"type":"session_meta","payload":{"id":"s","base_instructions":{"text":"Be kind.","provenance":{"type":"custom"}}}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_image","image_url":")" +
          png +
          R"("},{"type":"input_image","image_url":"https://x/y.png"},{"type":"input_text","text":"see"}]}})",
      R"({"type":"compacted","payload":{"replacement_history":[{"type":"message","role":"developer","content":"Be careful."},{"type":"message","role":"developer","content":[{"type":"input_text","text":"New rule."},{"type":"input_text","text":"New rule."}]},{"type":"reasoning"},7]}})",
  });
  EXPECT_EQ(Actions(events),
            (std::vector<std::string>{"session.context", "session.started", "session.context",
                                      "session.context", "prompt.submitted", "session.context"}));
  EXPECT_EQ(events[2].DedupID, CodexEventID("s:3:session.context.base_instructions"));
  EXPECT_EQ(Raw(events[2].Event, "codex_context"),
            R"({"base_instructions":"custom","role":"system"})");
  EXPECT_EQ(events[3].Event.system_context->kind, "attached_file");
  EXPECT_EQ(events[3].DedupID, CodexEventID("s:4:session.context.0"));
  EXPECT_NE(Raw(events[3].Event, "codex_context").find(R"("media_type":"image/png")"),
            std::string::npos);
  EXPECT_EQ(events[5].DedupID, CodexEventID("s:5:compacted.1.session.context.0"));
}

TEST_F(MappingTest, TokenUsage) {
  auto count = [](const std::string& turn, const std::string& info) {
    return R"({"type":"event_msg","payload":{"type":"token_count","turn_id":")" + turn +
           R"(","info":)" + info + "}}";
  };
  auto events = Map({
      count(
          "",
          R"({"total_token_usage":{"input_tokens":1000,"cached_input_tokens":800,"cache_write_input_tokens":50,"output_tokens":10}})"),
      count(
          "",
          R"({"total_token_usage":{"input_tokens":1000,"cached_input_tokens":800,"cache_write_input_tokens":50,"output_tokens":10}})"),
      count("", R"({"total_token_usage":{"input_tokens":900,"output_tokens":30}})"),
      count(
          "t-2",
          R"({"total_token_usage":{"input_tokens":5000},"last_token_usage":{"input_tokens":7,"output_tokens":1}})"),
      count("t-3", R"({"total_token_usage":{"input_tokens":9000}})"),
      R"({"type":"token_usage_record","payload":{"turn_id":"t-3","session_id":"s-9","response_id":"r-1","usage":{"input_tokens":1},"turn_token_usage":{"input_tokens":40,"cached_input_tokens":50}}})",
      R"({"type":"token_usage_record","payload":{"turn_id":"t-4","thread_token_usage":{"input_tokens":1}}})",
      count("t-5", R"({"total_token_usage":{"input_tokens":9000}})"),
      count("t-5", R"({})"),
  });
  ASSERT_EQ(events.size(), 4u);
  auto usage = [&](size_t i) { return json::Marshal(*events[i].Event.gen_ai->usage); };
  EXPECT_EQ(usage(0), R"({"cache_creation":{"input_tokens":50},"cache_read":{"input_tokens":800},)"
                      R"("input_tokens":150,"output_tokens":10,"reasoning":{"output_tokens":0}})");
  EXPECT_EQ(events[0].DedupID, CodexEventID("file-id:1:usage.token_count.1"));
  EXPECT_EQ(usage(1), R"({"cache_creation":{"input_tokens":0},"cache_read":{"input_tokens":0},)"
                      R"("input_tokens":0,"output_tokens":20,"reasoning":{"output_tokens":0}})");
  EXPECT_EQ(events[2].Event.gen_ai->usage->input_tokens, 7);
  EXPECT_EQ(events[2].DedupID, CodexEventID("file-id:4:usage.token_count.t-2"));
  const mo::Event& rec = events[3].Event;
  EXPECT_EQ(rec.gen_ai->usage->input_tokens, 0);
  EXPECT_EQ(rec.gen_ai->response->id, "r-1");
  EXPECT_EQ(rec.gen_ai->conversation->id, "s-9");
  EXPECT_EQ(rec.session->id, "s-9");
  EXPECT_EQ(events[3].DedupID, CodexEventID("s-9:6:usage.t-3"));
  EXPECT_EQ(Raw(rec, "codex_session"),
            R"({"line":6,"source":"codex_session_token_usage_record","source_path":")" + ref_.Path +
                R"(","turn_id":"t-3"})");
}

// Rollouts that write one usage record per model response carry that
// response's usage and the turn's running total; the records of a session
// add up to what the model served, and a turn written with one record keeps
// its turn usage.
TEST_F(MappingTest, UsageRecordsPerResponse) {
  std::vector<Record> records = ReadFixture("rollout_usage_records.jsonl");
  struct Totals {
    int64_t input = 0, cached = 0, output = 0, events = 0;
  };
  auto sum = [&](int64_t last_line) {
    Totals t;
    for (const auto& e : MapSession(records, last_line, true, ref_)) {
      if (e.Event.event.action != "token.usage") continue;
      const auto& u = *e.Event.gen_ai->usage;
      t.input += u.input_tokens.value_or(0);
      t.cached += u.cache_read ? u.cache_read->input_tokens.value_or(0) : 0;
      t.output += u.output_tokens.value_or(0);
      ++t.events;
    }
    return t;
  };
  // Served: 2000/2010/2020 input with 600 cached each, 70/71/72 output, then
  // one turn of 3000 input with 1000 cached and 90 output.
  Totals all = sum(0);
  EXPECT_EQ(all.events, 4);
  EXPECT_EQ(all.input, (2000 + 2010 + 2020 - 3 * 600) + (3000 - 1000));
  EXPECT_EQ(all.cached, 3 * 600 + 1000);
  EXPECT_EQ(all.output, 70 + 71 + 72 + 90);
  // A pass that starts after the first response counts only the later ones.
  Totals rest = sum(3);
  EXPECT_EQ(rest.events, 3);
  EXPECT_EQ(rest.output, 71 + 72 + 90);
}

TEST_F(MappingTest, McpToolListings) {
  const std::string params =
      R"({"description":"Top.","properties":{"b":{"description":"Bee."},"a":{"description":" Ay. ","properties":{"c":{"description":"Sea."}}}},"$defs":{"d":{"description":"Dee."}}})";
  auto listing = [&](const std::string& desc) {
    return R"({"type":"response_item","payload":{"type":"tool_search_output","call_id":"ts-1","tools":[{"type":"namespace","name":"mcp__docs","tools":[{"name":"search","description":")" +
           desc + R"(","parameters":)" + params +
           R"(}]},{"type":"namespace","name":"mcp__","tools":[{"name":"x","description":"y"}]},{"type":"function","name":"mcp__z","tools":[{"name":"x","description":"y"}]}]}})";
  };
  auto events = Map({listing("Find pages."), listing("Find pages."), listing("Find docs.")}, 1);
  ASSERT_EQ(events.size(), 1u);
  const mo::Event& e = events[0].Event;
  EXPECT_EQ(e.mcp->server, "docs");
  EXPECT_EQ(e.mcp->tool, "search");
  EXPECT_EQ(e.gen_ai->tool->name, "mcp__docs__search");
  EXPECT_EQ(e.gen_ai->tool->description,
            "Find docs.\n\nParameters:\n- Top.\n- a: Ay.\n- a.c: Sea.\n- b: Bee.\n- $defs.d: Dee.");
  EXPECT_EQ(events[0].DedupID, CodexEventID("file-id:3:mcp.tool_listed.mcp__docs__search"));
}

// A session's originator names its surface: the desktop application's
// unless it is the Orca launcher, which runs the CLI.
TEST(CodexSurface, Originators) {
  struct Row {
    std::string_view in, want;
  };
  const Row rows[] = {
      {"Codex Desktop", "codex_desktop"}, {"codex_desktop_app", "codex_desktop"},
      {"ORCA_DESKTOP", "codex_cli"},      {" orca_desktop ", "codex_cli"},
      {"codex_cli_rs", "codex_cli"},      {"", "codex_cli"},
      {"\xC2\xA0orca_desktop\xE3\x80\x80", "codex_cli"},  // Unicode blanks trimmed
  };
  for (const Row& r : rows) EXPECT_EQ(Surface(r.in), r.want) << r.in;
  EXPECT_TRUE(IsOrcaOriginator("Orca_Desktop"));
  EXPECT_TRUE(IsOrcaOriginator("orca_des\xE2\x84\xAAtop"));  // Kelvin sign folds to k
  EXPECT_TRUE(IsOrcaOriginator("orca_de\xC5\xBFktop"));      // long s folds to s
  EXPECT_FALSE(IsOrcaOriginator("orca desktop"));
}

}  // namespace
}  // namespace wispen::codexsession
