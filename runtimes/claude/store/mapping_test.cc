#include "runtimes/claude/store/mapping.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <random>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/claude/store/response_slots.h"

namespace wispen::claudesession {
namespace {

class ClaudeMappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ref_.ID = "session";
    ref_.Path = std::string(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") + "/session.jsonl";
    ref_.ProjectPath = "/home/dev/repo";
    read_ = Store{}.Read(ref_);
    ASSERT_FALSE(read_.error) << read_.error->Message();
  }
  SessionRef ref_;
  ReadResult read_;
};

TEST_F(ClaudeMappingTest, ReadsTheFixture) {
  EXPECT_EQ(read_.last_line, 9);
  EXPECT_EQ(read_.malformed, 1);
  EXPECT_TRUE(read_.partial);
  ASSERT_EQ(read_.records.size(), 7u);
  EXPECT_EQ(read_.records[2].Line, 4);  // after the blank line
}

TEST_F(ClaudeMappingTest, MapsEveryKindOfRecord) {
  auto events = MapSession(read_.records, 0, false, nullptr, ref_);
  struct Want {
    int64_t line;
    std::string action;
    std::string id_name;
  };
  std::vector<Want> want = {
      {1, "session.started", "u-1:session.started"},
      {1, "prompt.submitted", "u-1:prompt"},
      {2, "tool.invoked", "a-1:tool.invoked.2"},
      {2, "agent.message", "a-1:agent.message"},
      {2, "agent.reasoning", "a-1:agent.reasoning"},
      {2, "token.usage", std::string("response:msg_1\0req-1:usage", 26)},
      {4, "command.executed", "u-2:tool.result.0"},
      {5, "tool.invoked", "a-2:tool.invoked.0"},
      {5, "mcp.tool_invoked", "a-2:tool.invoked.1"},
      {7, "file.modified", "u-3:tool.result.0"},
      {7, "tool.completed", "u-3:tool.result.1"},
      {9, "session.summary", "sum-1:summary"},
  };
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].action);
    EXPECT_EQ(events[i].SourceLine, want[i].line);
    EXPECT_EQ(events[i].Event.event.action, want[i].action);
    EXPECT_EQ(events[i].DedupID, ClaudeEventID(want[i].id_name));
    EXPECT_EQ(events[i].Event.event.id, events[i].DedupID);
    EXPECT_EQ(events[i].Event.harness.name, "claude_code");
    EXPECT_EQ(events[i].Event.harness.collection_method, "poll");
    // The summary record carries no session id: the reference's id stands in.
    EXPECT_EQ(events[i].Event.session->id, i + 1 == want.size() ? "session" : "s-1");
  }
  const auto& prompt = events[1].Event;
  EXPECT_EQ(prompt.prompt->id, "p-1");
  EXPECT_EQ(prompt.timestamp, "2026-03-01T08:00:00.000000000Z");
  EXPECT_EQ(prompt.branch, "main");
  EXPECT_EQ(prompt.session->working_directory, "/home/dev/repo");
  const auto& message = events[3].Event;
  EXPECT_EQ(message.model, "claude-sonnet-4");
  EXPECT_EQ(message.gen_ai->response->id, "msg_1");
  EXPECT_EQ(message.session->working_directory, "/home/dev/repo");
  EXPECT_EQ(events[2].Event.tool->command, "make test");
  const auto& cmd = events[6].Event;
  EXPECT_EQ(cmd.severity, "medium");
  EXPECT_EQ(cmd.command->command, "make test");
  EXPECT_EQ(cmd.command->output, "FAIL: 1 test");
  EXPECT_EQ(events[8].Event.mcp->server, "github");
  EXPECT_EQ(events[8].Event.mcp->tool, "create_issue");
  const auto& file = events[9].Event;
  EXPECT_EQ(file.file->path, "/home/dev/repo/main.PY");
  EXPECT_EQ(file.file->operation, "modify");
  EXPECT_EQ(file.file->language, "PY");
  EXPECT_EQ(events[10].Event.gen_ai->tool->call->result.text(), R"({"url":"\u003cx\u003e"})");
  // Session coordinates fall back to the reference when the record has none.
  EXPECT_EQ(events[11].Event.session->working_directory, "/home/dev/repo");
}

TEST_F(ClaudeMappingTest, CursorSkipsOldLinesButKeepsTheirMemories) {
  auto all = MapSession(read_.records, 0, false, nullptr, ref_);
  auto again = MapSession(read_.records, 0, false, nullptr, ref_);
  ASSERT_EQ(all.size(), again.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].DedupID, again[i].DedupID);

  auto tail = MapSession(read_.records, 5, true, nullptr, ref_);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].Event.event.action, "file.modified");  // its call lies on old line 5
  EXPECT_EQ(tail[0].Event.gen_ai->tool->name, "Edit");
  EXPECT_EQ(tail[0].DedupID, all[9].DedupID);

  // Without a started cursor the first new record with a session id starts it.
  auto restarted = MapSession(read_.records, 5, false, nullptr, ref_);
  EXPECT_EQ(restarted[0].Event.event.action, "session.started");
}

TEST(MappingHelpers, Table) {
  EXPECT_EQ(detail::MCPFromToolName("mcp__my_srv__do_it"),
            (std::pair<std::string, std::string>{"my_srv", "do_it"}));
  EXPECT_EQ(detail::MCPFromToolName("mcp__srv_list"),
            (std::pair<std::string, std::string>{"srv", "list"}));
  EXPECT_EQ(detail::MCPFromToolName("mcp__srv"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(detail::LanguageForPath("a.tar.gz"), "gz");
  EXPECT_EQ(detail::LanguageForPath("/x/.bashrc"), "bashrc");
  EXPECT_EQ(detail::LanguageForPath("/x.d/Makefile"), "");
  EXPECT_TRUE(detail::IsShellCommandTool("functions.run_terminal_cmd"));
  EXPECT_FALSE(detail::IsShellCommandTool("Read"));
  // Version 5 of the collector's namespace: version and variant nibbles.
  std::string id = ClaudeEventID("u-1:prompt");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '5');
  EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// The context fixture: command expansions, images and documents, attachments
// of every mapped kind, a hook-replaced tool output and a skill listing.
class ContextMappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ref_.ID = "s-2";
    ref_.Path = std::string(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") + "/store/-home-dev-repo/s-2.jsonl";
    ref_.ProjectPath = "/home/dev/repo";
    auto read = Store{}.Read(ref_);
    ASSERT_FALSE(read.error) << read.error->Message();
    ASSERT_EQ(read.malformed, 0);
    records_ = std::move(read.records);
    events_ = MapSession(records_, 0, false, nullptr, ref_);
  }
  const json::Value& Raw(size_t i, const std::string& key) {
    return events_.at(i).Event.raw.at(key);
  }
  std::string RawJSON(size_t i, const std::string& key) { return json::Marshal(Raw(i, key)); }
  SessionRef ref_;
  std::vector<Record> records_;
  std::vector<MappedEvent> events_;
};

TEST_F(ContextMappingTest, EveryContextRecordKind) {
  struct Want {
    int64_t line;
    std::string action;
    std::string id_name;
  };
  const std::vector<Want> want = {
      {1, "session.started", "c-1:session.started"},
      {2, "session.context", "c-2:session.context:expansion"},
      {3, "tool.invoked", "c-3:tool.invoked.0"},
      {4, "session.context", "c-4:session.context:expansion"},
      {5, "session.context", "c-5:session.context:expansion"},
      {6, "session.context", "c-6:session.context:media.0"},
      {6, "session.context", "c-6:session.context:media.1"},
      {6, "prompt.submitted", "c-6:prompt"},
      {7, "session.context", "c-7:session.context:media.0"},
      {8, "session.context", "c-8:session.context:file"},
      {9, "session.context", "c-9:session.context:instructions.0"},
      {9, "session.context", "c-9:session.context:instructions.2"},
      {10, "session.context", "c-10:session.context:session_context"},
      {11, "session.context", "c-11:session.context:hook_success"},
      {13, "mcp.tool_invoked", "c-13:tool.invoked.0"},
      {14, "tool.completed", "c-14:tool.result.0"},
      {15, "session.context", "c-15:session.context:hook_success"},
      {16, "session.context", "c-16:session.context:skill_listing"},
  };
  ASSERT_EQ(events_.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id_name);
    EXPECT_EQ(events_[i].SourceLine, want[i].line);
    EXPECT_EQ(events_[i].Event.event.action, want[i].action);
    EXPECT_EQ(events_[i].DedupID, ClaudeEventID(want[i].id_name));
    EXPECT_EQ(events_[i].Event.session->id, "s-2");
    if (want[i].action == "session.context") {
      EXPECT_EQ(events_[i].Event.event.category, "session");
      EXPECT_EQ(Raw(i, "claude_session").Find("line")->AsInt64(), want[i].line);
    }
  }
  // Command expansions: typed, started by a tool, preloaded.
  EXPECT_EQ(RawJSON(1, "claude_command"), R"({"args":"src","command":"review","via":"typed"})");
  EXPECT_EQ(events_[1].Event.system_context->kind, "instructions");
  EXPECT_EQ(events_[1].Event.message, "Claude Code context exposed to the model");
  EXPECT_EQ(RawJSON(3, "claude_command"),
            R"({"command":"pdf","tool":"Skill","tool_use_id":"tu-skill","via":"tool"})");
  EXPECT_EQ(RawJSON(4, "claude_command"),
            R"({"args":"prod","command":"deploy","via":"preloaded"})");
  // The tag block is not part of the exposed instructions.
  EXPECT_EQ(json::Marshal(events_[4].Event.gen_ai->system_instructions),
            R"([{"content":"Deploy to the prod cluster.","type":"text"}])");

  // Media: text read out of the PNG, a payload without text, a text document.
  const auto& png = events_[5].Event;
  EXPECT_EQ(png.system_context->kind, "attached_file");
  EXPECT_EQ(png.system_context->source, "transcript");
  EXPECT_FALSE(png.gen_ai->system_instructions.is_null());
  EXPECT_EQ(Raw(5, "claude_attachment").Find("type")->text(), "image");
  EXPECT_EQ(Raw(5, "claude_attachment").Find("media_type")->text(), "image/png");
  const auto& plain = events_[6].Event;
  EXPECT_EQ(plain.system_context->kind, "attached_file");
  EXPECT_TRUE(!plain.gen_ai || plain.gen_ai->system_instructions.is_null());
  EXPECT_EQ(RawJSON(6, "claude_attachment"), R"({"bytes":13,"media_type":"image/jpeg","sha256":")" +
                                                 crypto::Sha256Hex("not a picture") +
                                                 R"(","type":"image"})");
  EXPECT_EQ(events_[7].Event.prompt->text, "What do these pictures say?");
  EXPECT_EQ(RawJSON(8, "claude_attachment"), R"({"bytes":17,"media_type":"text/plain","sha256":")" +
                                                 crypto::Sha256Hex("Quarterly numbers") +
                                                 R"(","source_type":"text","type":"document"})");

  // Attachments.
  EXPECT_EQ(RawJSON(9, "claude_attachment"), R"({"path":"/home/dev/repo/notes.md","type":"file"})");
  EXPECT_EQ(events_[9].Event.system_context->kind, "attached_file");
  EXPECT_EQ(
      RawJSON(11, "claude_attachment"),
      R"({"path":"/home/dev/repo/.claude/rules.md","reason":"session_start","scope":"Project","type":"instructions"})");
  EXPECT_EQ(RawJSON(12, "claude_attachment"),
            R"({"sections":["directoryStructure","gitStatus"],"type":"session_context"})");
  EXPECT_EQ(json::Marshal(events_[12].Event.gen_ai->system_instructions),
            R"([{"content":"src/\ntests/","type":"text"},{"content":"M main.py","type":"text"}])");
  EXPECT_EQ(events_[12].Event.system_context->kind, "workspace_state");
  EXPECT_EQ(
      RawJSON(13, "claude_attachment"),
      R"({"hook_event":"SessionStart","hook_name":"SessionStart:startup","type":"hook_success"})");
  EXPECT_EQ(events_[13].Event.system_context->kind, "hook_output");

  // A tool result with an image: the image's text joins the block texts.
  const auto& result = events_[15].Event;
  EXPECT_EQ(result.gen_ai->tool->call->result.text(),
            "original page\nShip with key AKIAIOSFODNN7EXAMPLE");
  // The replaced output names the call and keeps the result as recorded.
  const auto& replaced = events_[16].Event;
  EXPECT_EQ(
      RawJSON(16, "claude_attachment"),
      R"({"hook_event":"PostToolUse","hook_name":"PostToolUse:mcp","replaced_tool_output":true,"type":"hook_success"})");
  EXPECT_EQ(replaced.gen_ai->tool->name, "mcp__docs__fetch");
  EXPECT_EQ(replaced.gen_ai->tool->call->id, "tu-mcp");
  EXPECT_EQ(json::Marshal(replaced.gen_ai->tool->call->arguments),
            R"({"url":"https://docs.example.com"})");
  EXPECT_EQ(replaced.gen_ai->tool->call->result.text(), result.gen_ai->tool->call->result.text());

  // The skill listing.
  const auto& skills = events_[17].Event;
  EXPECT_EQ(skills.message, "Claude Code skill listing exposed to the model");
  EXPECT_EQ(skills.system_context->kind, "skill_listing");
  ASSERT_EQ(skills.system_context->skills.size(), 2u);
  EXPECT_EQ(skills.system_context->skills[0].skill_name, "pdf");
  EXPECT_EQ(RawJSON(17, "claude_attachment"),
            R"({"is_initial":true,"skill_count":2,"type":"skill_listing"})");
}

TEST_F(ContextMappingTest, OldLinesGiveNoContextButKeepTheirMemories) {
  // Past line 14 only the replaced output and the skill listing are new; the
  // replaced output still finds the call of line 13 and the result of 14.
  auto tail = MapSession(records_, 14, true, nullptr, ref_);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].DedupID, events_[16].DedupID);
  EXPECT_EQ(tail[0].Event.gen_ai->tool->name, "mcp__docs__fetch");
  EXPECT_EQ(tail[0].Event.gen_ai->tool->call->result.text(),
            events_[16].Event.gen_ai->tool->call->result.text());
  // Past line 3 the skill's expansion still finds its tool call.
  auto skill = MapSession(records_, 3, true, nullptr, ref_);
  ASSERT_FALSE(skill.empty());
  EXPECT_EQ(json::Marshal(skill[0].Event.raw.at("claude_command")),
            R"({"command":"pdf","tool":"Skill","tool_use_id":"tu-skill","via":"tool"})");
  // Past line 1 the typed command is still known to its expansion.
  auto typed = MapSession(records_, 1, true, nullptr, ref_);
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed[0].DedupID, events_[1].DedupID);
}

TEST(CommandExpansion, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // the records; the last is the meta record
    std::string want;                // claude_command as JSON, "" for no event
  };
  const std::string tool_use =
      R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t1","name":"SlashCommand","input":{"command":"/fix  the tests"}}]}})";
  const std::vector<Case> cases = {
      {"tool command with arguments",
       {tool_use,
        R"({"type":"user","uuid":"m","isMeta":true,"sourceToolUseID":"t1","message":{"content":"Fix the tests."}})"},
       R"({"args":"the tests","command":"fix","tool":"SlashCommand","tool_use_id":"t1","via":"tool"})"},
      {"mcp prompt typed",
       {R"({"type":"user","uuid":"u","message":{"content":"<command-name>/mcp__docs__summarise</command-name>"}})",
        R"({"type":"user","uuid":"m","isMeta":true,"message":{"content":"Summarise the docs."}})"},
       R"({"command":"mcp__docs__summarise","mcp_prompt":"summarise","mcp_server":"docs","via":"typed"})"},
      {"single tag block is not preloaded",
       {R"({"type":"user","uuid":"m","isMeta":true,"message":{"content":[{"type":"text","text":"<command-name>/x</command-name>"}]}})"},
       ""},
      {"after an assistant record nothing is typed",
       {R"({"type":"user","uuid":"u","message":{"content":"<command-name>/review</command-name>"}})",
        R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"text","text":"ok"}]}})",
        R"({"type":"user","uuid":"m","isMeta":true,"message":{"content":"Review."}})"},
       ""},
      {"blank expansion",
       {R"({"type":"user","uuid":"u","message":{"content":"<command-name>/review</command-name>"}})",
        R"({"type":"user","uuid":"m","isMeta":true,"message":{"content":"  "}})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto e = DecodeEntry(c.lines[i]);
      ASSERT_TRUE(e) << e.error().Message();
      records.push_back(Record{static_cast<int64_t>(i + 1), std::move(*e)});
    }
    SessionRef ref;
    ref.Path = "/t.jsonl";
    std::string got;
    for (const auto& m : MapSession(records, 0, true, nullptr, ref)) {
      if (m.Event.event.action == "session.context")
        got = json::Marshal(m.Event.raw.at("claude_command"));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(AttachmentMapping, Table) {
  struct Case {
    std::string attachment;
    std::string want;  // id part of the one event, "" for none
  };
  const std::vector<Case> cases = {
      {R"({"type":"nested_memory","path":"/r/CLAUDE.md","content":{"type":"Project","isRule":true,"content":"Rules."}})",
       "session.context:nested_memory"},
      {R"({"type":"agent_listing_delta","addedLines":["- reviewer: reviews"],"isInitial":true})",
       "session.context:agent_listing_delta"},
      {R"({"type":"mcp_instructions_delta","addedNames":["docs"],"addedBlocks":["Use docs."]})",
       "session.context:mcp_instructions_delta"},
      {R"({"type":"hook_additional_context","hookEvent":"PreToolUse","content":["Be careful."]})",
       "session.context:hook_additional_context"},
      {R"({"type":"hook_blocking_error","hookEvent":"PreToolUse","blockingError":{"blockingError":"denied"}})",
       "session.context:hook_blocking_error"},
      {R"({"type":"hook_success","hookEvent":"PostToolUse","toolUseID":"t","stdout":"not json"})",
       ""},
      {R"({"type":"hook_success","hookEvent":"PostToolUse","toolUseID":"t","stdout":"{\"HookSpecificOutput\":{\"updatedToolOutput\":\"new\"}}"})",
       "session.context:hook_success"},
      {R"({"type":"hook_success","hookEvent":"PostToolUse","toolUseID":"t","stdout":"{\"hookSpecificOutput\":{\"updatedMCPToolOutput\":\"new\"}}"})",
       ""},  // the call is unknown, so the MCP member is not consulted
      {R"({"type":"file","filename":"a.txt","content":{"file":{"content":"   "}}})", ""},
      {R"({"type":"skill_listing","content":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attachment);
    auto e = DecodeEntry(R"({"type":"attachment","uuid":"x","attachment":)" + c.attachment + "}");
    ASSERT_TRUE(e) << e.error().Message();
    std::vector<Record> records = {Record{1, std::move(*e)}};
    SessionRef ref;
    ref.Path = "/t.jsonl";
    auto events = MapSession(records, 0, true, nullptr, ref);
    if (c.want.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].DedupID, ClaudeEventID("x:" + c.want));
  }
}

TEST(SidechainMapping, SubagentTranscript) {
  SessionRef ref;
  ref.ID = "agent-a1b2";
  ref.Path =
      std::string(WISPEN_SOURCE_DIR "/runtimes/claude/store/testdata") + "/store/-home-dev-repo/s-2/subagents/agent-a1b2.jsonl";
  ref.IsSidechain = true;
  ref.ParentSessionID = "s-2";
  ref.Meta = SubagentMeta{"test-runner", "Finds failing tests", "tu-task"};
  auto read = Store{}.Read(ref);
  ASSERT_FALSE(read.error);
  auto events = MapSession(read.records, 0, false, nullptr, ref);
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(e.Event.event.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"session.started", "prompt.submitted",
                                               "tool.invoked", "agent.message", "file.read"}));
  const auto& prompt = events[1].Event;
  ASSERT_TRUE(prompt.gen_ai && prompt.gen_ai->agent);
  EXPECT_EQ(prompt.gen_ai->agent->id, "a1b2");
  EXPECT_EQ(prompt.gen_ai->agent->name, "test-runner");
  EXPECT_EQ(prompt.gen_ai->agent->description, "Finds failing tests");
  EXPECT_EQ(
      json::Marshal(events[0].Event.raw.at("claude_session")),
      R"({"entrypoint":"","is_sidechain":true,"line":1,"parent_session_id":"s-2","source_path":")" +
          ref.Path + R"(","user_type":"","version":""})");
  // Tool results carry only the tool call, no agent.
  EXPECT_FALSE(events[4].Event.gen_ai->agent);
  EXPECT_EQ(events[4].Event.file->operation, "read");
  EXPECT_EQ(events[4].Event.file->language, "py");
}
}  // namespace
}  // namespace wispen::claudesession

namespace wispen::claudesession {
namespace {

Record Assistant(int64_t line, std::string id, int64_t out, int64_t cache = 0) {
  Record r;
  r.Line = line;
  r.Entry.Type = "assistant";
  r.Entry.UUID = "a-" + std::to_string(line);
  r.Entry.SessionID = "s";
  r.Entry.RequestID = "req";
  auto parsed = json::Parse(fmt::format(
      R"({{"id":"{}","model":"m","usage":{{"input_tokens":5,"output_tokens":{},"cache_read_input_tokens":{}}}}})",
      id, out, cache));
  r.Entry.Message = *parsed;
  return r;
}

class UsageTest : public testutil::TempHomeTest {};

TEST_F(UsageTest, OneEventPerResponseAndPass) {
  SessionRef ref;
  ref.Path = "/t.jsonl";
  std::vector<Record> recs = {Assistant(1, "msg", 10), Assistant(2, "msg", 25, 3),
                              Assistant(3, "msg", 25, 4)};
  auto first = MapSession(recs, 0, true, nullptr, ref);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].SourceLine, 2);
  EXPECT_EQ(first[0].RetryFrom, 1);
  EXPECT_EQ(first[0].DedupID, ClaudeEventID(std::string("response:msg\0req:usage", 22)));
  EXPECT_EQ(first[0].Event.gen_ai->usage->cache_read->input_tokens, 4);  // the last record's

  recs.push_back(Assistant(4, "msg", 40, 1));
  auto grown = MapSession(recs, 3, true, nullptr, ref);
  ASSERT_EQ(grown.size(), 1u);
  const auto& u = *grown[0].Event.gen_ai->usage;
  EXPECT_EQ(u.output_tokens, 15);
  EXPECT_EQ(u.input_tokens, 0);
  EXPECT_EQ(u.cache_read->input_tokens, 0);  // never below zero
  EXPECT_EQ(grown[0].RetryFrom, 4);
  EXPECT_EQ(grown[0].DedupID, ClaudeEventID(std::string("response:msg\0req:usage:a-4", 26)));

  // No growth on new lines: nothing.
  recs.push_back(Assistant(5, "msg", 40));
  EXPECT_TRUE(MapSession(recs, 4, true, nullptr, ref).empty());

  // The ledger carries what an earlier transcript of the pass reported.
  ResponseLedger ledger;
  std::vector<Record> a = {Assistant(1, "shared", 10)};
  std::vector<Record> b = {Assistant(1, "shared", 30)};
  ASSERT_EQ(MapSession(a, 0, true, &ledger, ref).size(), 1u);
  auto again = MapSession(b, 0, true, &ledger, ref);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Event.gen_ai->usage->output_tokens, 20);
  EXPECT_TRUE(MapSession(b, 0, true, &ledger, ref).empty());
}

TEST(ResponseLedger, KeepsEveryFigureExactlyAndTheLargestOutput) {
  namespace mo = morvellanobserve;
  auto usage = [](const char* text) {
    mo::GenAIUsageInfo u;
    EXPECT_TRUE(json::Unmarshal(text, u));
    return u;
  };
  struct Case {
    std::string key;
    std::vector<std::string> raised;  // in order
    std::string want;                 // what Find gives, as JSON; "" for nothing
  };
  const std::vector<Case> cases = {
      {"plain",
       {R"({"input_tokens":100,"output_tokens":40})"},
       R"({"input_tokens":100,"output_tokens":40})"},
      {"zeros kept present",
       {R"({"input_tokens":0,"output_tokens":0,"cost_usd":0})"},
       R"({"cost_usd":0,"input_tokens":0,"output_tokens":0})"},
      {"negative and huge",
       {R"({"input_tokens":-5,"output_tokens":9223372036854775807,"cache_read":{"input_tokens":-9223372036854775808}})"},
       R"({"cache_read":{"input_tokens":-9223372036854775808},"input_tokens":-5,"output_tokens":9223372036854775807})"},
      {"every member",
       {R"({"cache_creation":{"input_tokens":7,"ephemeral_1h_input_tokens":3},"cache_read":{"input_tokens":11},"cost_usd":0.000125,"input_tokens":1,"output_tokens":2,"reasoning":{"output_tokens":300}})"},
       R"({"cache_creation":{"input_tokens":7,"ephemeral_1h_input_tokens":3},"cache_read":{"input_tokens":11},"cost_usd":0.000125,"input_tokens":1,"output_tokens":2,"reasoning":{"output_tokens":300}})"},
      {"smaller output later is ignored",
       {R"({"input_tokens":1,"output_tokens":50})", R"({"input_tokens":2,"output_tokens":10})"},
       R"({"input_tokens":1,"output_tokens":50})"},
      {"larger output later wins",
       {R"({"input_tokens":1,"output_tokens":10})", R"({"output_tokens":60,"cost_usd":-1.5})"},
       R"({"cost_usd":-1.5,"output_tokens":60})"},
      {"equal output keeps the first",
       {R"({"input_tokens":1,"output_tokens":10})", R"({"input_tokens":2,"output_tokens":10})"},
       R"({"input_tokens":1,"output_tokens":10})"},
      {"no output counts below any",
       {R"({"input_tokens":4})", R"({"output_tokens":0})"},
       R"({"output_tokens":0})"},
      {"never raised", {}, ""},
  };
  ResponseLedger ledger;
  // Many other responses around them, so the table grows between raises.
  for (int i = 0; i < 5000; ++i) {
    if (i % 1000 == 0) {
      for (const auto& c : cases) {
        if (static_cast<size_t>(i / 1000) < c.raised.size()) {
          ledger.Raise(c.key, usage(c.raised[static_cast<size_t>(i / 1000)].c_str()));
        }
      }
    }
    ledger.Raise("filler-" + std::to_string(i), usage(R"({"output_tokens":1})"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = ledger.Find(c.key);
    EXPECT_EQ(got ? json::Marshal(*got) : "", c.want);
  }
  EXPECT_EQ(ledger.size(), 5000u + cases.size() - 1);
  for (int i = 0; i < 5000; i += 499) {
    auto got = ledger.Find("filler-" + std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->output_tokens, 1);
  }
  // A few dozen bytes per response, not a node of a general map.
  EXPECT_LT(ledger.HeapBytes(), ledger.size() * 64);
}

// A ledger that moves to its file gives every answer a ledger held in memory
// gives: the same raises (repeats, smaller and larger outputs, many keys so
// that the file grows) into ledgers that move at every response, every
// hundred and every two thousand responses, and never, and into one whose
// temporary folder is unusable.
TEST(ResponseLedger, MovedToAFileAnswersAsInMemory) {
  namespace mo = morvellanobserve;
  testutil::TempDirectory tmp;
  auto usage = [](int64_t in, int64_t out, bool cost) {
    mo::GenAIUsageInfo u;
    u.input_tokens = in;
    u.output_tokens = out;
    if (cost) u.cost_usd = static_cast<double>(in) / 7.0;
    if (in % 3 == 0) u.cache_read = mo::GenAIUsageCacheReadInfo{};
    return u;
  };
  struct Case {
    std::string name;
    size_t memory_entries;
    std::optional<std::string> tmpdir;
    bool on_disk;
  };
  const std::vector<Case> cases = {
      {"at once", 1, tmp.path().string(), true},
      {"after a hundred", 100, tmp.path().string(), true},
      {"after two thousand", 2000, tmp.path().string(), true},
      {"never", SIZE_MAX, tmp.path().string(), false},
      {"no temporary folder", 1, (tmp.path() / "missing").string(), false},
  };
  ResponseLedger reference(SIZE_MAX);
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) keys.push_back("resp-" + std::to_string(i * 7919 % 6007));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedEnv env("TMPDIR", c.tmpdir);
    ResponseLedger ledger(c.memory_entries);
    uint64_t x = 88172645463325252ull;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < keys.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        auto u =
            usage(static_cast<int64_t>(x % 1000), static_cast<int64_t>(x % 97) - 5, (x & 1) != 0);
        ledger.Raise(keys[i], u);
        if (c.name == "at once") reference.Raise(keys[i], u);
      }
    }
    EXPECT_EQ(ledger.OnDisk(), c.on_disk);
    EXPECT_EQ(ledger.size(), reference.size());
    for (const auto& k : keys) {
      auto got = ledger.Find(k);
      auto want = reference.Find(k);
      ASSERT_EQ(got.has_value(), want.has_value()) << k;
      EXPECT_EQ(json::Marshal(*got), json::Marshal(*want)) << k;
    }
    EXPECT_FALSE(ledger.Find("never-raised"));
    if (c.on_disk) {
      EXPECT_LT(ledger.HeapBytes(), 64 * c.memory_entries + 1024);
    }
  }
  // The file was unlinked from the start: nothing is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A ledger whose file cannot be read back reports a failure instead of
// answering "not seen": a raise must not hide a larger count the file holds,
// and a mapper must not plan a response the file counted as new.
TEST(ResponseLedger, AnUnreadableFileIsAFailureNotAMiss) {
  namespace mo = morvellanobserve;
  testutil::TempDirectory tmp;
  testutil::ScopedEnv env("TMPDIR", tmp.path().string());
  auto usage = [](int64_t out) {
    mo::GenAIUsageInfo u;
    u.input_tokens = 5;
    u.output_tokens = out;
    return u;
  };
  auto failing = [](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  struct Case {
    std::string name;
    std::optional<int64_t> raised;  // raised while reads fail; none: only looked up
    int64_t want_after;             // what "held" gives once reads work again
  };
  const std::vector<Case> cases = {
      {"looked up", std::nullopt, 50},
      {"raised smaller", 10, 50},
      {"raised larger", 80, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseLedger ledger(1);  // every response moves to the file at once
    ledger.Raise("held", usage(50));
    ledger.Raise("other", usage(7));
    ASSERT_TRUE(ledger.OnDisk());
    {
      testutil::Override reads(detail::SlotRead, failing);
      if (c.raised) {
        ledger.Raise("held", usage(*c.raised));
      } else {
        EXPECT_FALSE(ledger.Find("held"));
      }
      ASSERT_TRUE(ledger.Failure());
      EXPECT_EQ(ledger.Failure()->Message(),
                "read the pass's response ledger back from its temporary file");
    }
    auto got = ledger.Find("held");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->output_tokens, c.want_after);
    EXPECT_EQ(ledger.size(), 2u);
  }

  // Through a mapper: the second transcript's response was counted by the
  // first, which the unreadable file holds.
  SessionRef ref;
  ref.Path = "/t.jsonl";
  ResponseLedger ledger(1);
  ASSERT_EQ(MapSession({Assistant(1, "shared", 30)}, 0, true, &ledger, ref).size(), 1u);
  EXPECT_FALSE(ledger.Failure());
  testutil::Override reads(detail::SlotRead, failing);
  SessionMapper mapper(ref, 0, true, &ledger);
  mapper.Plan(Assistant(1, "shared", 30));
  mapper.EndPlan();
  EXPECT_TRUE(ledger.Failure());
}

TEST(UsageFromMessage, Table) {
  struct Case {
    std::string message;
    std::string want;  // the usage as JSON, or "" for none
  };
  const std::vector<Case> cases = {
      {R"({"usage":{}})", ""},
      {R"({"usage":{"foo":1}})", ""},
      {R"({"usage":{"output_tokens":2.9}})", R"({"output_tokens":2})"},
      {R"({"usage":{"cache_creation_input_tokens":null,"cache_creation_tokens":7}})", ""},
      {R"({"usage":{"cache_creation_input_tokens":5,"cache_creation":{"ephemeral_1h_input_tokens":9}}})",
       R"({"cache_creation":{"input_tokens":5,"ephemeral_1h_input_tokens":5}})"},
      {R"({"usage":{"reasoning_output_tokens":3,"input_tokens":"7"}})",
       R"({"reasoning":{"output_tokens":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = detail::UsageFromMessage(*json::Parse(c.message));
    EXPECT_EQ(got ? json::Marshal(*got) : "", c.want);
  }
}

// The map walk's decode against the full one: the same verdict and, where
// it decodes, every member the same.
void ExpectSameEntry(const std::string& line, const Result<Entry>& full) {
  Entry e;
  const bool ok = detail::DecodeEntryText(line, e);
  EXPECT_EQ(ok, static_cast<bool>(full)) << "map walk decode";
  if (!ok || !full) return;
  const Entry& f = *full;
  EXPECT_EQ(e.ParentUUID, f.ParentUUID);
  EXPECT_EQ(e.IsSidechain, f.IsSidechain);
  EXPECT_EQ(e.PromptID, f.PromptID);
  EXPECT_EQ(e.Type, f.Type);
  EXPECT_EQ(e.Subtype, f.Subtype);
  EXPECT_EQ(e.UUID, f.UUID);
  EXPECT_EQ(e.Timestamp, f.Timestamp);
  EXPECT_EQ(e.UserType, f.UserType);
  EXPECT_EQ(e.Entrypoint, f.Entrypoint);
  EXPECT_EQ(e.CWD, f.CWD);
  EXPECT_EQ(e.SessionID, f.SessionID);
  EXPECT_EQ(e.Version, f.Version);
  EXPECT_EQ(e.GitBranch, f.GitBranch);
  EXPECT_EQ(e.IsMeta, f.IsMeta);
  EXPECT_EQ(e.SourceToolUseID, f.SourceToolUseID);
  EXPECT_TRUE(e.Message == f.Message)
      << json::Encode(e.Message) << " vs " << json::Encode(f.Message);
  EXPECT_TRUE(e.Attachment == f.Attachment);
  EXPECT_EQ(e.RequestID, f.RequestID);
  EXPECT_EQ(e.AttributionAgent, f.AttributionAgent);
  EXPECT_EQ(e.AgentID, f.AgentID);
}

// The planning walk's and the map walk's decodes against the full one: the
// same verdict on every line and, where it decodes, the same facts and the
// same entry. Returns whether it decodes.
bool ExpectSamePlanFacts(const std::string& line) {
  SCOPED_TRACE(testing::PrintToString(line));
  auto full = DecodeEntry(line);
  ExpectSameEntry(line, full);
  PlanFacts facts;
  facts.ToolResultIDs = {"left from an earlier line"};
  facts.AttachmentType = "stale";
  const bool ok = detail::DecodePlanFacts(line, facts);
  EXPECT_EQ(ok, static_cast<bool>(full));
  if (!ok || !full) return false;
  EXPECT_TRUE(facts == detail::PlanFactsOf(*full));
  return true;
}

TEST(PlanFactsTest, AgreesWithTheFullDecodeOnEdgeCases) {
  const std::string deep_ok = std::string(999, '[') + std::string(999, ']');
  const std::string deep_bad = std::string(1000, '[') + std::string(1000, ']');
  const std::vector<std::string> lines = {
      R"({"type":"user","uuid":"u","message":{"role":"user","content":"hi"}})",
      R"({"type":"assistant","requestId":"r","message":{"id":"m","usage":{"input_tokens":1,"output_tokens":2.5e1},"content":[{"type":"tool_use","id":"t","input":{}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"},"x",3,null,{"type":"tool_result","tool_use_id":"t2","type":"text"}]}})",
      R"({"type":"attachment","attachment":{"type":"hook_success","hookEvent":"PostToolUse","toolUseID":"t"}})",
      R"(  {"type":"user"}  )",
      R"({"type":"user"} x)",
      R"({"type":"user",})",
      R"({"type":"user","message":[1]})",
      R"({"type":"user","attachment":"a"})",
      R"({"type":"user","message":null,"attachment":null})",
      R"({"type":"user","message":{},"Message":null})",
      R"({"type":"user","message":5,"MESSAGE":{"id":"x"}})",
      R"({"TYPE":"user","Type":null})",
      R"({"type":"a","Type":"b","type":"c"})",
      R"({"type":1,"type":"user"})",
      R"({"type":1,"Type":"user"})",
      R"({"type":"user","isMeta":"yes"})",
      R"({"type":"user","isMeta":true,"ismeta":false,"sourceToolUseID":"s"})",
      R"({"type":"user","uuid":5})",
      R"({"type":""})",
      R"({"type":null})",
      R"({"t\u0079pe":"us\u0065r","time\u0073tamp":"2026-03-01T08:00:00Z"})",
      R"({"type":"user","message":{"i\u0064":"\ud83d\ude00","usage":{}}})",
      R"({"type":"user","uuid":"\ud83d x \udc00 \ud83d\u0041"})",
      R"({"type":"user","uuid":"\ud83d\uzzzz"})",
      R"({"type":"user","uuid":"\x"})",
      R"({"type":"user","uuid":"\"\\\/\b\f\n\r\t"})",
      R"({"type":"user","uuid":"\u12"})",
      "{\"type\":\"user\",\"uuid\":\"a\xff\xc3\x28\xe2\x82\"}",
      "{\"type\":\"us\xc3\xa9r\",\"cwd\":\"\xe2\x82\xac\"}",
      "{\"ty\xffpe\":\"user\"}",
      "{\"type\":\"user\",\"uuid\":\"a\tb\"}",
      R"({"type":"user","n":-0.5e+3,"m":[-0,1E9,0.0]})",
      R"({"type":"user","n":01})",
      R"({"type":"user","n":-})",
      R"({"type":"user","n":1.})",
      R"({"type":"user","n":1e})",
      R"({"type":"user","n":tru})",
      R"({"type":"user","n":nul})",
      R"({"type":"user","m":)" + deep_ok + "}",
      R"({"type":"user","m":)" + deep_bad + "}",
      R"({"type":"user","message":{"content":)" + deep_ok.substr(1) + "}}",
      // Value keys spelled with an escape, with a long s, in other letter case.
      R"({"type":"assistant","messag\u0065":{"id":"e","usage":{"output_tokens":2}}})",
      "{\"type\":\"assistant\",\"me\xc5\xbfsage\":{\"id\":\"s\"},\"ATTACHMENT\":{\"type\":\"t\"}}",
      // The message and the attachment at the nesting limit and one past it.
      R"({"type":"user","message":{"content":)" + std::string(998, '[') + std::string(998, ']') +
          "}}",
      R"({"type":"user","message":{"content":)" + std::string(999, '[') + std::string(999, ']') +
          "}}",
      R"({"type":"user","attachment":{"a":)" + std::string(998, '[') + std::string(998, ']') + "}}",
      R"({"type":"user","attachment":{"a":)" + std::string(999, '[') + std::string(999, ']') + "}}",
      R"({"type":"user")",
      R"({"type":"user\)",
      "",
      "[]",
      R"("user")",
      R"({"isSidechain":true,"IsSideChain":null,"type":"x","GITBRANCH":"b","agentid":"a"})",
      "{\"type\":\"user\",\"time\xc5\xbftamp\":\"2026-03-01T08:00:00Z\"}",
      R"({"type":"user","isMeta":true,"\u017fourceToolUseID":"s","\u212a":1})",
      R"({"type":"assistant","REQUESTID":"r","requestId":null,"message":{"id":5,"usage":{"output_tokens":3},"usage":{"input_tokens":"7"}}})",
      R"({"type":"assistant","message":{"id":" m ","usage":{"cache_creation_input_tokens":9,"cache_creation":{"ephemeral_1h_input_tokens":4}}},"requestId":"q"})",
      R"({"type":"assistant","message":{"id":"m","usage":[]}})",
      R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":1}},"MESSAGE":null})",
      R"({"type":"user","message":5,"Message":null})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":""},{"type":"tool_result","tool_use_id":7},{"type":"tool_result","tool_use_id":"a","tool_use_id":"b"}],"content":[{"type":"tool_result","tool_use_id":"c"}]}})",
      R"({"type":"user","isMeta":true,"message":{"content":[{"type":"tool_result","tool_use_id":"c"}]}})",
      R"({"type":"attachment","attachment":{"type":"hook_success","type":5,"hookEvent":"PostToolUse","toolUseID":"t"}})",
      R"({"type":"attachment","attachment":{"typ\u0065":"hook_success","hookEvent":"PostToolUse","toolUseID":"t"}})",
  };
  // Past the members held inline: repeats and a key matched without case.
  std::string wide = R"({"type":"user")";
  for (int i = 0; i < 60; ++i) wide += ",\"k" + std::to_string(i % 55) + "\":" + std::to_string(i);
  for (std::string_view tail : {R"(,"TYPE":"assistant","message":{"id":"w","usage":{"output_tokens":1}}})",
                                  R"(,"TYPE":7})", R"(,"k50":null,"Type":null})"}) {
    ExpectSamePlanFacts(wide + std::string(tail));
  }
  for (const std::string& line : lines) ExpectSamePlanFacts(line);
}

// Edits seed lines at random (a byte replaced or removed, a member spliced
// in after an opening brace, a key's letter changed in case), compares the
// two decodes of each, and returns how many lines decoded.
int MutateAndCompare(const std::vector<std::string>& seeds, const std::vector<std::string>& splices,
                     int rounds) {
  const std::string alphabet = "{}[]\":,\\u0123456789abcdefnrtlsTUE.-+ \t\x01\x7f\xc3\xa9\xff";
  std::mt19937 rng(31);
  int decoded = 0;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < rounds; ++round) {
    std::string line = seeds[pick(seeds.size())];
    const int edits = static_cast<int>(pick(4));
    for (int k = 0; k < edits; ++k) {
      const size_t at = pick(line.size() + 1);
      switch (pick(4)) {
        case 0:  // one byte replaced
          if (at < line.size()) line[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:  // one byte removed
          if (at < line.size()) line.erase(at, 1);
          break;
        case 2:  // a member spliced in after an opening brace
          if (size_t brace = line.find('{', at); brace != std::string::npos) {
            line.insert(brace + 1, splices[pick(splices.size())]);
          }
          break;
        default:  // a key's letters changed in case
          if (size_t q = line.find("\":", at); q != std::string::npos && q > 0) {
            line[q - 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[q - 1])));
          }
      }
    }
    decoded += ExpectSamePlanFacts(line) ? 1 : 0;
    if (testing::Test::HasFailure()) return decoded;
  }
  return decoded;
}

TEST(PlanFactsTest, AgreesWithTheFullDecodeOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"parentUuid":"p","isSidechain":false,"type":"user","uuid":"u-1","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00.000Z","message":{"role":"user","content":"please run the build"}})",
      R"({"type":"assistant","uuid":"a-1","sessionId":"s","requestId":"r-1","timestamp":"2026-03-01T08:00:01.000Z","message":{"id":"m-1","model":"claude-sonnet-4","usage":{"input_tokens":100,"output_tokens":40,"cache_read_input_tokens":7},"content":[{"type":"text","text":"Running."},{"type":"tool_use","id":"t-1","name":"Bash","input":{"command":"make"}}]}})",
      R"({"type":"user","uuid":"r-1","isMeta":false,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t-1","content":"ok"}]}})",
      R"({"type":"attachment","attachment":{"type":"hook_success","hookEvent":"PostToolUse","toolUseID":"t-1","content":"x"}})",
      R"({"type":"summary","summary":"s","leafUuid":"l"})",
  };
  const std::vector<std::string> splices = {R"("type":"assistant",)",
                                            R"("Type":null,)",
                                            R"("message":null,)",
                                            R"("MESSAGE":{"id":"z"},)",
                                            R"("isMeta":true,)",
                                            R"("attachment":{},)",
                                            R"("content":[],)",
                                            R"("id":"\u0041",)",
                                            R"("usage":{"input_tokens":3},)",
                                            R"("tool_use_id":"t\ud83d",)",
                                            R"("type":"tool_result",)"};
  const int decoded = MutateAndCompare(seeds, splices, 6000);
  // Both verdicts are met often.
  EXPECT_GT(decoded, 1500);
  EXPECT_LT(decoded, 4500);
}

// The usage figures read straight from the text: every member planning
// reads, present, null, repeated, of another type, as integers, fractions
// and out-of-range numbers, the first-present choices and the breakdown.
TEST(PlanFactsTest, UsageAgreesWithTheFullDecodeOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":100,"output_tokens":40,"cache_creation_input_tokens":30,"cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":20},"cache_read_input_tokens":7,"reasoning_output_tokens":5}}})",
      R"({"type":"assistant","message":{"usage":{"cache_creation_tokens":-3,"cache_creation":{"ephemeral_1h_input_tokens":9},"cache_read_tokens":1.5e2,"output_tokens":9.9}}})",
      R"({"type":"assistant","message":{"usage":{"input_tokens":"7","output_tokens":null,"cache_creation_input_tokens":null,"cache_creation_tokens":4}}})",
  };
  const std::vector<std::string> splices = {R"("input_tokens":1e30,)",
                                            R"("output_tokens":-0,)",
                                            R"("cache_creation_input_tokens":null,)",
                                            R"("cache_creation_tokens":12,)",
                                            R"("cache_creation":{"ephemeral_1h_input_tokens":99},)",
                                            R"("ephemeral_1h_input_tokens":-1,)",
                                            R"("cache_read_input_tokens":2.5,)",
                                            R"("cache_read_tokens":[],)",
                                            R"("reasoning_output_tokens":9223372036854775807,)",
                                            R"("in\u0070ut_tokens":3,)",
                                            R"("usage":{},)",
                                            R"("usage":{"output_tokens":1E2},)",
                                            R"("output_tokens":18446744073709551616,)",
                                            R"("Input_tokens":5,)"};
  const int decoded = MutateAndCompare(seeds, splices, 4000);
  EXPECT_GT(decoded, 1000);
  EXPECT_LT(decoded, 3500);
}

}  // namespace
}  // namespace wispen::claudesession
