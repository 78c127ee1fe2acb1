#include "pkg/morvellanobserve/activesession/activesession.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::morvellanobserve::activesession {
namespace {

class ActiveSessionTest : public testutil::TempHomeTest {};

TEST_F(ActiveSessionTest, DefaultPath) {
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", "   ");
  EXPECT_EQ(DefaultPath(), (Home() / ".wispen" / "endpoint" / "active-sessions.json").string());
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", " /x/reg.json ");
  EXPECT_EQ(DefaultPath(), "/x/reg.json");
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", std::nullopt);
  SetEnv("HOME", "");
  EXPECT_EQ(DefaultPath(), "");
}

TEST_F(ActiveSessionTest, ReadSortsNewestFirstAndToleratesDamage) {
  const auto path = TempDir() / "reg.json";
  testutil::WriteFileOrDie(path, R"({"schema_version":"other","sessions":[
    {"harness":"a","session_id":"1","last_seen":"2026-01-01T00:00:00Z"},
    {"harness":"b","session_id":"2","last_seen":"2026-01-03T00:00:00.5Z","extra":1},
    {"harness":"c","session_id":"3","last_seen":"2026-01-01T00:00:00Z"}]})");
  auto got = Read(path.string());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].session_id, "2");
  EXPECT_EQ((*got)[1].session_id, "1");
  EXPECT_EQ((*got)[2].session_id, "3");

  for (const std::string bytes : {"not json", "", R"({"sessions":"x"})"}) {
    testutil::WriteFileOrDie(path, bytes);
    auto r = Read(path.string());
    ASSERT_TRUE(r) << bytes;
    EXPECT_TRUE(r->empty()) << bytes;
  }
  auto missing = Read((TempDir() / "none.json").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(Read(TempDir().string()));  // a directory is a read error
}

TEST(TranscriptsTest, FiltersAgeHarnessAndPath) {
  using std::chrono::nanoseconds;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto fmt_time = [](std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    return DefaultFormatTimestamp(std::chrono::system_clock::time_point(nanoseconds(ns)));
  };
  const auto edge = now - std::chrono::seconds(1'209'600);
  std::string doc = fmt::format(
      R"({{"transcripts":[
      {{"harness":"claude_code","path":"/a","last_seen":"{}"}},
      {{"harness":"claude_code","path":"/b","last_seen":"{}"}},
      {{"harness":"claude_code","path":"rel/c","last_seen":"{}"}},
      {{"harness":"Claude_Code","path":"/d","last_seen":"{}"}},
      {{"harness":"claude_code","path":"/future","last_seen":"{}"}}]}})",
      fmt_time(edge), fmt_time(edge - nanoseconds(1)), fmt_time(now), fmt_time(now),
      fmt_time(now + std::chrono::hours(1)));
  auto got = Transcripts(doc, "claude_code", now);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/future");
  EXPECT_EQ(got[1].path, "/a");
  EXPECT_TRUE(Transcripts("{", "claude_code", now).empty());

  std::string many = R"({"transcripts":[)";
  for (int i = 0; i < 70; ++i) {
    if (i) many += ",";
    many += fmt::format(R"({{"harness":"h","path":"/t{}","last_seen":"{}"}})", i,
                        fmt_time(now - std::chrono::minutes(70 - i)));
  }
  many += "]}";
  auto top = Transcripts(many, "h", now);
  ASSERT_EQ(top.size(), 64u);
  EXPECT_EQ(top.front().path, "/t69");
  EXPECT_EQ(top.back().path, "/t6");
}

}  // namespace
}  // namespace wispen::morvellanobserve::activesession
