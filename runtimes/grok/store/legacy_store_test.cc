#include "runtimes/grok/store/legacy_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runtimes/grok/store/legacy_fixture_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession {
namespace {

namespace fs = std::filesystem;

using testfix::MakeSession;
using testfix::Touch;

class GrokLegacyStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path Root() const { return Home() / ".grok/sessions"; }
};

// A stream appended to leaves its folder's time alone: the listing takes
// the streams' own times, so a growing chat history is read again.
TEST_F(GrokLegacyStoreTest, ModificationTimeFollowsEveryStream) {
  auto s = MakeSession(Root(), "w", "S1", R"({"generated_title":"T"})");
  s.Write("chat_history.jsonl", "{}\n");
  s.Write("events.jsonl", "{}\n");
  struct Case {
    const char* file;  // touched later than the rest ("" none)
    int64_t want_ms;
  };
  const Case cases[] = {
      {"", 1714557600000},
      {"chat_history.jsonl", 1714561200000},
      {"events.jsonl", 1714561200000},
  };
  for (const Case& c : cases) {
    for (const char* f : {"summary.json", "chat_history.jsonl", "events.jsonl"}) {
      Touch(s.dir / f, "2024-05-01T10:00:00Z");
    }
    if (*c.file != '\0') Touch(s.dir / c.file, "2024-05-01T11:00:00Z");
    Touch(s.dir, "2024-05-01T10:00:00Z");
    auto refs = NewStore(Root().string()).List();
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->size(), 1u);
    EXPECT_EQ((*refs)[0].ModTimeUnixMS, c.want_ms) << c.file;
  }
}

TEST_F(GrokLegacyStoreTest, ReadCountsLinesAndKeepsGoingPastBadOnes) {
  auto s = MakeSession(Root(), "%2Fw%2Fproj", "S1", "{}");
  s.Write("prompt_context.json", R"({"working_directory":"/real/cwd","os_name":"linux"})");
  s.Write("chat_history.jsonl",
          "{\"type\":\"user\",\"content\":\"hi\"}\r\n\n  \nnot json\n{\"type\":\"assistant\"}");
  // Exactly at the cap is read; one byte over is malformed; the over-long
  // line keeps its number so the next record is line 3.
  const std::string pad = R"({"type":"turn_ended","outcome":")";
  std::string at_cap = pad + std::string(kChatLineCap - pad.size() - 2, 'x') + "\"}";
  std::string over = pad + std::string(kChatLineCap - pad.size() - 1, 'x') + "\"}";
  ASSERT_EQ(at_cap.size(), static_cast<size_t>(kChatLineCap));
  s.Write("events.jsonl", at_cap + "\n" + over + "\n{\"type\":\"yolo_toggled\"}\n");
  s.Write("updates.jsonl",
          R"({"params":{"update":{"sessionUpdate":"tool_call_update","rawOutput":"plain text"}}})"
          "\n"
          R"({"params":{"update":{"sessionUpdate":"tool_call_update","rawOutput":{"exit_code":3},)"
          R"("_meta":{"modelId":"m1","vendor.example/tool":{"name":"run_terminal_command"}}}}})"
          "\n");
  testutil::WriteFileOrDie(s.dir / "terminal/abcdefg-12.log", "seven");
  testutil::WriteFileOrDie(s.dir / "terminal/ab-cd.log", "short");
  testutil::WriteFileOrDie(s.dir / "terminal/notes.txt", "ignored");
  fs::create_directories(s.dir / "terminal/sub.log");

  auto ref = sessionRefAt(s.dir.string());
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(ref->Workspace, "/w/proj");
  EXPECT_FALSE(ref->Summary.has_value());  // {} says nothing

  ReadResult r = readSession(*ref);
  ASSERT_FALSE(r.error) << r.error->Message();
  const SessionData& d = r.data;
  EXPECT_EQ(d.Ref.Workspace, "/real/cwd");
  EXPECT_TRUE(d.Ref.Summary.has_value());  // filled from the file
  ASSERT_EQ(d.Chat.size(), 2u);
  EXPECT_EQ(d.Chat[0].Index, 1);
  EXPECT_EQ(d.Chat[0].Content, json::Value::String("hi"));
  EXPECT_EQ(d.Chat[1].Index, 5);  // the last line, without its newline
  EXPECT_EQ(d.ChatLines, 5);
  ASSERT_EQ(d.Lifecycle.size(), 2u);
  EXPECT_EQ(d.Lifecycle[0].Index, 1);
  EXPECT_EQ(d.Lifecycle[1].Index, 3);
  EXPECT_EQ(d.LifecycleLines, 3);
  ASSERT_EQ(d.Updates.size(), 2u);
  EXPECT_FALSE(d.Updates[0].Params.Update.RawOutput.ExitCode.has_value());
  EXPECT_EQ(d.Updates[1].Params.Update.RawOutput.ExitCode, 3);
  EXPECT_EQ(d.Updates[1].Params.Update.Meta.ModelID, "m1");
  EXPECT_EQ(d.Updates[1].Params.Update.Meta.ToolName, "run_terminal_command");
  EXPECT_EQ(r.malformed, 2);  // "not json" and the over-long row
  const std::map<std::string, std::string> logs = {{"abcdefg", "seven"}, {"ab-cd", "short"}};
  EXPECT_EQ(d.TerminalLogs, logs);
}

TEST_F(GrokLegacyStoreTest, NonSessionsAndFifosAreRefused) {
  auto no_summary = MakeSession(Root(), "w", "A");
  fs::remove(no_summary.dir / "summary.json");
  no_summary.Write("chat_history.jsonl", "{}\n");
  EXPECT_FALSE(sessionRefAt(no_summary.dir.string()));

  // A FIFO in place of the chat history must neither hang the read nor be
  // read: it fails the session's read.
  auto fifo = MakeSession(Root(), "w", "B");
  ASSERT_EQ(::mkfifo((fifo.dir / "chat_history.jsonl").c_str(), 0600), 0);
  auto refs = NewStore(Root().string()).List();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  ReadResult r = readSession((*refs)[0]);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Message().find("not a regular file"), std::string::npos) << r.error->Message();
}

}  // namespace
}  // namespace wispen::groksession
