#include "runtimes/harness2/store/mapping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::harness2session {
namespace {

using json::Value;
using morvellanobserve::Event;

constexpr int64_t kMtime = 1760000000000;  // 2025-10-09T08:53:20Z

TrajectoryRef Ref(std::string format, std::string rel) {
  TrajectoryRef r;
  r.Path = "/runs/" + rel;
  r.Root = "/runs";
  r.Rel = std::move(rel);
  r.Format = std::move(format);
  r.SizeBytes = 100;
  r.ModTimeUnixMS = kMtime;
  return r;
}

Trajectory Traj(TrajectoryRef ref, const std::vector<std::string>& lines) {
  Trajectory t;
  t.Ref = std::move(ref);
  for (const std::string& text : lines) {
    ++t.LinesRead;
    if (text.empty()) continue;
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    t.Lines.push_back(Line{t.LinesRead, *v});
  }
  return t;
}

// The id computed here from SHA-1 directly, apart from the code under test.
std::string ExpectedID(const std::string& key) {
  const uint8_t ns[16] = {0x3c, 0x91, 0x0e, 0x7f, 0x22, 0xd4, 0x4b, 0x58,
                          0x9a, 0x13, 0x6e, 0xc0, 0x45, 0xb7, 0x2f, 0xa8};
  auto d = crypto::Sha1(std::string(reinterpret_cast<const char*>(ns), 16) + key);
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  std::string hex = crypto::Hex(d.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::vector<std::string> Actions(const std::vector<MappedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Event.event.action);
  return out;
}

const std::vector<std::string> kCodexRollout = {
    R"({"type":"thread.started","thread_id":"th1"})",
    R"({"type":"turn.started"})",
    R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":10,"output_tokens":50,"reasoning_output_tokens":5}})",
    R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","aggregated_output":"a.py\n","exit_code":0,"status":"completed"}})",
    R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"path":"a.py","kind":"add"},7,{"path":"docs/b.md","kind":"delete"}],"status":"completed"}})",
    R"({"type":"turn.completed","usage":{"input_tokens":180,"cached_input_tokens":30,"output_tokens":90,"reasoning_output_tokens":5}})",
};

TEST(Harness2MappingTest, CodexRolloutGivesSixEventsWithStableIds) {
  TrajectoryRef ref = Ref("codex_exec", "jb/suite/task7/model_traj/final/out_attempt3_x.jsonl");
  ref.Context = RunContext{"jb", "", "suite/task7", "final", "", "", 3, ""};
  const Trajectory t = Traj(ref, kCodexRollout);
  const std::vector<MappedEvent> got = MapTrajectory(0, false, t);
  EXPECT_EQ(Actions(got),
            (std::vector<std::string>{"session.started", "token.usage", "command.executed",
                                      "file.created", "file.modified", "token.usage"}));
  const std::vector<std::string> keys = {"codex:th1:1:session.started", "codex:th1:3:usage",
                                         "codex:th1:4:tool.c1",         "codex:th1:5:file.f1.0",
                                         "codex:th1:5:file.f1.2",       "codex:th1:6:usage"};
  ASSERT_EQ(got.size(), keys.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const Event& e = got[i].Event;
    EXPECT_EQ(got[i].DedupID, keys[i]);
    EXPECT_EQ(e.event.id, ExpectedID(keys[i]));
    EXPECT_EQ(e.timestamp, "2025-10-09T08:53:20.000000000Z");
    EXPECT_EQ(e.session->id, "th1");
    EXPECT_EQ(e.harness.name, "harness2");
    EXPECT_EQ(e.harness.collection_method, "poll");
    const Value& h2 = e.raw.at("harness2");
    EXPECT_EQ(h2.Find("executor")->text(), "codex");
    EXPECT_EQ(h2.Find("format")->text(), "codex_exec");
    EXPECT_EQ(h2.Find("benchmark")->text(), "jb");
    EXPECT_EQ(h2.Find("task_id")->text(), "suite/task7");
    EXPECT_EQ(h2.Find("label")->text(), "final");
    EXPECT_EQ(h2.Find("attempt")->AsInt64(), 3);
    EXPECT_EQ(h2.Find("line")->AsInt64(), got[i].SourceLine);
    EXPECT_EQ(h2.Find("subset"), nullptr);
  }
  EXPECT_EQ(got[0].Event.message, "Harness² codex rollout started");
  const auto& u1 = *got[1].Event.gen_ai->usage;
  EXPECT_EQ(u1.input_tokens, 90);
  EXPECT_EQ(u1.cache_read->input_tokens, 10);
  EXPECT_EQ(u1.output_tokens, 50);
  EXPECT_EQ(u1.reasoning->output_tokens, 5);
  const auto& u2 = *got[5].Event.gen_ai->usage;
  EXPECT_EQ(u2.input_tokens, 60);
  EXPECT_EQ(u2.cache_read->input_tokens, 20);
  EXPECT_EQ(u2.output_tokens, 40);
  EXPECT_FALSE(u2.reasoning.has_value());
  const Event& cmd = got[2].Event;
  EXPECT_EQ(cmd.command->exit_code, 0);
  EXPECT_EQ(cmd.command->output, "a.py\n");
  EXPECT_EQ(cmd.content->bytes, 5);
  EXPECT_EQ(cmd.gen_ai->tool->call->result.text(), "a.py\n");
  EXPECT_EQ(cmd.gen_ai->operation->name, "execute_tool");
  EXPECT_FALSE(cmd.error);
  EXPECT_EQ(got[3].Event.file->operation, "create");
  EXPECT_EQ(got[3].Event.file->language, "py");
  EXPECT_EQ(got[4].Event.file->operation, "delete");
  EXPECT_EQ(got[4].Event.file->language, "md");
  EXPECT_EQ(got[4].Event.message, "Harness² executor file delete");

  // Mapping again gives the same ids; a cursor past the first turn still
  // gives the second turn's difference, not its totals.
  EXPECT_EQ(MapTrajectory(0, false, t)[3].Event.event.id, got[3].Event.event.id);
  const auto later = MapTrajectory(5, true, t);
  ASSERT_EQ(Actions(later), std::vector<std::string>{"token.usage"});
  EXPECT_EQ(later[0].Event.gen_ai->usage->input_tokens, 60);
  EXPECT_EQ(later[0].Event.event.id, got[5].Event.event.id);
}

TEST(Harness2MappingTest, CodexUsageAndItems) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> actions;
    std::function<void(const std::vector<MappedEvent>&)> check;
  };
  const Case cases[] = {
      {"totals that fall report their own values",
       {R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":50}})",
        R"({"type":"turn.completed","usage":{"input_tokens":40,"output_tokens":10}})"},
       {"token.usage", "token.usage"},
       [](const auto& g) {
         EXPECT_EQ(g[1].Event.gen_ai->usage->input_tokens, 40);
         EXPECT_EQ(g[1].Event.gen_ai->usage->output_tokens, 10);
       }},
      {"a turn without usage resets the totals",
       {R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":50}})",
        R"({"type":"turn.completed"})",
        R"({"type":"turn.completed","usage":{"input_tokens":30,"output_tokens":5}})"},
       {"token.usage", "token.usage"},
       [](const auto& g) { EXPECT_EQ(g[1].Event.gen_ai->usage->input_tokens, 30); }},
      {"declined command",
       {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"rm -rf /","aggregated_output":"  ","status":"declined"}})"},
       {"tool.failed"},
       [](const auto& g) {
         const Event& e = g[0].Event;
         EXPECT_EQ(e.message, "Harness² executor command declined");
         EXPECT_EQ(e.error->type, "command_declined");
         EXPECT_FALSE(e.content);
         EXPECT_EQ(e.command->output, "");
         EXPECT_TRUE(e.gen_ai->tool->call->result.is_null());
         EXPECT_EQ(e.event.category, "command");
       }},
      {"MCP call with an error object despite a completed status",
       {R"({"type":"item.completed","item":{"id":"m","type":"mcp_tool_call","server":"gh","tool":"create_issue","arguments":{"t":1},"result":null,"error":{"message":"denied"},"status":"completed"}})"},
       {"mcp.tool_invoked"},
       [](const auto& g) {
         const Event& e = g[0].Event;
         EXPECT_EQ(e.error->type, "tool_error");
         EXPECT_EQ(e.raw.at("error_message").text(), "denied");
         EXPECT_EQ(e.mcp->server, "gh");
         EXPECT_EQ(e.tool->name, "create_issue");
         EXPECT_TRUE(e.gen_ai->tool->call->arguments.is_object());
         EXPECT_TRUE(e.gen_ai->tool->call->result.is_null());
       }},
      {"collaboration, web search, text, errors; started and updated items ignored",
       {R"({"type":"item.started","item":{"id":"x","type":"agent_message","text":"hi"}})",
        R"({"type":"item.completed","item":{"id":"k","type":"collab_tool_call","status":"failed","prompt":"go","sender_thread_id":null}})",
        R"({"type":"item.completed","item":{"id":"w","type":"web_search"}})",
        R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"   "}})",
        R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":" done "}})",
        R"({"type":"item.completed","item":{"id":"e","type":"error","message":"bad"}})",
        R"({"type":"turn.failed","error":{"message":"boom"}})",
        R"({"type":"error","message":"stream"})",
        R"({"type":"item.completed","item":{"id":"z","type":"todo_list"}})"},
       {"tool.failed", "tool.completed", "agent.message", "session.error", "session.error",
        "session.error"},
       [](const auto& g) {
         EXPECT_EQ(g[0].Event.severity, "high");
         EXPECT_EQ(g[0].Event.tool->name, "collab");
         const Value& args = g[0].Event.gen_ai->tool->call->arguments;
         EXPECT_EQ(args.size(), 1u);
         EXPECT_EQ(args.Find("prompt")->text(), "go");
         EXPECT_EQ(g[1].Event.gen_ai->tool->call->arguments.Find("query")->text(), "");
         const Value& msgs = g[2].Event.gen_ai->output->messages;
         EXPECT_EQ(msgs.items()[0].Find("parts")->items()[0].Find("content")->text(), "done");
         EXPECT_EQ(g[2].DedupID.substr(g[2].DedupID.rfind(':') + 1), "assistant");
         EXPECT_EQ(g[3].Event.error->type, "item_error");
         EXPECT_EQ(g[3].Event.severity, "medium");
         EXPECT_EQ(g[4].Event.error->type, "turn_failed");
         EXPECT_EQ(g[4].Event.raw.at("error_message").text(), "boom");
         EXPECT_EQ(g[5].Event.error->type, "stream_error");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MapTrajectory(0, false, Traj(Ref("codex_exec", "x/t.jsonl"), c.lines));
    EXPECT_EQ(Actions(got), c.actions);
    if (Actions(got) == c.actions) c.check(got);
  }
}

TEST(Harness2MappingTest, OpenCodeRollout) {
  TrajectoryRef ref = Ref("opencode_run", "wb/office/run1/agent/oc-output.txt");
  ref.Context = RunContext{"wb", "office", "", "", "", "run1", 0, ""};
  const std::vector<std::string> lines = {
      R"({"type":"step_start","timestamp":1760000001000,"sessionID":"ses_1"})",
      R"({"type":"tool_use","timestamp":1760000002000,"sessionID":"ses_1","part":{"tool":"mcp__github__create_issue","callID":"c1","state":{"status":"completed","input":{"title":"x"},"output":"ok"}}})",
      R"({"type":"tool_use","timestamp":1760000003000,"sessionID":"ses_1","part":{"tool":"read_file","callID":"c2","state":{"status":"completed","input":{"filePath":"src/a.go"},"time":{"end":1760000003500}}}})",
      R"({"type":"tool_use","sessionID":"ses_1","part":{"tool":"apply_patch","id":"p9","state":{"status":"completed","input":{"patchText":"--- a\n+++ b\n"}}}})",
      R"({"type":"tool_use","timestamp":1760000004000,"sessionID":"ses_1","part":{"tool":"bash","callID":"c4","state":{"status":"error","input":{"command":"make"},"output":"fail","error":"exit 2","metadata":{"exit":2}}}})",
      R"({"type":"tool_use","timestamp":1760000005000,"sessionID":"ses_1","part":{"tool":"todowrite","state":{"status":"error"}}})",
      R"({"type":"step_finish","timestamp":1760000006000,"sessionID":"ses_1","part":{"tokens":{"input":100,"output":20,"reasoning":30,"total":150,"cache":{"read":5}},"cost":0.25}})",
      R"({"type":"error","timestamp":1760000007000,"sessionID":"ses_1","error":{"name":"APIError","message":"outer","data":{"message":"inner"}}})",
      R"({"type":"tool_use","sessionID":"ses_1","part":{"tool":"todowrite","state":{"status":"completed"}}})",
  };
  const auto got = MapTrajectory(0, false, Traj(ref, lines));
  ASSERT_EQ(Actions(got),
            (std::vector<std::string>{"session.started", "mcp.tool_invoked", "file.read",
                                      "file.modified", "command.executed", "tool.failed",
                                      "token.usage", "session.error", "tool.completed"}));
  EXPECT_EQ(got[0].Event.event.fidelity, "inferred");
  EXPECT_EQ(got[0].Event.timestamp, "2025-10-09T08:53:21.000000000Z");
  EXPECT_EQ(got[0].Event.session->id, "ses_1");
  EXPECT_EQ(got[0].Event.raw.at("harness2").Find("trial")->text(), "run1");
  EXPECT_EQ(got[0].Event.raw.at("harness2").Find("subset")->text(), "office");
  EXPECT_EQ(got[1].Event.mcp->tool, "mcp__github__create_issue");
  EXPECT_EQ(got[1].Event.gen_ai->tool->call->result.text(), "ok");
  // The tool's end time wins over the record's; without either, the file's.
  EXPECT_EQ(got[2].Event.timestamp, "2025-10-09T08:53:23.500000000Z");
  EXPECT_EQ(got[2].Event.file->operation, "read");
  EXPECT_EQ(got[2].Event.file->diff, "");
  EXPECT_EQ(got[3].Event.timestamp, "2025-10-09T08:53:20.000000000Z");
  EXPECT_EQ(got[3].Event.file->diff, "--- a\n+++ b\n");
  EXPECT_EQ(got[3].Event.file->diff_bytes, 12);
  EXPECT_EQ(got[3].Event.file->diff_hash, got[3].Event.content->hash);
  EXPECT_EQ(got[3].DedupID, "opencode:ses_1:4:tool.p9");
  // A failed command stays a command, marked as a tool error.
  EXPECT_EQ(got[4].Event.severity, "info");
  EXPECT_EQ(got[4].Event.error->type, "tool_error");
  EXPECT_EQ(got[4].Event.raw.at("error_message").text(), "exit 2");
  EXPECT_EQ(got[4].Event.command->exit_code, 2);
  EXPECT_EQ(got[4].Event.command->command, "make");
  EXPECT_EQ(got[5].Event.severity, "high");
  EXPECT_EQ(got[5].DedupID, "opencode:ses_1:6:tool.");
  EXPECT_EQ(got[8].DedupID, "opencode:ses_1:9:tool.");
  const auto& u = *got[6].Event.gen_ai->usage;
  EXPECT_EQ(u.output_tokens, 50);
  EXPECT_EQ(u.reasoning->output_tokens, 30);
  EXPECT_EQ(u.cache_read->input_tokens, 5);
  EXPECT_EQ(u.cost_usd, 0.25);
  EXPECT_EQ(got[7].Event.error->type, "APIError");
  EXPECT_EQ(got[7].Event.raw.at("error_message").text(), "inner");

  // Past the cursor only; the start comes once.
  EXPECT_EQ(Actions(MapTrajectory(8, true, Traj(ref, lines))),
            std::vector<std::string>{"tool.completed"});
  EXPECT_EQ(Actions(MapTrajectory(8, false, Traj(ref, lines))),
            std::vector<std::string>{"tool.completed"});
  EXPECT_EQ(Actions(MapTrajectory(0, true, Traj(ref, lines))).front(), "mcp.tool_invoked");
}

TEST(Harness2MappingTest, ToolClassesAndStepTotals) {
  struct ClassCase {
    const char* name;
    const char* status;
    const char* action;
  };
  const ClassCase classes[] = {
      {"mcp__github__create_issue", "completed", "mcp.tool_invoked"},
      {"Bash", "error", "command.executed"},
      {"PowerShell", "completed", "command.executed"},
      {"read_file", "completed", "file.read"},
      {"write", "completed", "file.created"},
      {"apply_patch", "completed", "file.modified"},
      {"MultiEdit", "completed", "file.modified"},
      {"todowrite", "completed", "tool.completed"},
      {"todowrite", "error", "tool.failed"},
      {"bashful", "completed", "tool.completed"},
  };
  for (const ClassCase& c : classes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::classifyOpenCodeTool(c.name, c.status).action, c.action);
  }
  struct UsageCase {
    int input, output, reasoning, total, want_output;
  };
  const UsageCase usages[] = {
      {100, 20, 30, 150, 50}, {100, 50, 30, 180, 80}, {100, 50, 30, 150, 50}};
  for (const UsageCase& u : usages) {
    const std::string line = fmt::format(
        R"({{"type":"step_finish","sessionID":"s","part":{{"tokens":{{"input":{},"output":{},"reasoning":{},"total":{}}}}}}})",
        u.input, u.output, u.reasoning, u.total);
    auto got = MapTrajectory(0, true, Traj(Ref("opencode_run", "o.jsonl"), {line}));
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0].Event.gen_ai->usage->output_tokens, u.want_output) << line;
  }
}

TEST(Harness2MappingTest, SessionIdsAndValueReaders) {
  // Without an id of its own a rollout's id follows its place.
  const auto a = Traj(Ref("codex_exec", "a/t.jsonl"), {R"({"type":"turn.started"})"});
  const auto b = Traj(Ref("codex_exec", "b/t.jsonl"), {R"({"type":"turn.started"})"});
  EXPECT_EQ(sessionIDOf(a), "harness2-" + crypto::Hex(crypto::Sha256("codex:a/t.jsonl").data(), 8));
  EXPECT_NE(sessionIDOf(a), sessionIDOf(b));
  EXPECT_EQ(sessionIDOf(Traj(Ref("codex_exec", "c.jsonl"),
                             {R"({"type":"thread.started","thread_id":"  "})",
                              R"({"type":"thread.started","thread_id":"t2"})"})),
            "t2");

  const Value obj = *json::Parse(
      R"({"a":12.0,"b":12.5,"c":" 42 ","d":"x","e":4294967296,"f":-1,"g":9007199254740994,"h":true})");
  struct NumCase {
    const char* key;
    int64_t value;
    bool ok;
  };
  const NumCase nums[] = {{"a", 12, true}, {"b", 0, false},         {"c", 42, true},
                          {"d", 0, false}, {"e", 4294967296, true}, {"g", 0, false},
                          {"h", 0, false}, {"none", 0, false}};
  for (const NumCase& n : nums) {
    SCOPED_TRACE(n.key);
    EXPECT_EQ(detail::num(&obj, n.key), std::make_pair(n.value, n.ok));
  }
  EXPECT_EQ(detail::exitCode(&obj, "e"), std::nullopt);
  EXPECT_EQ(detail::exitCode(&obj, "f"), -1);
  // A cut never splits a character.
  const std::string text = std::string(1999, 'a') + "\xC3\xA9";
  EXPECT_EQ(detail::truncate(text, 2000), std::string(1999, 'a'));
  EXPECT_EQ(detail::truncate("abc", 3), "abc");
  EXPECT_EQ(detail::fileLanguage("dir.v2/Makefile"), "");
  EXPECT_EQ(detail::fileLanguage("a/b.tar.gz"), "gz");
  EXPECT_EQ(detail::outputText(nullptr), "");
  const Value arr = *json::Parse(R"([1,"<"])");
  EXPECT_EQ(detail::outputText(&arr), R"([1,"\u003c"])");
}

}  // namespace
}  // namespace wispen::harness2session
