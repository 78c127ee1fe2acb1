// The hook envelopes of one `openclaw agent --local` run of OpenClaw
// 2026.9.6, as its plug-in sends them (testdata/local-run-envelopes.jsonl):
// such a run fires llm_input, the tool hooks, agent_end and llm_output, and
// no session or message hook.
#include "runtimes/openclaw/hook/openclaw_hook.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::hookhandler {
namespace {

const std::string kSessionID = "11111111-2222-3333-4444-555555555555";

std::vector<json::Value> Envelopes() {
  std::ifstream in(std::string(WISPEN_SOURCE_DIR) +
                   "/runtimes/openclaw/testdata/local-run-envelopes.jsonl");
  std::vector<json::Value> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

const json::Value* OpenClawAt(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = &v;
  for (std::string_view k : keys) p = p != nullptr && p->is_object() ? p->Find(k) : nullptr;
  return p;
}

std::string OpenClawText(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = OpenClawAt(v, keys);
  if (p == nullptr) return "";
  return p->is_string() ? p->text() : json::Encode(*p);
}

std::vector<normalizedEvent> Of(const json::Value& envelope) {
  return openClawEndpointEvents(envelope, kSessionID);
}

TEST(OpenClawLocalRunTest, EveryHookOfTheRun) {
  const std::vector<json::Value> envelopes = Envelopes();
  ASSERT_EQ(envelopes.size(), 11u);
  std::vector<std::string> actions;
  for (const json::Value& e : envelopes) {
    for (const normalizedEvent& r : Of(e)) actions.push_back(r.action);
  }
  const std::vector<std::string> want = {
      "prompt.submitted", "tool.invoked",     "command.executed", "tool.invoked",
      "file.created",     "tool.invoked",     "file.read",        "tool.invoked",
      "file.modified",    "turn.completed",   "agent.message",    "token.usage"};
  EXPECT_EQ(actions, want);
}

TEST(OpenClawLocalRunTest, ThePromptComesWithLlmInput) {
  const json::Value envelope = Envelopes().at(0);
  ASSERT_EQ(OpenClawText(envelope, {"hook"}), "llm_input");
  const std::vector<normalizedEvent> got = Of(envelope);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "prompt.submitted");
  EXPECT_EQ(got[0].message, "Prompt submitted to OpenClaw");
  // The time stamp the gateway puts before the prompt for the model is not
  // the user's text; the session store keeps the prompt without it.
  EXPECT_EQ(OpenClawText(got[0].fields, {"prompt", "text"}), "Run the scripted steps.");
  EXPECT_EQ(OpenClawText(got[0].fields, {"session", "id"}), kSessionID);
  EXPECT_EQ(OpenClawText(got[0].fields, {"session", "working_directory"}), "/w/project");

  struct Case {
    const char* prompt;
    const char* want;  // "" for no record
  };
  const Case cases[] = {
      {"[Tue 2026-12-29 17:07 UTC] fix it", "fix it"},
      {"[2026-12-29 17:07:33 GMT+1] fix it", "fix it"},
      {"[note] fix it", "[note] fix it"},
      {"[Tue 2026-12-29] fix it", "[Tue 2026-12-29] fix it"},
      {"[Tue 2026-12-29 17:07 UTC]fix", "[Tue 2026-12-29 17:07 UTC]fix"},
      {"  ", ""},
      {"[Tue 2026-12-29 17:07 UTC]  ", ""},
  };
  for (const Case& c : cases) {
    json::Value e = envelope;
    json::Value ev = *e.Find("event");
    ev.Set("prompt", json::Value::String(c.prompt));
    e.Set("event", std::move(ev));
    const std::vector<normalizedEvent> r = Of(e);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r.empty()) << c.prompt;
      continue;
    }
    ASSERT_EQ(r.size(), 1u) << c.prompt;
    EXPECT_EQ(OpenClawText(r[0].fields, {"prompt", "text"}), c.want) << c.prompt;
  }
}

TEST(OpenClawLocalRunTest, AgentEndIsTheTurnsEnd) {
  const std::vector<json::Value> envelopes = Envelopes();
  const json::Value& envelope = envelopes.at(9);
  ASSERT_EQ(OpenClawText(envelope, {"hook"}), "agent_end");
  std::vector<normalizedEvent> got = Of(envelope);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "turn.completed");
  EXPECT_EQ(got[0].category, "session");
  EXPECT_EQ(got[0].message, "OpenClaw turn completed");
  EXPECT_EQ(OpenClawText(got[0].fields, {"turn", "status"}), "completed");
  EXPECT_EQ(OpenClawText(got[0].fields, {"raw", "openclaw_duration_ms"}), "2918");
  EXPECT_EQ(OpenClawText(got[0].fields, {"session", "id"}), kSessionID);

  json::Value failed = envelope;
  json::Value ev = *failed.Find("event");
  ev.Set("success", json::Value::Bool(false));
  ev.Set("error", json::Value::String("model timed out"));
  failed.Set("event", std::move(ev));
  got = Of(failed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "turn.failed");
  EXPECT_EQ(got[0].severity, "medium");
  EXPECT_EQ(OpenClawText(got[0].fields, {"turn", "status"}), "failed");
  EXPECT_EQ(OpenClawText(got[0].fields, {"error", "message"}), "model timed out");
}

TEST(OpenClawLocalRunTest, ToolResultsNestTheirDetails) {
  const std::vector<json::Value> envelopes = Envelopes();
  // exec: its status and output are in result.details.
  json::Value exec = envelopes.at(2);
  ASSERT_EQ(OpenClawText(exec, {"hook"}), "after_tool_call");
  json::Value ev = *exec.Find("event");
  json::Value result = *ev.Find("result");
  json::Value details = *result.Find("details");
  details.Set("aggregated", json::Value::String("e2e-note"));
  result.Set("details", details);
  ev.Set("result", result);
  exec.Set("event", ev);
  std::vector<normalizedEvent> got = Of(exec);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(OpenClawText(got[0].fields, {"command", "command"}), "echo hi > note.txt");
  EXPECT_EQ(OpenClawText(got[0].fields, {"command", "output"}), "e2e-note");
  EXPECT_EQ(OpenClawText(got[0].fields, {"gen_ai", "tool", "call", "id"}), "call_scripted000001");

  details.Set("status", json::Value::String("failed"));
  details.Set("exitCode", json::Value::Int(2));
  result.Set("details", details);
  ev.Set("result", result);
  exec.Set("event", ev);
  got = Of(exec);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(OpenClawText(got[0].fields, {"command", "exit_code"}), "2");
  EXPECT_EQ(got[0].severity, "medium");

  // edit: a list of replacements gives the diff.
  const json::Value& edit = envelopes.at(8);
  ASSERT_EQ(OpenClawText(edit, {"event", "toolName"}), "edit");
  got = Of(edit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "file.modified");
  EXPECT_EQ(OpenClawText(got[0].fields, {"file", "path"}), "/w/project/hello.py");
  EXPECT_NE(OpenClawText(got[0].fields, {"content"}), "");
}

TEST(OpenClawLocalRunTest, UsageIsTheRunsTotal) {
  const std::vector<json::Value> envelopes = Envelopes();
  const json::Value& envelope = envelopes.at(10);
  ASSERT_EQ(OpenClawText(envelope, {"hook"}), "llm_output");
  const std::vector<normalizedEvent> got = Of(envelope);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].action, "agent.message");
  EXPECT_EQ(got[1].action, "token.usage");
  EXPECT_EQ(OpenClawText(got[1].fields, {"gen_ai", "usage", "input_tokens"}), "5600");
  EXPECT_EQ(OpenClawText(got[1].fields, {"gen_ai", "usage", "output_tokens"}), "260");
  EXPECT_EQ(OpenClawText(got[1].fields, {"gen_ai", "usage", "cache_read", "input_tokens"}), "1250");
  EXPECT_EQ(OpenClawText(got[1].fields, {"raw", "turn_start_timestamp"}), "");

  // The plug-in says when the run began: the total covers the model calls
  // since, which the session sync lists one by one.
  json::Value started = envelope;
  started.Set("runStartedAt", json::Value::Int(1798564056132));
  const std::vector<normalizedEvent> with_start = Of(started);
  ASSERT_EQ(with_start.size(), 2u);
  EXPECT_EQ(OpenClawText(with_start[1].fields, {"raw", "turn_start_timestamp"}), "2026-12-29T17:07:36.132Z");
}

TEST(OpenClawLocalRunTest, ACommandIsNamedAsTheSyncNamesIt) {
  const std::vector<json::Value> envelopes = Envelopes();
  for (size_t i : {1u, 2u}) {
    const std::vector<normalizedEvent> got = Of(envelopes.at(i));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(OpenClawText(got[0].fields, {"tool", "command"}), "echo hi > note.txt") << i;
  }
}

}  // namespace
}  // namespace wispen::hookhandler
