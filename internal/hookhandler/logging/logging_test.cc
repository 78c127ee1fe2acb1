#include "internal/hookhandler/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::logging {
namespace {

using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

class LoggingTest : public testutil::TempHomeTest {};

TEST_F(LoggingTest, PlatformFolders) {
  EXPECT_EQ(GetLogFile("codex"), Home() / ".wispen" / "claude" / "hooks.log");
  EXPECT_EQ(GetStateDir("devin-desktop"), Home() / ".wispen" / "devin");
  EXPECT_EQ(GetStateDir("antigravity"), Home() / ".wispen" / "antigravity");
  EXPECT_EQ(GetStateDir("pi"), Home() / ".wispen" / "claude");
  EXPECT_EQ(GetSessionLogFile("kimi", "s-1.a:b"), Home() / ".wispen" / "kimi" / "logs" / "s-1.a:b.log");
}

// The stamp is computed from the day count, not by the C library: dates
// across leap days, centuries and the epoch, and a time before it.
TEST(LoggingFormatSeconds, UTCStampsAcrossCalendarEdges) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    int64_t secs;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1767323045, "2026-01-02T03:04:05Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {1798761599, "2026-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86401, "1969-12-30T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSeconds(system_clock::time_point(seconds(c.secs))), c.want) << c.secs;
  }
  // Fractions of a second are dropped, as the C library's time_t would.
  EXPECT_EQ(FormatSeconds(system_clock::time_point(std::chrono::milliseconds(1767323045999))),
            "2026-01-02T03:04:05Z");
}

// The folders are built as text: a home with a trailing separator gets no
// second one, and no home at all leaves them relative to the working folder.
TEST_F(LoggingTest, FolderTextsJoinAsPathsDo) {
  SetEnv("HOME", "/h/u/");
  EXPECT_EQ(GetSessionLogFile("cursor", "s1").string(), "/h/u/.wispen/cursor/logs/s1.log");
  EXPECT_EQ(GetLogFile("codex").string(), "/h/u/.wispen/claude/hooks.log");
  SetEnv("HOME", "/");
  EXPECT_EQ(GetSessionLogDir("devin-cli").string(), "/.wispen/devin/logs");
  EXPECT_EQ(HookHome().string(), "/.wispen");
  SetEnv("HOME", "/h/u");
  EXPECT_EQ(GetStateDir("opencode").string(), "/h/u/.wispen/opencode");
  EXPECT_EQ(GetSessionLogFile("opencode", "o-1").string(),
            (fs::path("/h/u") / ".wispen" / "opencode" / "logs" / "o-1.log").string());
}

TEST_F(LoggingTest, EntriesAreOneJSONLinePerCall) {
  testutil::Override clock{sys::Now, [] {
                             return std::chrono::system_clock::time_point(
                                 std::chrono::seconds(1767323045));
                           }};
  Logger logger = NewSessionLogger("stop", "codex", "s1");
  logger.Info("Session ended", {{"platform", json::Value::String("codex")},
                                {"n", json::Value::Int(3)}});
  testing::internal::CaptureStderr();
  logger.Error("boom");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[stop] ERROR: boom\n");
  EXPECT_EQ(ReadFileOrDie(Home() / ".wispen" / "claude" / "logs" / "s1.log"),
            "{\"hook\":\"stop\",\"level\":\"info\",\"message\":\"Session ended\",\"n\":3,"
            "\"platform\":\"codex\",\"session_id\":\"s1\",\"timestamp\":\"2026-01-02T03:04:05Z\"}\n"
            "{\"hook\":\"stop\",\"level\":\"error\",\"message\":\"boom\",\"session_id\":\"s1\","
            "\"timestamp\":\"2026-01-02T03:04:05Z\"}\n");
}

// An entry is the object of its fixed members and its pairs as Set builds
// it, encoded: a pair replaces a fixed member or an earlier pair of its key,
// and the keys come in byte order.
TEST_F(LoggingTest, EntryLinesEncodeTheMembersAsSetLeavesThem) {
  testutil::Override clock{sys::Now, [] {
                             return std::chrono::system_clock::time_point(
                                 std::chrono::seconds(1767323045));
                           }};
  const Pairs cases[] = {
      {},
      {{"level", json::Value::Int(7)}, {"zeta", json::Value::Bool(true)}},
      {{"b", json::Value::String("1")}, {"a", json::Value()}, {"b", json::Value::Int(2)}},
      {{"\xc3\xa9t\xc3\xa9", json::Value::String("<&>")}, {"Z", json::Value::Array()},
       {"timestamp", json::Value::String("then")}, {"session_id", json::Value::String("x")}},
  };
  for (const std::string session : {"", "s1"}) {
    const Logger logger("post-tool", {}, session, "claude");
    for (const Pairs& pairs : cases) {
      json::Value want = json::Value::Object();
      want.Set("timestamp", json::Value::String("2026-01-02T03:04:05Z"));
      want.Set("hook", json::Value::String("post-tool"));
      want.Set("level", json::Value::String("warn"));
      want.Set("message", json::Value::String("m \"q\"\n"));
      if (!session.empty()) want.Set("session_id", json::Value::String(session));
      for (const auto& [key, value] : pairs) want.Set(key, value);
      EXPECT_EQ(logger.EntryLine("warn", "m \"q\"\n", pairs), json::Encode(want));
    }
  }
}

TEST_F(LoggingTest, NoFoldersWithoutAHome) {
  SetEnv("HOME", (TempDir() / "absent").string());
  EXPECT_FALSE(EnsureSessionLogDir("claude"));
  Logger logger = NewSessionLogger("x", "claude", "s1");
  logger.Info("dropped");
  EXPECT_FALSE(fs::exists(TempDir() / "absent"));
}

// A session id that is not a plain name never names a file: the entries go
// to "hooks.log" and nothing is created outside the "logs" folder.
TEST_F(LoggingTest, UnsafeSessionIDsNameNoFile) {
  for (const char* id : {"../../x", "/etc/passwd", ".hidden", "a/b", "", "a b"}) {
    EXPECT_TRUE(GetSessionLogFile("claude", id).empty()) << id;
    Logger logger = NewSessionLogger("stop", "claude", id);
    EXPECT_EQ(logger.log_file(), GetLogFile("claude")) << id;
    logger.Info("entry");
  }
  EXPECT_FALSE(fs::exists(Home() / ".wispen" / "x"));
  EXPECT_FALSE(fs::exists(Home() / "x"));
  EXPECT_FALSE(fs::exists(Home() / ".wispen" / "claude" / "x.log"));
  EXPECT_TRUE(SafeSessionID(std::string(200, 'a')));
  EXPECT_FALSE(SafeSessionID(std::string(201, 'a')));
}

TEST_F(LoggingTest, RotationAtTenMebibytes) {
  const fs::path log = GetLogFile("claude");
  const fs::path dir = log.parent_path();
  WriteFileOrDie(log, std::string(kMaxLogBytes, 'x'));
  auto r = RotateLogIfNeededForPlatform("claude");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(log));

  WriteFileOrDie(log, std::string(kMaxLogBytes + 1, 'x'));
  for (int i = 1; i <= 7; ++i) WriteFileOrDie(dir / ("hooks.log." + std::to_string(i)), std::to_string(i));
  WriteFileOrDie(dir / "hooks.log.x", "keep");
  r = RotateLogIfNeededForPlatform("claude");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(dir / "hooks.log.1"), static_cast<uintmax_t>(kMaxLogBytes + 1));
  for (int i = 2; i <= 5; ++i) {
    EXPECT_EQ(ReadFileOrDie(dir / ("hooks.log." + std::to_string(i))), std::to_string(i - 1));
  }
  EXPECT_FALSE(fs::exists(dir / "hooks.log.6"));
  EXPECT_FALSE(fs::exists(dir / "hooks.log.7"));
  EXPECT_EQ(ReadFileOrDie(dir / "hooks.log.x"), "keep");
}

}  // namespace
}  // namespace wispen::hookhandler::logging
