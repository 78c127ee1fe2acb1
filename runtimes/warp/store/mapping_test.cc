#include "runtimes/warp/store/mapping.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/sessionsync/uuid5_test.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::warpsession {
namespace {

// 2024-05-01T10:00:00Z
const TimePoint kModified = TimePoint(std::chrono::seconds(1714557600));

// The version-5 id computed here from SHA-1 by hand.
std::string Uuid5(std::string_view key) {
  return sessionsync::testsupport::HandUuid5(std::string_view("\x5e\x1b\x93\x0a\x7c\x42\x4d\x8e\xb1\x6f\x2a\xd4\x08\x95\xc3\x77", 16), key);
}

Message Query(std::string id, std::string text, std::string pwd = "") {
  Message m;
  m.ID = std::move(id);
  m.Kind = MessageKind::kUserQuery;
  m.Query = std::move(text);
  m.QueryPwd = std::move(pwd);
  return m;
}
Message Output(std::string id, std::string text, std::string request = "") {
  Message m;
  m.ID = std::move(id);
  m.Kind = MessageKind::kAgentOutput;
  m.Text = std::move(text);
  m.RequestID = std::move(request);
  return m;
}
Message Metadata(std::string id, std::string request, RequestMetadata md) {
  Message m;
  m.ID = std::move(id);
  m.Kind = MessageKind::kRequestMetadata;
  m.RequestID = std::move(request);
  m.Metadata = std::move(md);
  return m;
}
Message Call(std::string id, ToolCall c) {
  Message m;
  m.ID = std::move(id);
  m.Kind = MessageKind::kToolCall;
  m.ToolCall = std::move(c);
  return m;
}
Message Result(std::string id, ToolResult r) {
  Message m;
  m.ID = std::move(id);
  m.Kind = MessageKind::kToolResult;
  m.ToolResult = std::move(r);
  return m;
}

Conversation Conv(std::vector<Task> tasks) {
  Conversation c;
  c.Ref.ID = "c1";
  c.Ref.DBPath = "/s/warp-terminal/warp.sqlite";
  c.Ref.ModTimeUnixMS = 1714557600000;
  c.Ref.Summary.Title = " Fix build ";
  c.Ref.WorkingDirectory = "/w";
  c.Tasks = std::move(tasks);
  return c;
}

std::vector<std::string> Actions(const std::vector<MappedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Event.event.action);
  return out;
}

TEST(WarpMappingTest, SettledConversation) {
  RequestMetadata md;
  md.Usage.push_back(ModelUsage{.Model = "gpt-x", .Input = 100, .Output = 20, .CostCents = 250,
                                .HasCost = true});
  Task t;
  t.ID = "t1";
  t.Messages = {Query("m1", " fix the build "), Output("m2", "on it", "r1"),
                Metadata("m3", "r1", md)};
  auto events = MapSession(kModified + std::chrono::hours(1), Conv({t}));
  ASSERT_EQ(Actions(events), (std::vector<std::string>{"session.started", "prompt.submitted",
                                                       "agent.message", "token.usage"}));
  const std::vector<std::string> keys = {"c1:session.started", "c1:m1:prompt", "c1:m2:message",
                                         "c1:m3:usage.gpt-x"};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(events[i].Event.event.id, Uuid5(keys[i]));
    EXPECT_EQ(events[i].Event.harness.name, "warp");
    EXPECT_EQ(events[i].Event.harness.collection_method, "poll");
    EXPECT_EQ(events[i].Event.origin, "local");
    EXPECT_EQ(events[i].Event.event.fidelity, "observed");
    EXPECT_EQ(events[i].Event.session->working_directory, "/w");
    EXPECT_EQ(events[i].Event.timestamp, "2024-05-01T10:00:00.000000000Z");
  }
  EXPECT_EQ(json::Encode(events[0].Event.raw.at("warp")), R"({"surface":"app","title":"Fix build"})");
  EXPECT_FALSE(events[0].Event.prompt);
  EXPECT_EQ(events[1].Event.prompt->id, "m1");
  EXPECT_EQ(events[1].Event.prompt->text, "fix the build");
  EXPECT_EQ(events[2].Event.prompt->id, "m1");
  EXPECT_EQ(events[3].Event.gen_ai->request->model, "gpt-x");
  EXPECT_EQ(events[3].Event.gen_ai->usage->input_tokens, 100);
  EXPECT_EQ(events[3].Event.gen_ai->usage->cost_usd, 2.5);
  EXPECT_EQ(events[3].MessageID, "m3");
  EXPECT_EQ(events[3].TaskID, "t1");
  // Mapping again gives the same ids.
  auto again = MapSession(kModified + std::chrono::hours(1), Conv({t}));
  EXPECT_EQ(again[3].Event.event.id, events[3].Event.event.id);
  EXPECT_TRUE(MapSession(kModified, Conv({Task{}})).empty());
}

TEST(WarpMappingTest, RecentConversationHoldsBackUnfinishedRequests) {
  RequestMetadata incomplete;
  incomplete.Incomplete = true;
  Task t;
  t.ID = "t1";
  t.Messages = {Query("m1", "go"), Output("m2", "first", "r1"), Output("m3", "second", "r2"),
                Metadata("m4", "r2", incomplete)};
  const TimePoint soon = kModified + std::chrono::seconds(10);
  // r1 is finished (r2 follows it); r2 is incomplete and held back.
  EXPECT_EQ(Actions(MapSession(soon, Conv({t}))),
            (std::vector<std::string>{"session.started", "prompt.submitted", "agent.message"}));
  // Settled: everything.
  EXPECT_EQ(Actions(MapSession(kModified + std::chrono::minutes(3), Conv({t}))),
            (std::vector<std::string>{"session.started", "prompt.submitted", "agent.message",
                                      "agent.message"}));
}

TEST(WarpMappingTest, SubagentsShellsFilesAndRequests) {
  ToolCall sub;
  sub.ID = "call-sub";
  sub.Name = "subagent";
  sub.SubagentTaskID = "t2";
  ToolCall run;
  run.ID = "call-run";
  run.Name = "run_shell_command";
  run.Command = "make";
  ToolResult running;
  running.CallID = "call-run";
  running.Running = true;
  running.CommandID = "C";
  ToolResult done;
  done.CallID = "call-read";
  done.Name = "read_shell_command_output";
  done.Finished = true;
  done.CommandID = "C";
  done.Output = "built";
  done.ExitCode = 2;
  ToolResult done_again = done;
  ToolResult orphan;
  orphan.CallID = "nobody";
  orphan.Name = "grep";
  ToolCall diffs;
  diffs.ID = "call-diff";
  diffs.Name = "apply_file_diffs";
  diffs.addEdit("a.go", "create", "package a\n");
  diffs.addEdit("b.py", "modify", "");
  ToolResult diffs_done;
  diffs_done.CallID = "call-diff";
  RequestMetadata failed;
  failed.Outcome = 3;
  failed.Usage.push_back(ModelUsage{.Model = "m", .HasCost = true});
  Task parent;
  parent.ID = "t1";
  parent.Messages = {Query("q", "start", "/repo"), Call("c", sub), Output("after", "back")};
  Task child;
  child.ID = "t2";
  child.ParentTaskID = "t1";
  child.Messages = {Output("inner", "sub work"), Call("cr", run), Result("r1", running), Result("r2", done),
                    Result("r3", done_again), Result("r4", orphan), Call("d", diffs),
                    Result("r5", diffs_done), Metadata("md", "req", failed)};
  auto events = MapSession(kModified + std::chrono::hours(1), Conv({parent, child}));
  EXPECT_EQ(Actions(events),
            (std::vector<std::string>{"session.started", "prompt.submitted", "tool.invoked",
                                      "agent.message", "tool.invoked", "command.executed",
                                      "tool.completed",
                                      "tool.completed", "tool.invoked", "file.created",
                                      "file.modified", "session.error", "agent.message"}));
  const auto& inner = events[3].Event;
  EXPECT_EQ(json::Encode(inner.raw.at("warp")), R"({"task_id":"t2"})");
  EXPECT_EQ(inner.prompt->id, "q");
  EXPECT_EQ(inner.session->working_directory, "/repo");
  const auto& cmd = events[5].Event;
  EXPECT_EQ(cmd.command->command, "make");
  EXPECT_EQ(cmd.command->output, "built");
  EXPECT_EQ(cmd.command->exit_code, 2);
  EXPECT_EQ(events[5].Event.event.id, Uuid5("c1:r2:result"));
  EXPECT_EQ(events[7].Event.tool->name, "grep");  // named after the result
  EXPECT_EQ(events[9].Event.file->language, "go");
  EXPECT_EQ(events[9].Event.event.id, Uuid5("c1:r5:result.0"));
  EXPECT_EQ(events[9].Event.file->diff, "package a\n");
  EXPECT_EQ(events[10].Event.file->language, "py");
  EXPECT_EQ(events[11].Event.severity, "high");
  EXPECT_EQ(events[11].Event.error->type, "request_errored");
  EXPECT_FALSE(events.back().Event.raw.count("warp"));

  struct Lang {
    const char* path;
    const char* want;
  } langs[] = {{"dir.d/Makefile", ""}, {"notes.", ""}, {"a\\b.rs", "rs"}, {"x.tar.gz", "gz"}};
  for (const auto& l : langs) EXPECT_EQ(language(l.path), l.want) << l.path;
}

TEST(WarpMappingTest, HandoffAndDeepSubagentChains) {
  Task t;
  t.ID = "t0";
  t.Messages = {Query("m1", "[wispen-handoff from=claude session=abc] continue")};
  auto events = MapSession(kModified + std::chrono::hours(1), Conv({t}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Event.event.action, "session.handoff");
  EXPECT_EQ(events[2].Event.handoff->source_session_id, "abc");

  // A chain of 100,000 subagents is walked without deep recursion.
  std::vector<Task> chain(100000);
  for (size_t i = 0; i < chain.size(); ++i) {
    chain[i].ID = "t" + std::to_string(i);
    ToolCall c;
    c.Name = "subagent";
    c.SubagentTaskID = "t" + std::to_string(i + 1);
    chain[i].Messages = {Call("c" + std::to_string(i), c)};
  }
  EXPECT_EQ(MapSession(kModified + std::chrono::hours(1), Conv(std::move(chain))).size(), 100001u);
}

}  // namespace
}  // namespace wispen::warpsession
