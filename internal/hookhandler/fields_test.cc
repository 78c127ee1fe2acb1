#include "internal/hookhandler/fields.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"

namespace wispen::hookhandler {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFileOrDie;

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

class FieldsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    hookhandler::Run() = RunState{};
    ResetProcessStateForTesting();
  }
};

TEST_F(FieldsTest, NormalizeToolString) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {{R"("  x ")", "x"},          {R"("\" q \"")", "q"},
                        {R"("\"a\"b\"")", "\"a\"b\""}, {"12.50", "12.50"},
                        {"true", "true"},             {"null", ""},
                        {R"("<nil>")", ""},           {R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"}};
  for (const Case& c : cases) {
    json::Value v = J(c.json);
    EXPECT_EQ(normalizeToolString(&v), c.want) << c.json;
  }
}

TEST_F(FieldsTest, ClaudeBashResult) {
  json::Value fields = json::Value::Object();
  EXPECT_TRUE(applyClaudeBashResult(fields, " bash ", J(R"({"error":"Exit code 2\nboom","interrupted":true})")));
  EXPECT_EQ(json::Encode(*fields.Find("command")), R"({"exit_code":2,"output":"boom"})");
  EXPECT_EQ(json::Encode(*fields.Find("raw")), R"({"claude_interrupted":true})");
  EXPECT_NE(fields.Find("content"), nullptr);

  json::Value other = json::Value::Object();
  EXPECT_FALSE(applyClaudeBashResult(other, "Bash", J(R"({"error":"boom\nmore"})")));
  EXPECT_EQ(other.Find("command"), nullptr);

  json::Value ok = json::Value::Object();
  EXPECT_FALSE(applyClaudeBashResult(ok, "Bash", J(R"({"stdout":"out","stderr":"err"})")));
  EXPECT_EQ(json::Encode(*ok.Find("command")), R"({"output":"out\nerr"})");
}

TEST_F(FieldsTest, ToolSections) {
  json::Value f = toolFieldsWithResponse("mcp__github__create_issue", J(R"({"title":"t"})"),
                                         json::Value());
  EXPECT_EQ(detail::TextAt(f, {"mcp", "server"}), "github");
  EXPECT_EQ(detail::TextAt(f, {"mcp", "tool"}), "create_issue");
  EXPECT_EQ(detail::TextAt(f, {"mcp", "method", "name"}), "tools/call");
  EXPECT_EQ(detail::TextAt(f, {"gen_ai", "operation", "name"}), "execute_tool");
  EXPECT_EQ(detail::TextAt(f, {"gen_ai", "tool", "name"}), "create_issue");

  json::Value colon = toolFieldsWithResponse("mcp:search", json::Value::Object(), json::Value());
  EXPECT_EQ(detail::TextAt(colon, {"mcp", "server"}), "");
  EXPECT_EQ(detail::TextAt(colon, {"mcp", "tool"}), "search");

  json::Value bash = toolFieldsWithResponse("Bash", J(R"({"command":"ls -la"})"), json::Value());
  EXPECT_EQ(json::Encode(bash), R"({"command":{"command":"ls -la"},"tool":{"command":"ls -la","name":"Bash"}})");

  json::Value file = toolFieldsWithResponse("Read", J(R"({"file_path":"/w/.bashrc"})"), json::Value());
  EXPECT_EQ(json::Encode(*file.Find("file")), R"({"language":"bashrc","operation":"read","path":"/w/.bashrc"})");
  json::Value nolang = toolFieldsWithResponse("Write", J(R"({"path":"/a.b/c"})"), json::Value());
  EXPECT_EQ(json::Encode(*nolang.Find("file")), R"({"operation":"create","path":"/a.b/c"})");

  EXPECT_EQ(actionForTool("PostToolUse", "Edit", json::Value()), "file.modified");
  EXPECT_EQ(actionForTool("PostToolUse", "edit", json::Value()), "tool.invoked");
  EXPECT_EQ(actionForTool("", "ReadManyFiles", json::Value()), "file.read");
  EXPECT_EQ(actionForTool("", "run_shell", json::Value()), "command.executed");
  EXPECT_EQ(actionForTool("afterFileEdit", "anything", json::Value()), "file.modified");
}

TEST_F(FieldsTest, PromptIDs) {
  json::Value f = json::Value::Object();
  applyPromptID(f, J(R"({"turn_id":"t","prompt.id":"p"})"));
  EXPECT_EQ(detail::TextAt(f, {"prompt", "id"}), "p");
  applyPromptID(f, J(R"({"prompt_id":"other"})"));
  EXPECT_EQ(detail::TextAt(f, {"prompt", "id"}), "p");
}

// The transcript is read backwards in 64 KiB chunks; the newest line with a
// prompt id starts before the last chunk's start and must still be found
// whole, and an id further back than 1 MiB is not looked for.
TEST_F(FieldsTest, TranscriptPromptIDAcrossChunks) {
  const fs::path path = TempDir() / "t.jsonl";
  std::string older = R"({"type":"user","promptId":"old"})" "\n";
  // The chunk boundary falls inside the padding, before the key.
  std::string newest = R"({"type":"user","pad":")" + std::string(200, 'p') + R"(","promptId":" new "})" "\n";
  std::string tail = R"({"type":"assistant","text":")" + std::string(64 * 1024 - 100, 'a') + "\"}\n";
  std::string broken = R"({"promptId":"broken)" "\n";
  WriteFileOrDie(path, older + newest + broken + tail);
  EXPECT_EQ(claudeTranscriptPromptID(path.string()), "new");

  const fs::path far = TempDir() / "far.JSONL";
  WriteFileOrDie(far, older + std::string(1024 * 1024 + 10, ' ') + "\n");
  EXPECT_EQ(claudeTranscriptPromptID(far.string()), "");
  EXPECT_EQ(claudeTranscriptPromptID((TempDir() / "t.json").string()), "");

  hookhandler::Run().platform = "claude";
  json::Value fields = json::Value::Object();
  applyPromptID(fields, J(R"({"hook_event_name":"PostToolUse","transcript_path":")" +
                          path.string() + "\"}"));
  EXPECT_EQ(detail::TextAt(fields, {"prompt", "id"}), "new");
  json::Value none = json::Value::Object();
  applyPromptID(none, J(R"({"hook_event_name":"UserPromptSubmit","transcript_path":")" +
                        path.string() + "\"}"));
  EXPECT_EQ(none.Find("prompt"), nullptr);
}

TEST_F(FieldsTest, HandoffMarkerGivesASecondRecord) {
  std::vector<json::Value> written;
  testutil::Override seam{writeEndpointJSONFile,
                          [&](const std::string&, const json::Value& ev) -> Status {
                            written.push_back(ev);
                            return {};
                          }};
  SetEnv("WISPEN_ENDPOINT_LOG", (TempDir() / "rt.jsonl").string());
  const std::string prompt =
      "continue " + morvellanobserve::HandoffMarker("codex", "abc-1") + " please";
  json::Value fields = sessionFieldsForPlatform(J(R"({"cwd":"/w"})"), "s1", "claude");
  setPromptFields(fields, prompt);
  auto logger = NewHookLogger("prompt-submit", "claude", "s1");
  emitPromptSubmitted(logger, J(R"({"cwd":"/w","session_id":"s1"})"), fields, prompt);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(detail::TextAt(written[0], {"event", "action"}), "prompt.submitted");
  EXPECT_EQ(detail::TextAt(written[0], {"prompt", "text"}), prompt);
  EXPECT_NE(detail::Path(written[0], {"gen_ai", "input", "messages"}), nullptr);
  const json::Value& link = written[1];
  EXPECT_EQ(detail::TextAt(link, {"event", "action"}), "session.handoff");
  EXPECT_EQ(detail::TextAt(link, {"message"}), "Session continued from a codex_cli session");
  EXPECT_EQ(detail::TextAt(link, {"handoff", "source_session_id"}), "abc-1");
  EXPECT_EQ(link.Find("prompt"), nullptr);
  EXPECT_EQ(link.Find("content"), nullptr);
  EXPECT_EQ(detail::Path(link, {"gen_ai", "input"}), nullptr);
  EXPECT_EQ(detail::TextAt(link, {"session", "working_directory"}), "/w");
}

TEST_F(FieldsTest, AssistantMessageAndEditRecord) {
  EXPECT_FALSE(assistantMessageEvent(json::Value::Object(), "  \n").has_value());
  auto msg = assistantMessageEvent(json::Value::Object(), "done");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(json::Encode(*detail::Path(*msg, {"gen_ai", "output"})),
            R"({"messages":[{"parts":[{"content":"done","type":"text"}],"role":"assistant"}]})");

  std::vector<json::Value> written;
  testutil::Override seam{writeEndpointJSONFile,
                          [&](const std::string&, const json::Value& ev) -> Status {
                            written.push_back(ev);
                            return {};
                          }};
  SetEnv("WISPEN_ENDPOINT_LOG", (TempDir() / "rt.jsonl").string());
  SetEnv("WISPEN_DISABLE_GIT_METADATA", "yes");
  evaluationParams edit;
  edit.sessionID = "s1";
  edit.toolName = "Edit";
  edit.filePath = "/w/src/app.py";
  edit.diffStr = "--- a/app.py\n+++ b/app.py\n@@ -1,1 +1,1 @@\n-a\n+b";
  recordLocalEdit(edit, J(R"({"tool_use_id":"tu1"})"), NewHookLogger("post-tool", "claude", "s1"));
  ASSERT_EQ(written.size(), 1u);
  const json::Value& ev = written[0];
  EXPECT_EQ(detail::TextAt(ev, {"event", "action"}), "file.modified");
  EXPECT_EQ(json::Encode(*ev.Find("file")), R"({"language":"py","operation":"modify","path":"/w/src/app.py"})");
  EXPECT_EQ(detail::TextAt(ev, {"content", "diff"}), edit.diffStr);
  EXPECT_EQ(detail::TextAt(ev, {"session", "working_directory"}), "/w/src");
  EXPECT_EQ(detail::TextAt(ev, {"gen_ai", "tool", "call", "id"}), "tu1");
  EXPECT_EQ(detail::TextAt(ev, {"trace", "span_id"}), "tu1");
}

}  // namespace
}  // namespace wispen::hookhandler
