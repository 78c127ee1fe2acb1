#include "internal/hookhandler/state/state.h"

#include <gtest/gtest.h>

#include "internal/hookhandler/logging/logging.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::state {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testutil::WriteFileOrDie;

class StateTest : public testutil::TempHomeTest {
 protected:
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  testutil::Override<sys::Clock> clock_{sys::Now, [this] { return now_; }};
};

TEST_F(StateTest, MarksAreRecordedOnce) {
  SessionState s = NewSessionState("s1", "claude");
  EXPECT_FALSE(s.HasPromptEmitted());
  ASSERT_TRUE(s.Register());
  auto changed = s.MarkPromptEmittedIfNeeded();
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  changed = s.MarkPromptEmittedIfNeeded();
  EXPECT_FALSE(*changed);
  EXPECT_TRUE(s.HasPromptEmitted());
  EXPECT_TRUE(*s.MarkReplyRecorded("r1"));
  EXPECT_FALSE(*s.MarkReplyRecorded("r1"));
  EXPECT_TRUE(*s.MarkReplyRecorded("r2"));
  StateMap m = LoadStateFile(s.path());
  ASSERT_EQ(m.count("s1"), 1u);
  EXPECT_EQ(m["s1"].last_reply_id, "r2");
  EXPECT_EQ(m["s1"].created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m["s1"].prompt_emitted_at, "2026-01-02T03:04:05Z");
}

TEST_F(StateTest, CleanupRemovesStaleSessionsWithTheirLogs) {
  const std::string path = (logging::GetStateDir("claude") / "state.json").string();
  auto at = [&](hours back) { return logging::FormatSeconds(now_ - back); };
  StateMap m;
  m["old"].created_at = at(hours(3));
  m["young"].created_at = at(hours(1));
  m["replied"].created_at = at(hours(24 * 20));
  m["replied"].last_reply_id = "r";
  m["replied"].last_reply_at = at(hours(24 * 13));
  m["stale-reply"].created_at = at(hours(24 * 20));
  m["stale-reply"].last_reply_at = at(hours(24 * 15));
  m["prompted"].created_at = at(hours(5));
  m["prompted"].prompt_emitted = true;
  m["prompted"].prompt_emitted_at = at(hours(4));
  m["garbled"].created_at = "yesterday";
  m["../../x"].created_at = at(hours(3));
  fs::create_directories(logging::GetStateDir("claude"));
  ASSERT_TRUE(SaveStateFile(path, m));
  WriteFileOrDie(logging::GetSessionLogFile("claude", "old"), "{}\n");
  WriteFileOrDie(logging::GetSessionLogFile("claude", "replied"), "{}\n");
  WriteFileOrDie(Home() / ".wispen" / "x", "outside");

  auto removed = CleanupStaleForPlatform("codex");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 4);
  StateMap left = LoadStateFile(path);
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(left.count("young") && left.count("replied") && left.count("prompted"));
  EXPECT_FALSE(fs::exists(logging::GetSessionLogFile("claude", "old")));
  EXPECT_TRUE(fs::exists(logging::GetSessionLogFile("claude", "replied")));
  EXPECT_TRUE(fs::exists(Home() / ".wispen" / "x"));
  EXPECT_EQ(*CleanupStaleForPlatform("claude"), 0);
}

TEST_F(StateTest, UndecodableOrMissingFilesCountAsEmpty) {
  EXPECT_EQ(*CleanupStaleForPlatform("kimi"), 0);
  const fs::path path = logging::GetStateDir("kimi") / "state.json";
  WriteFileOrDie(path, "{not json");
  EXPECT_EQ(*CleanupStaleForPlatform("kimi"), 0);
  SessionState s = NewSessionState("k", "kimi");
  ASSERT_TRUE(s.Register());
  EXPECT_EQ(LoadStateFile(path.string()).size(), 1u);
}


// A link planted in the state file's place is neither read nor replaced:
// registering refuses with the path, and what the link points at stays.
TEST_F(StateTest, PlantedLinkIsNotFollowed) {
  const fs::path path = logging::GetStateDir("claude") / "state.json";
  const fs::path theirs = TempDir() / "theirs.json";
  WriteFileOrDie(theirs, R"({"other":{"created_at":"2026-01-01T00:00:00Z"}})");
  fs::create_directories(path.parent_path());
  fs::create_symlink(theirs, path);
  SessionState s = NewSessionState("s1", "claude");
  auto r = s.Register();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "state file " + path.string() + " is a symbolic link, which is not followed");
  EXPECT_TRUE(LoadStateFile(path.string()).empty());
  EXPECT_EQ(*CleanupStaleForPlatform("claude"), 0);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(testutil::ReadFileOrDie(theirs), R"({"other":{"created_at":"2026-01-01T00:00:00Z"}})");
}

}  // namespace
}  // namespace wispen::hookhandler::state
