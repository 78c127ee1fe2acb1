#include "runtimes/antigravity/store/store.h"

#include <gtest/gtest.h>

#include "runtimes/antigravity/store/fixture_test.h"
#include "runtimes/antigravity/store/generations.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::antigravitysession {
namespace {

namespace fs = std::filesystem;

class AntigravityStoreTest : public testutil::TempHomeTest {};

TEST_F(AntigravityStoreTest, BrainFoldersInOrder) {
  SetEnv("APPDATA", " \t");
  const fs::path home = Home();
  fs::create_directories(home / "AppData/Roaming/orca/agy-sessions/slot2/brain");
  fs::create_directories(home / "AppData/Roaming/orca/agy-sessions/slot1/brain");
  fs::create_directories(home / "AppData/Roaming/orca/agy-sessions/nobrain");
  fs::create_directories(home / ".gemini/sessions/s/brain");
  EXPECT_EQ(DefaultBrainDirs(),
            (std::vector<std::string>{
                (home / ".gemini/antigravity-cli/brain").string(),
                (home / ".gemini/antigravity/brain").string(),
                (home / "AppData/Roaming/orca/agy-sessions/slot1/brain").string(),
                (home / "AppData/Roaming/orca/agy-sessions/slot2/brain").string(),
                (home / ".gemini/sessions/s/brain").string()}));
  EXPECT_EQ(NewStore("").DBPath, (home / ".gemini/antigravity-cli/conversation_summaries.db").string());
}

TEST_F(AntigravityStoreTest, ListsAndMergesConversations) {
  const fs::path a = TempDir() / "a" / "brain";
  const fs::path b = TempDir() / "b" / "brain";
  // X in both folders: a's transcript, b's summary and generations.
  testutil::WriteFileOrDie(fixture::Transcript(a, "X"), "{}\n");
  testutil::WriteFileOrDie(fixture::Transcript(b, "X"), "{}\n");
  fixture::GenTable(TempDir() / "b" / "conversations" / "X.db");
  fixture::Exec(TempDir() / "b" / "conversation_summaries.db",
                "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, "
                "workspace_uris TEXT, nesting_depth INTEGER)");
  fixture::Exec(TempDir() / "b" / "conversation_summaries.db",
                "INSERT INTO conversation_summaries VALUES ('X', ' T ', '[\"file:///w/x\"]', 2), "
                "(' X ', 'no', NULL, NULL)");
  // Y: a short transcript only, and a full one that is a folder.
  testutil::WriteFileOrDie(fixture::Transcript(a, "Y", false), "{}\n");
  fs::create_directories(fixture::Transcript(a, "Y"));
  // Z: no transcript, not a conversation.
  fs::create_directories(a / "Z" / ".system_generated");
  fixture::SetMTime(fixture::Transcript(a, "X"), std::chrono::system_clock::time_point(std::chrono::seconds(20)));
  fixture::SetMTime(fixture::Transcript(a, "Y", false), std::chrono::system_clock::time_point(std::chrono::seconds(10)));

  Stores stores;
  stores.items = {NewStore(a.string()), NewStore(b.string()), NewStore((TempDir() / "none").string())};
  std::optional<Error> err;
  auto refs = stores.List(&err);
  EXPECT_FALSE(err);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].ID, "Y");
  EXPECT_FALSE(refs[0].Full);
  EXPECT_EQ(refs[1].ID, "X");
  EXPECT_TRUE(refs[1].Full);
  EXPECT_EQ(refs[1].TranscriptPath, fixture::Transcript(a, "X").string());
  EXPECT_EQ(refs[1].ModTimeUnixMS, 20000);
  ASSERT_TRUE(refs[1].Summary);
  EXPECT_EQ(refs[1].Summary->Title, "T");
  EXPECT_EQ(refs[1].Summary->WorkingDirectory, "/w/x");
  EXPECT_EQ(refs[1].Summary->NestingDepth, 2);
  EXPECT_EQ(refs[1].GenerationsPath, (TempDir() / "b" / "conversations" / "X.db").string());

  EXPECT_EQ(detail::firstWorkspacePath(R"(["https://x/y"])"), "");
  EXPECT_EQ(detail::firstWorkspacePath("[]"), "");
  EXPECT_EQ(detail::firstWorkspacePath("nope"), "");
}

TEST_F(AntigravityStoreTest, TranscriptLinesAndArguments) {
  const fs::path p = TempDir() / "t.jsonl";
  // Exactly the cap: decoded. One more byte: malformed. CR LF, a blank
  // line, and a last line without a newline.
  std::string pad = R"({"type":"A","content":")";
  std::string at_cap = pad + std::string(kMaxLineBytes - pad.size() - 2, 'y') + "\"}";
  ASSERT_EQ(at_cap.size(), kMaxLineBytes);
  std::string over = pad + std::string(kMaxLineBytes - pad.size() - 1, 'y') + "\"}";
  testutil::WriteFileOrDie(
      p, at_cap + "\n" + over + "\n" + R"({"type":"B","step_index":"x"})" + "\r\n\n" +
             R"({"type":"C","tool_calls":[{"name":"n","args":{"s":"\"q\"","n":"42","t":"no"}}]})");
  auto full = readTranscript(p.string(), true);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->lines, 5);
  EXPECT_EQ(full->malformed, 2);
  ASSERT_EQ(full->steps.size(), 2u);
  EXPECT_EQ(full->steps[0].Line, 1);
  EXPECT_EQ(full->steps[1].Line, 5);
  EXPECT_EQ(json::Encode(*full->steps[1].ToolCalls[0].Arguments), R"({"n":"42","s":"\"q\"","t":"no"})");
  auto shortened = readTranscript(p.string(), false);
  ASSERT_TRUE(shortened);
  EXPECT_EQ(json::Encode(*shortened->steps[1].ToolCalls[0].Arguments), R"({"n":42,"s":"q","t":"no"})");
  // Missing: nothing, no error.
  auto missing = readTranscript((TempDir() / "none.jsonl").string(), true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->lines, 0);
}

TEST_F(AntigravityStoreTest, GenerationBlobs) {
  using fixture::Blob;
  using fixture::Bytes;
  struct Case {
    const char* name;
    std::string blob;
    std::optional<int64_t> key;
  } cases[] = {
      {"model, name and index 7", Blob(" m ", " M ", "7"), 8},
      {"index -1", Blob("m", "M", "-1"), std::nullopt},
      {"index not a number", Blob("m", "M", "7x"), std::nullopt},
      {"no index", Blob("m", "M", ""), std::nullopt},
      {"no names", Blob(" ", "", "3"), std::nullopt},
      {"display name only", Blob("", "M", "+3"), 4},
      {"truncated", Blob("m", "M", "7").substr(0, 10), std::nullopt},
      {"two entries, the last valid wins",
       Bytes(1, Bytes(19, "m") + Bytes(20, Bytes(1, "last_step_index") + Bytes(2, "2")) +
                    Bytes(20, Bytes(1, "other") + Bytes(2, "9")) +
                    Bytes(20, Bytes(1, "last_step_index") + Bytes(2, "5"))),
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = decodeGeneration(c.blob);
    EXPECT_EQ(g ? std::optional<int64_t>(g->key) : std::nullopt, c.key);
    if (g && c.key == 8) {
      EXPECT_EQ(g->gen.Model, "m");
      EXPECT_EQ(g->gen.DisplayName, "M");
    }
  }
  // Waiting: keys 3 and 8; step 5 does not wait, step 9 does.
  ConversationData d;
  d.Ref.ModTimeUnixMS = 1000;
  d.Generations = Generations{{3, {"a", ""}}, {8, {"b", ""}}};
  Step s5, s9;
  s5.Type = s9.Type = "PLANNER_RESPONSE";
  s5.StepIndex = 5;
  s5.Line = 1;
  s9.StepIndex = 9;
  s9.Line = 2;
  d.Steps = {s5, s9};
  const auto at = [](int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  };
  EXPECT_EQ(awaitingGeneration(at(1000 + 300000), d), 2);
  EXPECT_EQ(awaitingGeneration(at(1000 + 300001), d), 0);
  d.Generations.reset();
  EXPECT_EQ(awaitingGeneration(at(1000), d), 0);
}

}  // namespace
}  // namespace wispen::antigravitysession
