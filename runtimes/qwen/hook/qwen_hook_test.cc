// Qwen Code's hooks as Qwen Code runs them: the built `wispen-hooks` with
// `--platform qwen` on the payloads a real Qwen Code run sent
// (testdata/hook-payloads.jsonl, one payload a line, in the order it fired).
#include "runtimes/qwen/hook/qwen_hook.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/hookhandler/process_test.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using proctest::Lines;
using proctest::Q;
using proctest::Text;

const std::string kQwenHooks = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen-hooks";
const fs::path kPayloads =
    fs::path(WISPEN_SOURCE_DIR) / "runtimes" / "qwen" / "testdata" / "hook-payloads.jsonl";

// The command word the installed Qwen Code hooks run for each hook event.
const std::map<std::string, std::string> kCommandOf = {
    {"SessionStart", "session-start"},
    {"UserPromptSubmit", "prompt-submit"},
    {"PreToolUse", "pre-tool"},
    {"PostToolUse", "post-tool"},
    {"Stop", "stop"},
};

class QwenHookTest : public testutil::TempHomeTest {
 protected:
  // Every payload of the fixture whose hook event is installed, run in
  // order into one log; the log's lines.
  std::vector<json::Value> RunAll() {
    const fs::path log = TempDir() / "log" / "rt.jsonl";
    const std::string text = testutil::ReadFileOrDie(kPayloads);
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      const std::string line = text.substr(start, nl - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      auto payload = json::Parse(line);
      EXPECT_TRUE(payload) << line;
      if (!payload) continue;
      auto it = kCommandOf.find(Text(*payload, {"hook_event_name"}));
      if (it == kCommandOf.end()) continue;
      const std::string cmd =
          "env -u WISPEN_POLICY_PROVIDER -u WISPEN_ORIGIN HOME=" + Q(Home().string()) + " " +
          Q(kQwenHooks) + " --platform qwen --log " + Q(log.string()) + " " + it->second;
      proctest::Ran ran = proctest::Shell(TempDir() / "scratch", cmd, line);
      EXPECT_EQ(ran.status, 0) << it->second << ": " << ran.err;
    }
    return Lines(log);
  }
};

TEST_F(QwenHookTest, RecordsTheModelsCallIdsTheFinalReplyAndOnePrompt) {
  const std::vector<json::Value> events = RunAll();
  ASSERT_FALSE(events.empty());
  std::vector<std::string> call_ids, prompts, replies;
  for (const json::Value& e : events) {
    EXPECT_EQ(Text(e, {"session", "id"}), "55b3f3eb-2b18-44dc-866c-043d93de768c");
    const std::string action = Text(e, {"event", "action"});
    if (const std::string id = Text(e, {"gen_ai", "tool", "call", "id"}); !id.empty()) {
      call_ids.push_back(id);
    }
    if (action == "prompt.submitted") prompts.push_back(Text(e, {"prompt", "text"}));
    if (action == "agent.message") replies.push_back(json::Encode(e));
  }
  // The model's call ids (the chat file's functionCall ids), never Qwen
  // Code's own tool_use_id, before and after each call.
  EXPECT_EQ(call_ids, (std::vector<std::string>{"call_scripted000001", "call_scripted000001",
                                                "call_scripted000003", "call_scripted000003"}));
  // The continuations after tool results fire UserPromptSubmit with an empty
  // prompt: only the user's prompt is recorded.
  EXPECT_EQ(prompts, std::vector<std::string>{"Run the scripted steps."});
  // The Stop payload's last_assistant_message is the turn's final reply.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("All done."), std::string::npos) << replies[0];
}

}  // namespace
}  // namespace wispen::hookhandler
