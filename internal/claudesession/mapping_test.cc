#include "internal/claudesession/mapping.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::claudesession {
namespace {

class MappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ref_.ID = "session";
    ref_.Path = std::string(WISPEN_TESTDATA_DIR) + "/session.jsonl";
    ref_.ProjectPath = "/home/dev/repo";
    read_ = Store{}.Read(ref_);
    ASSERT_FALSE(read_.error) << read_.error->Message();
  }
  SessionRef ref_;
  ReadResult read_;
};

TEST_F(MappingTest, ReadsTheFixture) {
  EXPECT_EQ(read_.last_line, 9);
  EXPECT_EQ(read_.malformed, 1);
  EXPECT_TRUE(read_.partial);
  ASSERT_EQ(read_.records.size(), 7u);
  EXPECT_EQ(read_.records[2].Line, 4);  // after the blank line
}

TEST_F(MappingTest, MapsEveryKindOfRecord) {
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

TEST_F(MappingTest, CursorSkipsOldLinesButKeepsTheirMemories) {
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
  EXPECT_EQ(detail::MCPFromToolName("mcp__my_srv__do_it"), (std::pair<std::string, std::string>{"my_srv", "do_it"}));
  EXPECT_EQ(detail::MCPFromToolName("mcp__srv_list"), (std::pair<std::string, std::string>{"srv", "list"}));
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

}  // namespace
}  // namespace wispen::claudesession
