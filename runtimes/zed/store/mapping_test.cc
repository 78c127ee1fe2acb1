#include "runtimes/zed/store/mapping.h"

#include <gtest/gtest.h>

#include "runtimes/zed/store/uuid_test.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::zedsession {
namespace {

// 2026-12-01T00:00:00Z
const auto kMappingNow = std::chrono::system_clock::time_point(std::chrono::seconds(1796083200));

Thread Decode(const std::string& messages, const std::string& id = "T") {
  Thread t;
  t.ID = id;
  t.UpdatedAt = "2024-05-01T10:00:00Z";
  EXPECT_TRUE(detail::decodeThread(R"({"version":"0.3.0","title":" J ","messages":[)" + messages +
                                       R"(],"model":{"provider":"zed.dev","model":"m"}})",
                                   t));
  return t;
}

// "key@index" per mapped event, the key recovered through its id.
std::vector<std::string> Keys(const std::vector<MappedEvent>& events, const std::string& thread,
                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& m : events) {
    std::string found = "?";
    for (const auto& k : candidates) {
      if (testid::Uuid5(thread + ":" + k) == m.Event.event.id) found = k;
    }
    out.push_back(found + "@" + std::to_string(m.MessageIndex));
  }
  return out;
}

const char* kUser1 = R"({"User":{"id":"u1","content":[{"Text":"one"}]}})";
const char* kUser2 = R"({"User":{"id":"u2","content":[{"Text":"two"}]}})";
const char* kTwoTexts = R"({"Agent":{"content":[{"Text":"a"},{"Text":"b"}]}})";

TEST(ZedMappingTest, TurnsOrdinalsAndFirstIndex) {
  testutil::Override clock{sys::Now, [] { return kMappingNow; }};
  const std::vector<std::string> keys = {
      "session.started",         "turn:u1:prompt",          "turn:u2:prompt",
      "turn:u2:agent.message:1", "turn:u2:agent.message:2", "turn:u2:agent.message:3",
      "msg:0:agent.message:1",   "msg:0:prompt",            "msg:1:agent.message:1",
      "turn:u1:agent.reasoning:1", "turn:u1:tool.1",        "turn:u1:tool.2",
      "turn:u1:tool:abc",        "turn:u2:agent.message:4"};
  struct Case {
    const char* name;
    std::string messages;
    int64_t first;
    bool started;
    std::vector<std::string> want;
  } cases[] = {
      {"agent before any prompt", kTwoTexts, 0, true,
       {"msg:0:agent.message:1@0", "?@0"}},
      {"two prompts then one reply", std::string(kUser1) + "," + kUser2 + "," + kTwoTexts, 0, false,
       {"session.started@-1", "turn:u1:prompt@0", "turn:u2:prompt@1", "turn:u2:agent.message:1@2",
        "turn:u2:agent.message:2@2"}},
      {"empty prompt id", R"({"User":{"id":"","content":[{"Text":"x"}]}},{"Agent":{"content":[{"Text":"y"}]}})",
       0, true, {"msg:0:prompt@0", "msg:1:agent.message:1@1"}},
      {"from index 3 the turn's ordinals go on",
       std::string(kUser2) + "," + kTwoTexts + ",\"Resume\"," + R"({"Agent":{"content":[{"Text":"c"}]}})",
       3, false, {"session.started@-1", "turn:u2:agent.message:3@3"}},
      {"tools without ids and with a padded id",
       std::string(kUser1) +
           R"(,{"Agent":{"content":[{"Thinking":{"text":"t"}},{"ToolUse":{"id":"","name":"grep"}},{"ToolUse":{"name":"grep"}},{"ToolUse":{"id":"abc ","name":"grep"}},{"Text":"  "}]}})",
       1, true,
       {"turn:u1:agent.reasoning:1@1", "turn:u1:tool.1@1", "turn:u1:tool.2@1", "turn:u1:tool:abc@1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thread t = Decode(c.messages);
    auto events = MapSession(c.first, c.started, t);
    auto got = Keys(events, "T", keys);
    if (std::string(c.name) == "agent before any prompt") {
      // The second block of the same turn is ordinal 2.
      EXPECT_EQ(events.at(1).Event.event.id, testid::Uuid5("T:msg:0:agent.message:2"));
      got[1] = "?@0";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ZedMappingTest, EventFields) {
  testutil::Override clock{sys::Now, [] { return kMappingNow; }};
  Thread t = Decode(
      std::string(R"({"User":{"id":"u1","content":[{"Text":" look "},{"Mention":{"uri":{"path":"/src/a.rs"},"content":"..."}}]}},)") +
      R"({"Agent":{"content":[{"Text":"hi"},)"
      R"({"ToolUse":{"id":"t1","name":"Terminal","input":{"command":"ls","cd":"/tmp"}}},)"
      R"({"ToolUse":{"id":"t2","name":"read_file","input":{"abs_path":"/src/a.rs"}}},)"
      R"({"ToolUse":{"id":"t3","name":"grep","raw_input":"{\"regex\":\"x\"}"}}],)"
      R"("tool_results":{"t1":{"content":"out\r\nCommand executed successfully\r\n"},"t3":{"is_error":true,"content":[{"Text":"bad"}]}}}})");
  t.Title = "";
  t.CreatedAt = "";
  auto events = MapSession(0, false, t);
  ASSERT_EQ(events.size(), 6u);
  for (const auto& m : events) {
    EXPECT_EQ(m.Event.harness.name, "zed_agent");
    EXPECT_EQ(m.Event.harness.collection_method, "poll");
    EXPECT_EQ(m.Event.origin, "local");
    EXPECT_EQ(m.Event.event.fidelity, "observed");
    EXPECT_EQ(m.Event.timestamp, "2024-05-01T10:00:00.000000000Z");  // no created_at: updated_at
    EXPECT_EQ(m.Event.session->id, "T");
    EXPECT_EQ(m.Event.model, "m");
  }
  const auto& start = events[0].Event;
  EXPECT_EQ(json::Encode(start.raw.at("zed")),
            R"({"model_provider":"zed.dev","thread_version":"0.3.0","title":"J"})");
  const auto& prompt = events[1].Event;
  EXPECT_EQ(prompt.prompt->text, "look");
  EXPECT_EQ(json::Encode(prompt.raw.at("zed")), R"({"mentions":["/src/a.rs"],"message_index":0})");
  EXPECT_EQ(json::Encode(prompt.gen_ai->input->messages),
            R"([{"parts":[{"content":"look","type":"text"}],"role":"user"}])");
  const auto& reply = events[2].Event;
  EXPECT_EQ(reply.event.action, "agent.message");
  EXPECT_EQ(reply.prompt->id, "u1");
  const auto& cmd = events[3].Event;
  EXPECT_EQ(cmd.event.action, "command.executed");
  EXPECT_EQ(cmd.event.category, "command");
  EXPECT_EQ(cmd.message, "Zed Agent command executed");
  EXPECT_EQ(cmd.command->command, "ls");
  EXPECT_EQ(cmd.tool->command, "ls");
  EXPECT_EQ(cmd.command->exit_code, 0);
  EXPECT_EQ(cmd.command->output, "out\nCommand executed successfully");
  EXPECT_EQ(cmd.session->working_directory, "/tmp");
  EXPECT_EQ(json::Encode(cmd.gen_ai->tool->call->result), R"("out\nCommand executed successfully")");
  const auto& read = events[4].Event;
  EXPECT_EQ(read.event.action, "file.read");
  EXPECT_EQ(read.message, "Zed Agent file activity");
  EXPECT_EQ(read.file->path, "/src/a.rs");
  EXPECT_EQ(read.file->operation, "read");
  const auto& other = events[5].Event;
  EXPECT_EQ(other.event.action, "tool.invoked");
  EXPECT_FALSE(other.file);
  EXPECT_EQ(json::Encode(other.gen_ai->tool->call->arguments), R"({"regex":"x"})");
  EXPECT_EQ(json::Encode(other.raw.at("zed")), R"({"message_index":1,"tool_error":true})");

  // A thread without a folder takes its start time from updated_at; with a
  // folder the command keeps it.
  t.WorkingDirectory = "/repo";
  EXPECT_EQ(MapSession(0, true, t)[2].Event.session->working_directory, "/repo");
}

TEST(ZedMappingTest, ToolActionsAndTerminalResults) {
  struct ActionCase {
    const char* name;
    const char* action;
  } actions[] = {{" Terminal ", "command.executed"}, {"read_file", "file.read"},
                 {"EDIT_FILE", "file.modified"},     {"move_path", "file.modified"},
                 {"write_file", "file.created"},      {"copy_path", "file.created"},
                 {"create_directory", "file.created"}, {"delete_path", "file.deleted"},
                 {"grep", "tool.invoked"}};
  for (const auto& c : actions) EXPECT_EQ(actionForTool(c.name), c.action) << c.name;

  struct ResultCase {
    const char* text;
    const char* output;
    std::optional<int64_t> code;
  } results[] = {
      {"x\r\nCommand executed successfully\r\n", "x\nCommand executed successfully", 0},
      {"Command \"make\" failed with exit code -2\n", "Command \"make\" failed with exit code -2", -2},
      {"log\nCommand ls failed with exit code 1 and failed with exit code 7\n",
       "log\nCommand ls failed with exit code 1 and failed with exit code 7", 7},
      {"Command failed with exit code 3", "Command failed with exit code 3", std::nullopt},
      {"Command x failed with exit code 99999999999999999999\nCommand executed successfully",
       "Command x failed with exit code 99999999999999999999\nCommand executed successfully", 0},
      {"just output\r\n\r\n", "just output", std::nullopt},
  };
  for (const auto& c : results) {
    auto r = detail::parseTerminalResult(c.text);
    EXPECT_EQ(r.output, c.output) << c.text;
    EXPECT_EQ(r.exit_code, c.code) << c.text;
  }
}

TEST(ZedMappingTest, UsageEvents) {
  Thread t = Decode(kUser1);
  auto e = TokenUsageEvent(TokenUsage{50, 0, 0, 0}, TokenUsage{150, 10, 0, 0}, t, "u1");
  EXPECT_EQ(e.event.id, testid::Uuid5("T:token.usage:150:10:0:0"));
  EXPECT_EQ(e.event.action, "token.usage");
  EXPECT_EQ(e.event.category, "metric");
  EXPECT_EQ(e.message, "Zed Agent token usage observed");
  EXPECT_EQ(e.prompt->id, "u1");
  EXPECT_TRUE(e.raw.empty());
  EXPECT_EQ(e.gen_ai->usage->input_tokens, 50);
  EXPECT_FALSE(e.gen_ai->usage->output_tokens);
  EXPECT_FALSE(e.gen_ai->usage->cache_read);
  auto r = RequestTokenUsageEvent(TokenUsage{1, 2, 3, 4}, TokenUsage{5, 6, 7, 8}, t, "u1");
  EXPECT_EQ(r.event.id, testid::Uuid5("T:token.usage:req:u1:5:6:7:8"));
  EXPECT_EQ(r.gen_ai->usage->cache_creation->input_tokens, 3);
  EXPECT_EQ(r.gen_ai->usage->cache_read->input_tokens, 4);
  EXPECT_EQ(zedEventID("x"), testid::Uuid5("x"));
}

}  // namespace
}  // namespace wispen::zedsession
