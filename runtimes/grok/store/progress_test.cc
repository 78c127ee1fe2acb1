#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtimes/grok/store/store.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

class GrokStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path Legacy() const { return Home() / ".grok/sessions"; }
  fs::path Host() const { return Home() / ".grok/agent-host"; }
  // A pre-2.0 session folder with the files named, all at `seconds`.
  fs::path Session(const std::string& workspace, const std::string& id,
                   const std::vector<std::pair<std::string, std::string>>& files, int64_t seconds) {
    const fs::path dir = Legacy() / workspace / id;
    fs::create_directories(dir);
    for (const auto& [name, content] : files) {
      testutil::WriteFileOrDie(dir / name, content);
      Touch(dir / name, seconds);
    }
    Touch(dir, seconds);
    return dir;
  }
};

TEST_F(GrokStoreTest, PreTwoListing) {
  EXPECT_EQ(NewStore(" ").Dir, Legacy().string());
  auto empty = NewStore("").List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const std::string titled = "{\"generated_title\":\"t\"}";
  Session("%2Fsrc%2Fapp", "b", {{"summary.json", titled}, {"updates.jsonl", "{}\n"}}, 50);
  Session("%2Fsrc%2Fapp", "a", {{"summary.json", titled}, {"chat_history.jsonl", "{}\n"}}, 50);
  Session("100%", "c",
          {{"summary.json", "{\"updated_at\":\"2026-01-01T00:00:00.5Z\"}"},
           {"chat_history.jsonl", "{}\n"}},
          50);
  Session("w", "no-summary", {{"chat_history.jsonl", "{}\n"}}, 50);
  Session("w", "summary-only", {{"summary.json", titled}}, 50);
  fs::create_directories(Legacy() / "w/dir-logs/chat_history.jsonl");
  testutil::WriteFileOrDie(Legacy() / "w/dir-logs/summary.json", titled);

  auto refs = NewStore("").List();
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].ID, "a");
  EXPECT_EQ((*refs)[0].Workspace, "/src/app");
  EXPECT_EQ((*refs)[0].ModTimeUnixMS, 50000);
  ASSERT_TRUE((*refs)[0].Summary);
  EXPECT_EQ((*refs)[1].ID, "b");
  // A broken escape keeps the raw name; a summary that says nothing
  // descriptive is dropped, but its time still counts.
  EXPECT_EQ((*refs)[2].ID, "c");
  EXPECT_EQ((*refs)[2].Workspace, "100%");
  EXPECT_FALSE((*refs)[2].Summary);
  EXPECT_EQ((*refs)[2].ModTimeUnixMS, 1767225600500);
}

TEST_F(GrokStoreTest, AgentHostListingAndProgress) {
  auto meta = [&](const std::string& folder, const std::string& json) {
    testutil::WriteFileOrDie(Host() / "sessions" / folder / "meta.json", json);
  };
  meta("h-folder", "{\"sessionId\":\" \",\"updatedAtMs\":1000,\"workspacePaths\":[\"/w\"]}");
  meta("parent", "{\"sessionId\":\"parent\",\"updatedAtMs\":1000}");
  meta("child", "{\"sessionId\":\"child\",\"updatedAtMs\":1000}");
  fs::create_directories(Host() / "sessions/no-meta");
  const fs::path transcripts = Host() / "projects/p/agent-transcripts";
  testutil::WriteFileOrDie(transcripts / "parent/parent.jsonl", "{}\n");
  testutil::WriteFileOrDie(transcripts / "parent/subagents/child.jsonl", "{}\n");
  testutil::WriteFileOrDie(transcripts / "bc-x/bc-x.jsonl", "{}\n");
  Touch(transcripts / "parent/parent.jsonl", 1);
  Touch(transcripts / "parent/subagents/child.jsonl", 1);
  // The parent's usage.json also moves the subagent's time.
  testutil::WriteFileOrDie(Host() / "sessions/parent/usage.json", "{}");
  Touch(Host() / "sessions/parent/usage.json", 5);

  auto refs = NewAgentHostStore("").List();
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0].ID, "h-folder");
  EXPECT_EQ((*refs)[0].Workspace, "/w");
  EXPECT_EQ((*refs)[0].TranscriptPath, "");
  EXPECT_EQ((*refs)[1].ID, "child");
  EXPECT_EQ((*refs)[1].ParentID, "parent");
  EXPECT_EQ((*refs)[1].ModTimeUnixMS, 5000);
  EXPECT_EQ((*refs)[2].ID, "parent");
  EXPECT_EQ((*refs)[2].TranscriptPath, (transcripts / "parent/parent.jsonl").string());

  struct Case {
    std::string name;
    std::string state;
    int64_t collected;
    int64_t total;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no cursor file", "", 0, 3, ""},
      {"agent-host cursors need no events",
       "{\"version\":1,\"sessions\":{},\"agent_host\":{\"h-folder\":{\"updated_at_ms\":1000},"
       "\"child\":{\"updated_at_ms\":4999,\"events\":3},\"parent\":{\"updated_at_ms\":5000}}}",
       2, 3, ""},
      {"an older version",
       "{\"version\":0,\"sessions\":{},\"agent_host\":{\"parent\":{"
       "\"updated_at_ms\":9999}}}",
       0, 3, ""},
      {"not JSON", "{", 0, 3, "read Grok session collector state "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(DefaultStatePath(), ec);
    if (!c.state.empty()) testutil::WriteFileOrDie(DefaultStatePath(), c.state);
    ProgressResult p = Progress("", "", DefaultStatePath());
    EXPECT_EQ(p.collected, c.collected);
    EXPECT_EQ(p.total, c.total);
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(p.error) << p.error->Message();
    } else {
      ASSERT_TRUE(p.error);
      EXPECT_EQ(p.error->Message().rfind(c.error_prefix + DefaultStatePath() + ": ", 0), 0u);
    }
  }
  // No session at all: the cursor file is not even read.
  ProgressResult none =
      Progress((TempDir() / "x").string(), (TempDir() / "y").string(), DefaultStatePath());
  EXPECT_EQ(none.total, 0);
  EXPECT_FALSE(none.error);
}

}  // namespace
}  // namespace wispen::groksession
