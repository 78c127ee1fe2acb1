// The activity tools over a fixture log and the memory tools over a store
// written by the memory store's own code.
#include <gtest/gtest.h>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "internal/mcpserver/mcpserver_detail.h"
#include "internal/mcpserver/server.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::mcpserver {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

// One event line of `harness` at 2026-03-0D 10:00:00Z.
std::string ToolsEventLine(int day, std::string_view harness, std::string_view action) {
  return fmt::format(
      R"({{"timestamp":"2026-03-{:02}T10:00:00Z","event":{{"action":"{}","category":"prompt"}},"severity":"info","harness":{{"name":"{}"}},"session":{{"id":"s{}"}}}})"
      "\n",
      day, action, harness, day);
}

class McpToolsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    server_ = New(log_.string(), "1.2.3");
  }
  // The tool's answer: its text and whether it failed.
  std::pair<std::string, bool> Call(std::string_view tool, std::string_view args_json) {
    auto parsed = json::Parse(args_json);
    EXPECT_TRUE(parsed) << args_json;
    Args args;
    for (const auto& m : parsed->members()) args[m.key] = m.value;
    auto result = server_.callTool(context::Context::Background(), tool, args);
    EXPECT_TRUE(result) << tool;
    if (!result) return {"", true};
    return {result->content.at(0).text, result->isError};
  }
  json::Value CallJSON(std::string_view tool, std::string_view args_json) {
    auto [text, failed] = Call(tool, args_json);
    EXPECT_FALSE(failed) << text;
    auto parsed = json::Parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Value();
  }
  fs::path log_;
  Server server_;
};

TEST_F(McpToolsTest, ActivityQueryArguments) {
  struct Case {
    std::string args;
    int64_t limit;
    std::string review, wazuh, harness;
    bool since_set;
  } cases[] = {
      {"{}", 0, "", "", "", false},
      {R"({"limit":2.9})", 2, "", "", "", false},
      {R"({"limit":-1.5})", -1, "", "", "", false},
      {R"({"limit":"5"})", 0, "", "", "", false},
      {R"({"review":true,"wazuh_level":7})", 0, "", "", "", false},
      {R"({"review":" true ","wazuh_level":"7"})", 0, "true", "7", "", false},
      {R"({"harness":"  claude ","other":1,"since":"  "})", 0, "", "", "claude", false},
      {R"({"since":"2026-03-05T09:00:00.5+01:00"})", 0, "", "", "", true},
  };
  for (const Case& c : cases) {
    auto parsed = json::Parse(c.args);
    ASSERT_TRUE(parsed);
    Args args;
    for (const auto& m : parsed->members()) args[m.key] = m.value;
    auto q = detail::parseQuery("/log", args);
    ASSERT_TRUE(q) << c.args;
    EXPECT_EQ(q->LogPath, "/log");
    EXPECT_EQ(q->Limit, c.limit) << c.args;
    EXPECT_EQ(q->Review, c.review) << c.args;
    EXPECT_EQ(q->WazuhLevel, c.wazuh) << c.args;
    EXPECT_EQ(q->Harness, c.harness) << c.args;
    EXPECT_EQ(!q->Since.IsZero(), c.since_set) << c.args;
  }
  for (std::string_view bad :
       {R"({"since":"2026-03-05"})", R"({"since":"yesterday"})", R"({"since":"x","until":"y"})"}) {
    auto parsed = json::Parse(bad);
    Args args;
    for (const auto& m : parsed->members()) args[m.key] = m.value;
    auto q = detail::parseQuery("/log", args);
    ASSERT_FALSE(q) << bad;
    EXPECT_TRUE(q.error().Message().starts_with("since must be RFC3339: ")) << q.error().Message();
  }
  Args until_only;
  until_only["until"] = json::Value::String("soon");
  auto q = detail::parseQuery("/log", until_only);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Message().starts_with("until must be RFC3339: "));
}

TEST_F(McpToolsTest, ActivityToolsOverALog) {
  testutil::WriteFileOrDie(log_, ToolsEventLine(4, "codex", "prompt.submitted") +
                                     ToolsEventLine(5, "claude_code", "prompt.submitted") +
                                     ToolsEventLine(6, "codex", "prompt.submitted"));
  json::Value by_harness = CallJSON("search_activity", R"({"harness":"claude_code"})");
  EXPECT_EQ(by_harness.Find("meta")->Find("total_matched")->text(), "1");
  EXPECT_EQ(by_harness.Find("events")->items().at(0).Find("id")->text(), "line-2");

  json::Value since = CallJSON("search_activity", R"({"since":"2026-03-05T00:00:00Z"})");
  EXPECT_EQ(since.Find("meta")->Find("total_matched")->text(), "2");

  auto [bad, failed] = Call("search_activity", R"({"since":"2026-03-05"})");
  EXPECT_TRUE(failed);
  EXPECT_TRUE(bad.starts_with("since must be RFC3339: ")) << bad;

  json::Value summary = CallJSON("summarize_activity", R"({"harness":"codex"})");
  EXPECT_EQ(summary.Find("summary")->Find("total_events")->text(), "2");
  json::Value filters = CallJSON("list_activity_filters", "{}");
  EXPECT_EQ(filters.Find("filters")->size(), 10u);

  struct Case {
    std::string args, want;
    bool failed;
  } events[] = {
      {R"({"id":" "})", "id is required", true},
      {R"({"id":12})", "id is required", true},
      {"{}", "id is required", true},
      {R"({"id":"line-99"})", R"({"found":false})", false},
      {R"({"id":"nonsense"})", R"({"found":false})", false},
  };
  for (const Case& c : events) {
    auto [text, is_error] = Call("get_activity_event", c.args);
    EXPECT_EQ(text, c.want) << c.args;
    EXPECT_EQ(is_error, c.failed) << c.args;
  }
  json::Value found = CallJSON("get_activity_event", R"({"id":"line-3"})");
  EXPECT_TRUE(found.Find("found")->AsBool());
  EXPECT_EQ(found.Find("event")->Find("harness")->text(), "codex");

  // No log path at all is the activity layer's error, as a tool failure.
  server_ = New("", "1.2.3");
  auto [no_log, no_log_failed] = Call("search_activity", "{}");
  EXPECT_TRUE(no_log_failed);
  EXPECT_EQ(no_log, "runtime log path is required");
}

class McpMemoryTest : public McpToolsTest {
 protected:
  void Put(const std::string& title, const std::string& body, const std::string& project,
           const std::string& superseded_by = "") {
    mo::LearningMemoryV1 m;
    m.candidate_id = "candidate_" + title;
    m.kind = "gotcha";
    m.title = title;
    m.body = body;
    m.project.id = project;
    m.superseded_by = superseded_by;
    m.id = learning::MemoryID(project, m.candidate_id, m.kind, m.title);
    ids_.push_back(m.id);
    auto handle = learning::detail::db(learning::PathForRuntimeLog(log_.string()));
    ASSERT_TRUE(handle) << handle.error().Message();
    ASSERT_TRUE(learning::detail::putMemory(*handle, m));
  }
  std::vector<std::string> ids_;
};

TEST_F(McpMemoryTest, LimitsKindsAndScope) {
  auto here = learning::ResolveProject("");
  ASSERT_TRUE(here);
  for (int i = 0; i < 25; ++i) Put(fmt::format("note {:02}", i), "body", here->id);
  Put("rotate keys", "before a release", here->id);
  Put("elsewhere", "body", "sha256:other");

  struct Case {
    std::string tool, args, list_key;
    int returned, limit;
  } cases[] = {
      {"search_memory", "{}", "memories", 5, 5},
      {"search_memory", R"({"limit":50})", "memories", 20, 20},
      {"search_memory", R"({"limit":-3})", "memories", 5, 5},
      {"search_memory", R"({"limit":7.9})", "memories", 7, 7},
      {"search_memory", R"({"project_id":"sha256:other"})", "memories", 1, 5},
      {"search_memory", R"({"q":"  ","task":" rotate "})", "memories", 1, 5},
      {"get_memory_context", R"({"limit":8})", "context", 5, 5},
      {"get_memory_context", R"({"limit":3})", "context", 3, 3},
      {"get_memory_context", "{}", "context", 5, 5},
  };
  for (const Case& c : cases) {
    json::Value got = CallJSON(c.tool, c.args);
    EXPECT_EQ(got.Find(c.list_key)->size(), static_cast<size_t>(c.returned)) << c.tool << c.args;
    EXPECT_EQ(got.Find("returned")->text(), std::to_string(c.returned)) << c.tool << c.args;
    EXPECT_EQ(got.Find("limit")->text(), std::to_string(c.limit)) << c.tool << c.args;
  }

  auto [bad_kind, failed] = Call("search_memory", R"({"kind":"notes"})");
  EXPECT_TRUE(failed);
  EXPECT_EQ(bad_kind,
            "kind must be one of workflow, correction, debugging_pattern, gotcha, convention, not "
            "\"notes\"");
}

TEST_F(McpMemoryTest, BodiesAreRedactedAndCut) {
  const std::string secret_body = "use password=hunter2hunter2 then " + std::string(1300, 'z');
  Put("secret", secret_body, "sha256:p");
  Put("old", "stale", "sha256:p", "mem_newer");

  json::Value full = CallJSON("get_memory", fmt::format(R"({{"id":" {} "}})", ids_[0]));
  const std::string body = full.Find("body")->text();
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
  EXPECT_TRUE(body.starts_with("use password=[REDACTED] then zzz")) << body;
  EXPECT_TRUE(body.ends_with(std::string(1300, 'z')));  // whole, not cut
  EXPECT_EQ(full.Find("kind")->text(), "gotcha");
  EXPECT_EQ(full.Find("project")->Find("id")->text(), "sha256:p");

  json::Value listed = CallJSON("search_memory", R"({"project_id":"sha256:p"})");
  ASSERT_EQ(listed.Find("memories")->size(), 1u);
  const std::string summary = listed.Find("memories")->items()[0].Find("body")->text();
  EXPECT_LE(summary.size(), 1200u);
  EXPECT_GT(summary.size(), 1180u);
  EXPECT_TRUE(summary.ends_with("...[truncated]"));
  EXPECT_EQ(summary.find("hunter2"), std::string::npos);

  struct Case {
    std::string args, want;
  } failures[] = {
      {R"({"id":"  "})", "id is required"},
      {R"({"id":7})", "id is required"},
      {R"({"id":"mem_missing"})", "memory not found: mem_missing"},
      {fmt::format(R"({{"id":"{}"}})", ids_[1]), "memory not found: " + ids_[1]},
  };
  for (const Case& c : failures) {
    auto [text, failed] = Call("get_memory", c.args);
    EXPECT_TRUE(failed) << c.args;
    EXPECT_EQ(text, c.want) << c.args;
  }
}

}  // namespace
}  // namespace wispen::mcpserver
