#include "runtimes/claude/handoff/claude_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/handoff/sources_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

class ClaudeSourceTest : public handoff::testing::SourceTest {};

TEST_F(ClaudeSourceTest, ClaudeTranscriptTitleBranchAndEvents) {
  fs::path projects = TempDir() / "projects";
  fs::path transcript = projects / "-work-repo" / "c-111111.jsonl";
  testutil::WriteFileOrDie(
      transcript,
      R"({"type":"user","uuid":"u-1","sessionId":"c-111111","cwd":"/work/repo","gitBranch":"feat","timestamp":"2025-01-02T03:00:00Z","message":{"role":"user","content":"  make\n it   work "}})"
      "\n"
      R"({"type":"assistant","uuid":"a-1","sessionId":"c-111111","cwd":"/work/repo","timestamp":"2025-01-02T03:00:01Z","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"On it."}]}})"
      "\n");
  Touch(transcript, 1735787045);
  claudeSource src(projects.string());
  Source::Listing l = src.List();
  ASSERT_FALSE(l.error) << l.error->Message();
  ASSERT_EQ(l.sessions.size(), 1u);
  const Session& s = l.sessions[0];
  EXPECT_EQ(s.ID, "c-111111");
  EXPECT_EQ(s.Title, "make it work");
  EXPECT_EQ(s.Branch, "feat");
  EXPECT_EQ(s.SourcePath, transcript.string());
  EXPECT_EQ(FormatRFC3339(s.UpdatedAt), "2025-01-02T03:04:05Z");
  auto events = src.Events(s);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().event.action, "session.started");
  // The same id at another path is gone from the store.
  Session moved = s;
  moved.SourcePath = (projects / "elsewhere.jsonl").string();
  auto gone = src.Events(moved);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrSessionNotFound));
  EXPECT_EQ(gone.error().Message(),
            "session not found: claude_code session c-111111 is no longer in its store");
}

}  // namespace
}  // namespace wispen::handoff
