// fx frames to events: a fixture session end to end with ids checked against
// an independent UUIDv5, the cursor inputs, tool classification, files and
// diffs, token deltas and usage checkpoints.
#include "runtimes/fx/store/mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::fxsession {
namespace {

namespace mo = morvellanobserve;

// Version-5 UUID computed here from SHA-1, apart from the code under test.
std::string Uuid5Hex(std::string_view key) {
  const unsigned char ns[16] = {0x3a, 0x7c, 0x1f, 0x4b, 0x5a, 0x2c, 0x8e, 0x6d,
                                0x0d, 0x3f, 0x61, 0x9b, 0x2a, 0x8c, 0x5e, 0x14};
  std::string data(reinterpret_cast<const char*>(ns), 16);
  data += key;
  crypto::Sha1Digest d = crypto::Sha1(data);
  d[6] = static_cast<uint8_t>((d[6] & 0x0f) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", d[i]);
  }
  return hex;
}

Event MapFrame(uint64_t seq, const std::string& kind, const std::string& payload,
            const std::string& generation = "g1") {
  auto e = DecodeEnvelope(fmt::format(
      R"({{"schema_version":1,"log_generation":"{}","seq":{},"timestamp_ms":1767607200000,"kind":"{}","payload":{}}})",
      generation, seq, kind, payload));
  EXPECT_TRUE(e) << e.error().Message();
  return e ? *e : Event{};
}

SessionRef Ref() {
  SessionRef ref;
  ref.ID = "s1";
  ref.Manifest = Manifest{};
  ref.Manifest->SchemaVersion = 3;
  ref.Manifest->WorkspaceRoot = "/w";
  return ref;
}

std::vector<std::string> Actions(const std::vector<MappedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Event.event.action);
  return out;
}

const std::string kTurn =
    R"({"total_input_tokens":100,"total_output_tokens":20,"turn":{"kind":"normal",)"
    R"("user":{"text":{"encoding":"base64","data":"cnVuIHRoZSB0ZXN0cw=="}},"assistant":"done",)"
    R"("execution":{"tool_steps":[{"tool_calls":[{"id":"c1","name":"run_command","arguments_json":"{\"command\":\"make test\"}"}],)"
    R"("tool_results":[{"tool_call_id":"c1","tool_name":"run_command","status":"success","output":"ok",)"
    R"("command_process_presentation":{"kind":"exit_code","value":0}}]}]}}})";

TEST(FxMapping, FixtureSession) {
  std::vector<Event> frames = {
      MapFrame(1, "session_started", R"({"id":"s1","created_at_ms":1767607100000,"preferences":{"model":"openai/GPT-5","provider":"openai"}})"),
      MapFrame(2, "history_turn_committed", kTurn),
  };
  auto events = MapSession(Ref(), frames, 0, false);
  EXPECT_EQ(Actions(events), (std::vector<std::string>{"session.started", "prompt.submitted",
                                                       "command.executed", "agent.message",
                                                       "token.usage"}));
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::string> keys = {"s1:g1:1:session.started", "s1:g1:2:turn.1.prompt",
                                         "s1:g1:2:turn.1.step.0.call.0.result",
                                         "s1:g1:2:turn.1.assistant", "s1:g1:2:turn.1.usage"};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(events[i].DedupID, keys[i]);
    EXPECT_EQ(events[i].Event.event.id, Uuid5Hex(keys[i]));
    EXPECT_EQ(events[i].Event.harness.name, "vercel_fx");
    EXPECT_EQ(events[i].Event.harness.collection_method, "poll");
    EXPECT_EQ(events[i].Event.session->working_directory, "/w");
    EXPECT_EQ(events[i].Event.model, "gpt-5");
    EXPECT_EQ(events[i].Event.gen_ai->provider->name, "openai");
  }
  EXPECT_EQ(events[0].Event.message, "fx session started");
  EXPECT_EQ(events[0].Event.timestamp, mo::FormatTimestamp(std::chrono::system_clock::time_point(
                                           std::chrono::milliseconds(1767607100000))));
  EXPECT_EQ(events[1].Event.prompt->text, "run the tests");
  const mo::Event& cmd = events[2].Event;
  EXPECT_EQ(cmd.command->command, "make test");
  EXPECT_EQ(cmd.command->exit_code, 0);
  EXPECT_EQ(cmd.command->output, "ok");
  EXPECT_EQ(cmd.tool->name, "run_command");
  EXPECT_EQ(cmd.gen_ai->tool->call->id, "c1");
  EXPECT_EQ(cmd.raw.at("fx").Find("process_outcome")->text(), "exit_code");
  EXPECT_EQ(events[4].Event.gen_ai->usage->input_tokens, 100);
  EXPECT_EQ(events[4].Event.gen_ai->usage->output_tokens, 20);

  // Mapping again gives the same ids; a cursor past the first turn and the
  // started flag suppress what was written.
  auto again = MapSession(Ref(), frames, 0, false);
  EXPECT_EQ(again[2].Event.event.id, events[2].Event.event.id);
  EXPECT_TRUE(MapSession(Ref(), frames, 2, false).empty());
  EXPECT_EQ(MapSession(Ref(), frames, 0, true).size(), 4u);
}

TEST(FxMapping, CursorAndTurnNumbers) {
  const std::string turn = R"({"total_input_tokens":%IN%,"turn":{"kind":"normal","user":{"text":"t"}}})";
  auto with = [&](int in) {
    std::string t = turn;
    t.replace(t.find("%IN%"), 4, std::to_string(in));
    return t;
  };
  std::vector<Event> frames = {
      MapFrame(1, "session_started", R"({"workspace_root":"/started"})"),
      MapFrame(2, "history_turn_committed", with(100)),
      MapFrame(3, "history_turn_committed", with(160)),
      MapFrame(4, "history_turn_committed", with(150)),
      MapFrame(5, "workspace_rebound", R"({"previous_workspace_root":"/started","workspace_root":"/next"})"),
  };
  auto all = MapSession(Ref(), frames, 0, false);
  std::vector<int64_t> inputs;
  for (const auto& e : all) {
    if (e.Event.event.action == "token.usage") inputs.push_back(*e.Event.gen_ai->usage->input_tokens);
  }
  EXPECT_EQ(inputs, (std::vector<int64_t>{100, 60}));

  auto tail = MapSession(Ref(), frames, 3, true);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].DedupID, "s1:g1:4:turn.3.prompt");
  EXPECT_EQ(tail[0].Event.session->working_directory, "/started");
  EXPECT_EQ(tail[1].Event.event.action, "session.context");
  EXPECT_EQ(tail[1].Event.session->working_directory, "/next");
}

TEST(FxMapping, ToolClassification) {
  auto result = [](const std::string& name, const std::string& status,
                   const std::string& extra = "") {
    return fmt::format(R"({{"tool_call_id":"c1","tool_name":"{}","status":"{}"{}}})", name, status,
                       extra);
  };
  struct Case {
    std::string name, status, result_extra, files;
    std::string action, severity, error, operation;
  } cases[] = {
      {"  MCP_Linear_Create ", "success", "", "", "mcp.tool_invoked", "info", "", ""},
      {"mcp_features", "success", "", "", "tool.completed", "info", "", ""},
      {"run_command", "failure", "", "", "command.executed", "info", "tool_execution_failed", ""},
      {"other", "failure", "", "", "tool.failed", "high", "tool_execution_failed", ""},
      {"rm", "success", "", R"({"path":"a/b.rs","tool_call_id":"c1","action":"delete"})",
       "file.modified", "info", "", "delete"},
      {"edit", "success", "", R"({"path":"a.go","tool_call_id":"c1","action":"edit"})",
       "file.modified", "info", "", "modify"},
      {"read", "success", "", R"({"path":"a.go","tool_call_id":"c1","action":"search"})",
       "file.read", "info", "", "read"},
      {"write", "success", R"(,"committed_file_presentation":{"path":"n.txt","kind":"added"})", "",
       "file.created", "info", "", "create"},
  };
  for (const Case& c : cases) {
    const std::string payload = fmt::format(
        R"({{"turn":{{"execution":{{"tool_steps":[{{"tool_calls":[{{"id":"c1","name":"x","arguments_json":"[1]"}}],"tool_results":[{}]}}],"files":[{}]}}}}}})",
        result(c.name, c.status, c.result_extra), c.files);
    auto events = MapSession(Ref(), {MapFrame(1, "history_turn_committed", payload)}, 0, false);
    ASSERT_EQ(events.size(), 1u) << c.name;
    const mo::Event& e = events[0].Event;
    EXPECT_EQ(e.event.action, c.action) << c.name;
    EXPECT_EQ(e.severity, c.severity) << c.name;
    EXPECT_EQ(e.error ? e.error->type : "", c.error) << c.name;
    EXPECT_EQ(e.tool->name, c.name);
    EXPECT_EQ(e.gen_ai->tool->call->arguments.Find("raw")->text(), "[1]");
    if (c.action == "mcp.tool_invoked") {
      EXPECT_EQ(e.mcp->tool, c.name);
    }
    if (!c.operation.empty()) {
      EXPECT_EQ(e.file->operation, c.operation) << c.name;
    }
  }
}

TEST(FxMapping, CallsWithoutResultsAndFiles) {
  const std::string payload =
      R"({"turn":{"kind":"interrupted","tool_call":{"id":"open","name":"run_command","arguments_json":"null"},)"
      R"("execution":{"tool_steps":[{"tool_calls":[{"id":"a","name":"edit","arguments_json":" "},{"id":"b","name":"edit"}],)"
      R"("tool_results":[{"tool_call_id":"b","tool_name":"edit","status":"success","committed_file_presentation":)"
      R"({"path":"src\\lib.rs","kind":"modified","lines":[{"kind":"context","text":"a"},{"kind":"deletion","text":"b"},)"
      R"({"kind":"addition","text":"c"},{"kind":"elision"}]}}]}]}}})";
  auto events = MapSession(Ref(), {MapFrame(7, "history_turn_committed", payload)}, 0, false);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].DedupID, "s1:g1:7:turn.1.step.0.call.0.invoked");
  EXPECT_EQ(events[0].Event.raw.at("fx").Find("result_missing")->text(), "no_result");
  EXPECT_EQ(events[1].DedupID, "s1:g1:7:turn.1.step.0.call.1.result");
  EXPECT_EQ(events[1].Event.file->diff, " a\n-b\n+c\n...\n");
  EXPECT_EQ(events[1].Event.file->language, "rs");
  EXPECT_EQ(events[1].Event.file->operation, "modify");
  EXPECT_EQ(events[1].Event.file->diff_bytes, 13);
  EXPECT_EQ(events[2].DedupID, "s1:g1:7:turn.1.step.-1.call.0.invoked");
  EXPECT_EQ(events[2].Event.raw.at("fx").Find("result_missing")->text(), "interrupted");
  EXPECT_TRUE(events[2].Event.gen_ai->tool->call->arguments.is_null());

  EXPECT_EQ(pathLanguage("a.d/Makefile"), "");
  EXPECT_EQ(pathLanguage("C:\\src\\main.rs"), "rs");
}

TEST(FxMapping, UsageCheckpoints) {
  std::vector<Event> frames = {
      MapFrame(3, "usage_checkpointed", R"({"usage":{"cache_read_tokens":50,"total_cost":0.5}})"),
      MapFrame(4, "usage_checkpointed", R"({"usage":{"cache_read_tokens":80,"total_cost":0.75}})"),
      MapFrame(5, "usage_checkpointed", R"({"usage":{"cache_read_tokens":80,"total_cost":0.75}})"),
  };
  auto events = MapSession(Ref(), frames, 0, true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].DedupID, "s1:g1:3:usage.3");
  EXPECT_EQ(events[0].Event.gen_ai->usage->cache_read->input_tokens, 50);
  EXPECT_DOUBLE_EQ(*events[0].Event.gen_ai->usage->cost_usd, 0.5);
  EXPECT_FALSE(events[0].Event.raw.at("fx").Find("reported_as_delta_from_prior")->AsBool());
  EXPECT_EQ(events[1].Event.gen_ai->usage->cache_read->input_tokens, 30);
  EXPECT_DOUBLE_EQ(*events[1].Event.gen_ai->usage->cost_usd, 0.25);
  EXPECT_TRUE(events[1].Event.raw.at("fx").Find("reported_as_delta_from_prior")->AsBool());
  EXPECT_FALSE(events[1].Event.gen_ai->usage->input_tokens);
}

}  // namespace
}  // namespace wispen::fxsession
