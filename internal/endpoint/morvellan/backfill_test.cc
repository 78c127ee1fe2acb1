// Staging of the backfill file Vector reads from its beginning.
#include "internal/endpoint/morvellan/backfill.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/siempack/siempack.h"
#include "internal/morvellan/morvellan.h"
#include "lib/context/context.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace vc = vectorcheckpoint;

// A runtime-log line of `harness`/`session` collected by `method`.
std::string StagedLine(std::string_view ts, std::string_view harness, std::string_view session,
                       std::string_view method, std::string_view extra = "") {
  return fmt::format(
      R"({{"timestamp":"{}","harness":{{"name":"{}","collection_method":"{}"}},"session":{{"id":"{}"}}{}}})",
      ts, harness, method, session, extra);
}

class BackfillStageTest : public testutil::TempHomeTest {
 protected:
  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  fs::path Target() const { return siempack::BackfillLogPath(Log().string()); }
  std::vector<vc::File> Files() const {
    auto f = vc::RetainedFiles(Log());
    EXPECT_TRUE(f) << f.error().Message();
    return *f;
  }
  static ino_t InodeOf(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(BackfillStageTest, NothingToStageRemovesAnOldFile) {
  testutil::WriteFileOrDie(Log(), StagedLine("2026-01-01T00:00:00Z", "h", "s", "poll") + "\n");
  testutil::WriteFileOrDie(Target(), "old\n");
  auto r = stageConnection(Log(), Files(), nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, Target().string());
  EXPECT_EQ(r->Events, 0);
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_FALSE(fs::exists(Target()));
  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(Log().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".cloud-backfill")) << e.path();
  }
  auto missing = stageConnection(Log(), Files(), nullptr, TempDir() / "no-lines.jsonl",
                                 std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
  EXPECT_EQ(stageConnection("", {}, nullptr, std::nullopt, std::nullopt).error().Message(),
            "runtime log path is required");
}

TEST_F(BackfillStageTest, UnconfirmedRangesThenSessionBackfill) {
  // 100 bytes confirmed, 150 unconfirmed, then 150 written after the
  // connection ended; the file's first line is its fingerprint.
  auto pad = [](std::string line, size_t len) {
    line.insert(line.size() - 1, ",\"p\":\"" + std::string(len - line.size() - 8, 'x') + "\"");
    return line + "\n";
  };
  const std::string first = pad(R"({"q":1})", 100);
  const std::string unconfirmed = pad(StagedLine("2026-01-01T00:01:00Z", "h", "a", "hook"), 150);
  const std::string poll = pad(StagedLine("2026-01-01T00:02:00Z", "h", "b", "poll"), 150);
  testutil::WriteFileOrDie(Log(), first + unconfirmed + poll);
  ASSERT_EQ(testutil::ReadFileOrDie(Log()).size(), 400u);
  const uint64_t sum = vc::crc64Checksum(first);
  forwardLedger ledger;
  ledger.Runtime = {{sum, 100, 250}};
  auto r = stageConnection(Log(), Files(), &ledger, std::nullopt, BackfillOptions{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(Target()), unconfirmed + poll);
  EXPECT_EQ(r->Events, 2);
  EXPECT_EQ(r->Bytes, 300);
  EXPECT_EQ(r->Sessions, 2);
  struct stat st;
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t first_inode = st.st_ino;

  // Rotation moved the file to .1 after it was listed: the entry's range is
  // read there.
  const std::vector<vc::File> listed = Files();
  fs::rename(Log(), fs::path(Log().string() + ".1"));
  testutil::WriteFileOrDie(Log(), StagedLine("2026-01-02T00:00:00Z", "h", "z", "hook") + "\n");
  r = stageConnection(Log(), listed, &ledger, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(Target()), unconfirmed);
  // Replaced whole: a new file, so Vector reads it from its beginning.
  EXPECT_NE(InodeOf(Target()), first_inode);

  // An organisation's lines file comes first, as it is.
  const fs::path lines = TempDir() / "lines.jsonl";
  testutil::WriteFileOrDie(lines, "kept one\r\n\nkept two\n");
  r = stageConnection(Log(), Files(), &ledger, lines, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::ReadFileOrDie(Target()), "kept one\nkept two\n" + unconfirmed);
  EXPECT_EQ(r->Events, 3);
}

TEST_F(BackfillStageTest, SessionBackfillWindowAndBudget) {
  const std::string forty = R"({"harness":{"collection_method":"poll"}})";
  ASSERT_EQ(forty.size(), 40u);
  testutil::WriteFileOrDie(Log(), forty + "\n" + forty + "\n" + forty + "\n");
  auto r = stageConnection(Log(), Files(), nullptr, std::nullopt, BackfillOptions{{}, 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Events, 2);
  EXPECT_EQ(r->Bytes, 82);
  EXPECT_TRUE(r->Trimmed);
  EXPECT_EQ(r->Sessions, 0);
  EXPECT_EQ(BackfillResultJSON(*r), R"({"path":")" + Target().string() +
                                        R"(","events":2,"bytes":82,"sessions":0,"trimmed":true})");

  const auto since = *sys::ParseRFC3339("2026-01-01T12:00:00Z");
  const std::string at = StagedLine("2026-01-01T12:00:00Z", "claude_code", "s1", "poll");
  const std::vector<std::string> lines = {
      StagedLine("2026-01-01T11:59:59Z", "claude_code", "s0", "poll"),  // before the window
      StagedLine("yesterday", "claude_code", "s0", "poll"),             // no time
      StagedLine("2026-01-01T13:00:00Z", "claude_code", "s1", "hook",
                 R"(,"note":"poll")"),  // hook, "poll" only in its text
      at,
      StagedLine("2026-01-01T13:00:00+01:00", "claude_code", "s1", "poll"),
      StagedLine("2026-01-01T14:00:00Z", "codex", "s1", "poll"),
  };
  std::string log;
  for (const auto& l : lines) log += l + "\n";
  testutil::WriteFileOrDie(Log(), log);
  r = stageConnection(Log(), Files(), nullptr, std::nullopt, BackfillOptions{since, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::ReadFileOrDie(Target()), at + "\n" + lines[4] + "\n" + lines[5] + "\n");
  EXPECT_EQ(r->Events, 3);
  // One session of claude_code; the same id under codex is another.
  EXPECT_EQ(r->Sessions, 2);
  EXPECT_FALSE(r->Trimmed);
}

TEST_F(BackfillStageTest, OneOverlongLineDoesNotEndTheStaging) {
  const std::string first = StagedLine("2026-01-01T00:00:00Z", "h", "a", "hook") + "\n";
  const std::string longline = StagedLine("2026-01-01T00:01:00Z", "h", "a", "poll",
                                          ",\"p\":\"" + std::string(70000, 'x') + "\"") +
                               "\n";
  const std::string after = StagedLine("2026-01-01T00:02:00Z", "h", "b", "poll") + "\n";
  testutil::WriteFileOrDie(Log(), first + longline + after);
  forwardLedger ledger;
  ledger.Runtime = {{vc::crc64Checksum(first), 0, static_cast<int64_t>(first.size() + longline.size() + after.size())}};
  cli::StringWriter messages;
  auto r = stageConnection(Log(), Files(), &ledger, std::nullopt, BackfillOptions{}, &messages);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(Target()), first + after);
  EXPECT_EQ(messages.str(), "Session backfill: skipped 1 line(s) longer than 66560 bytes\n");

  // The limit itself: a line of exactly 66,560 bytes (and its carriage
  // return) is kept.
  const std::string edge(kMaxBackfillLine, 'e');
  testutil::WriteFileOrDie(TempDir() / "edge", edge + "\r\n" + edge + "e\n");
  sys::Fd fd(::open((TempDir() / "edge").c_str(), O_RDONLY));
  std::vector<size_t> seen;
  LineStats stats;
  ASSERT_TRUE(eachLine(fd.get(), 0, -1, TempDir() / "edge",
                       [&](std::string_view l) -> Status {
                         seen.push_back(l.size());
                         return {};
                       },
                       stats));
  EXPECT_EQ(seen, std::vector<size_t>{kMaxBackfillLine});
  EXPECT_EQ(stats.too_long, 1);
}

TEST(BackfillReportRetryAfterTest, SecondsAndHTTPDates) {
  const auto now = *sys::ParseRFC3339("2026-01-01T00:00:00Z");
  using std::chrono::seconds;
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"30", seconds(5)},
      {" 2 ", seconds(2)},
      {"0", seconds(0)},
      {"99999999999999999999", seconds(5)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"Thu, 01 Jan 2026 00:00:03 GMT", seconds(3)},
      {"Thursday, 01-Jan-26 00:00:03 GMT", seconds(3)},
      {"Thu Jan  1 00:00:03 2026", seconds(3)},
      {"Wed, 31 Dec 2025 23:00:00 GMT", seconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backfillReportRetryAfter(c.value, now), c.want) << c.value;
  }
}

class BackfillReportTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ASSERT_TRUE(wispen::morvellan::WriteSecrets(true, "wsp_device_report"));
  }
  // Runs a report, recording the waits (which pass at once).
  std::vector<std::chrono::nanoseconds> Report(const std::string& url) {
    std::vector<std::chrono::nanoseconds> waits;
    testutil::Override wait{backfillReportWait,
                            [&](const context::Context&, std::chrono::nanoseconds d) {
                              waits.push_back(d);
                              return true;
                            }};
    DefaultReportBackfill(context::Context::Background(), true, url, {2, 3});
    return waits;
  }
  account::cloudfake::FakeCloud cloud_;
  const std::string kPath = "/v1/ingest/backfill";
};

TEST_F(BackfillReportTest, PostsOnceWithTheDeviceKey) {
  cloud_.Script(kPath, {202, ""});
  EXPECT_TRUE(Report(cloud_.BaseURL() + "/").empty());
  auto sent = cloud_.RequestsTo(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer wsp_device_report");
  EXPECT_EQ(sent[0].Header("User-Agent"), "wispen-cli");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"session_count":2,"event_count":3})");
}

TEST_F(BackfillReportTest, RetriesAndRefusals) {
  using std::chrono::milliseconds;
  cloud_.ScriptOnce(kPath, {503, "", {{"Retry-After", "30"}}});
  cloud_.Script(kPath, {200, ""});
  EXPECT_EQ(Report(cloud_.BaseURL()), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
  EXPECT_EQ(cloud_.RequestsTo(kPath).size(), 2u);

  account::cloudfake::FakeCloud refusing;
  refusing.Script(kPath, {400, R"({"detail":"no"})"});
  EXPECT_TRUE(Report(refusing.BaseURL()).empty());
  EXPECT_EQ(refusing.RequestsTo(kPath).size(), 1u);

  account::cloudfake::FakeCloud gone;
  const std::string gone_url = gone.BaseURL();
  gone.Stop();
  EXPECT_EQ(Report(gone_url), (std::vector<std::chrono::nanoseconds>{
                                  milliseconds(500), milliseconds(1000), milliseconds(2000),
                                  milliseconds(4000)}));

  // Plain http to another host, or no device key: nothing is sent.
  EXPECT_TRUE(Report("http://ingest.example.invalid").empty());
  ASSERT_TRUE(wispen::morvellan::RemoveState(true, false));
  account::cloudfake::FakeCloud keyless;
  EXPECT_TRUE(Report(keyless.BaseURL()).empty());
  EXPECT_TRUE(keyless.RequestsTo(kPath).empty());
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
