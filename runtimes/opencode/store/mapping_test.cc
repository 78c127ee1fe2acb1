#include "runtimes/opencode/store/mapping.h"

#include <gtest/gtest.h>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/opencode/store/testdb_test.h"

namespace wispen::opencodesession {
namespace mappingtest {

using json::Value;
namespace mo = morvellanobserve;

Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TraceRef Ref() {
  TraceRef ref;
  ref.ID = "s1";
  ref.Kind = "sqlite";
  ref.Directory = "/w";
  ref.UpdatedAtUnixMS = 1760000000000;
  return ref;
}

Record Tool(std::string name, std::string status = "completed", const char* args = "{}",
            const char* output = nullptr) {
  Record r;
  r.Order = 1;
  r.NativeID = "m:p";
  r.Type = status == "completed" || status == "error" ? "tool_result" : "tool_call";
  r.ToolName = std::move(name);
  r.Status = std::move(status);
  r.Args = J(args);
  if (output != nullptr) r.Output = J(output);
  return r;
}

TEST(ClassifyTool, WholeTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"read_file", "file.read"},
      {"readFile", "tool.completed"},
      {"multiEdit", "file.modified"},
      {"applyPatch", "file.modified"},
      {"mcp__github__create_issue", "mcp.tool_invoked"},
      {"github_create_issue", "file.created"},
      {"PowerShell", "command.executed"},
      {" Bash ", "command.executed"},
      {"glob", "file.read"},
      {"webfetch", "tool.completed"},
  };
  for (const auto& [name, action] : cases) {
    EXPECT_EQ(detail::classifyTool(name, "completed").action, action) << name;
  }
  auto failed = detail::classifyTool("readFile", "error");
  EXPECT_EQ(failed.action, "tool.failed");
  EXPECT_EQ(failed.severity, "high");
}

TEST(MapTrace, IdsAreStableAndPerHarness) {
  Record prompt;
  prompt.Order = 1;
  prompt.NativeID = "m1:p1";
  prompt.Type = "user_message";
  prompt.Content = "  go on  ";
  const std::vector<Record> rs = {prompt};
  auto a = MapTrace(rs, "", Ref());
  auto b = MapTrace(rs, "opencode", Ref());
  auto k = MapTrace(rs, "kilo_code", Ref());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].DedupID, "sqlite:s1:m1:p1:prompt");
  EXPECT_EQ(a[0].Event.event.id, testdb::Uuid5(testdb::kOpenCodeNS, "sqlite:s1:m1:p1:prompt"));
  EXPECT_EQ(a[0].Event.event.id, b[0].Event.event.id);
  EXPECT_EQ(k[0].Event.event.id, testdb::Uuid5(testdb::kKiloNS, "sqlite:s1:m1:p1:prompt"));
  EXPECT_EQ(a[0].Event.prompt->text, "go on");
  EXPECT_EQ(a[0].Event.message, "opencode prompt submitted");
  EXPECT_EQ(k[0].Event.message, "kilo prompt submitted");
  EXPECT_EQ(k[0].Event.harness.name, "kilo_code");
  EXPECT_EQ(a[0].Event.harness.collection_method, "poll");
  EXPECT_EQ(a[0].Event.session->working_directory, "/w");
  // No record time: the session's update time.
  EXPECT_EQ(a[0].Event.timestamp.substr(0, 19), "2025-10-09T08:53:20");
}

TEST(MapTrace, CommandExitCodeAndOutput) {
  struct Case {
    const char* output;
    std::optional<int64_t> exit;
    std::string text;
  };
  const Case cases[] = {
      {R"({"output":"ok","metadata":{"exit":"0"}})", 0, "ok"},
      {R"({"output":"ok","metadata":{"exit_code":0.0}})", 0, "ok"},
      {R"({"output":"ok","metadata":{"exit":1.5,"status":3}})", std::nullopt, "ok"},
      {R"({"stdout":"x","code":2})", std::nullopt, R"({"code":2,"stdout":"x"})"},
      {R"("plain")", std::nullopt, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto evs = MapTrace({Tool("bash", "completed", R"({"command":" ls "})", c.output)}, "",
                        Ref());
    ASSERT_EQ(evs.size(), 1u);
    const mo::Event& ev = evs[0].Event;
    EXPECT_EQ(ev.event.action, "command.executed");
    EXPECT_EQ(ev.command->command, "ls");
    EXPECT_EQ(ev.command->exit_code, c.exit);
    EXPECT_EQ(ev.command->output, c.text);
  }
  auto failed = MapTrace({Tool("bash", "error")}, "", Ref());
  EXPECT_EQ(failed[0].Event.error->type, "tool_error");
  auto unknown = MapTrace({Tool("  ", "error")}, "", Ref());
  EXPECT_EQ(unknown[0].Event.tool->name, "unknown");
  EXPECT_EQ(unknown[0].Event.event.action, "tool.failed");
  EXPECT_EQ(unknown[0].Event.severity, "high");
}

TEST(MapTrace, FileDiffs) {
  auto write = MapTrace({Tool("write", "completed", R"({"filePath":"/a/b.ts","content":"x"})")},
                        "", Ref());
  EXPECT_EQ(write[0].Event.file->operation, "create");
  EXPECT_EQ(write[0].Event.file->language, "ts");
  EXPECT_EQ(write[0].Event.file->diff, "x");
  EXPECT_EQ(write[0].Event.file->diff_bytes, 1);
  auto view = MapTrace({Tool("view", "completed", R"({"path":"/a","content":"x"})")}, "", Ref());
  EXPECT_EQ(view[0].Event.file->diff, "");
  EXPECT_EQ(view[0].Event.file->operation, "read");
  auto edit = MapTrace(
      {Tool("edit", "completed", R"({"path":"/a"})", R"({"output":"", "diff":"@@ -1 +1 @@"})")},
      "kilo_code", Ref());
  EXPECT_EQ(edit[0].Event.file->diff, "@@ -1 +1 @@");
  EXPECT_EQ(edit[0].Event.file->operation, "modify");
}

TEST(MapTrace, UsageOutputTokens) {
  struct Case {
    TokenUsage t;
    std::optional<int64_t> output;
  };
  const Case cases[] = {
      {{.Output = 10, .Reasoning = 20}, 30},
      {{.Input = 100, .Output = 50, .Reasoning = 20, .Total = 170}, 70},
      {{.Input = 100, .Output = 50, .Reasoning = 20}, 50},
  };
  for (const Case& c : cases) {
    Record r;
    r.Type = "token_usage";
    r.NativeID = "m:usage";
    r.Tokens = c.t;
    auto evs = MapTrace({r}, "", Ref());
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Event.gen_ai->usage->output_tokens, c.output);
    EXPECT_EQ(evs[0].Event.event.action, "token.usage");
    EXPECT_EQ(evs[0].Event.event.category, "metric");
    EXPECT_FALSE(evs[0].Event.gen_ai->response.has_value());
  }
  // The message's id is the response id the live plug-in reports.
  Record named;
  named.Type = "token_usage";
  named.NativeID = "msg_7:usage";
  named.MessageID = "msg_7";
  named.Tokens = TokenUsage{.Input = 5, .Output = 1};
  auto evs = MapTrace({named}, "", Ref());
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(evs[0].Event.gen_ai->response.has_value());
  EXPECT_EQ(evs[0].Event.gen_ai->response->id, "msg_7");
  Record zero;
  zero.Type = "token_usage";
  zero.Tokens = TokenUsage{};
  EXPECT_TRUE(MapTrace({zero}, "", Ref()).empty());
}

TEST(MapTrace, ErrorsRawAndHandoff) {
  Record err;
  err.Type = "error";
  err.NativeID = "m:error";
  err.Raw = J(R"({"message":{"id":"m"}})");
  Record named = err;
  named.Content = " Quota ";
  auto evs = MapTrace({err, named}, "kilo_code", Ref());
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Event.error->type, "session_error");
  EXPECT_EQ(evs[1].Event.error->type, " Quota ");
  EXPECT_EQ(evs[0].Event.event.action, "session.error");
  EXPECT_EQ(evs[0].Event.message, "kilo session error");
  ASSERT_EQ(evs[0].Event.raw.count("kilo"), 1u);
  EXPECT_EQ(json::Encode(evs[0].Event.raw.at("kilo")), R"({"message":{"id":"m"}})");
}

}  // namespace mappingtest
}  // namespace wispen::opencodesession
