#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "internal/share/share.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/share/share.h"

namespace wispen::share {
namespace {

namespace mo = morvellanobserve;

TEST(ShareTermLineTest, FoldsSeparatorsAndCuts) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  AWS \t key\n", 64, "AWS key"},
      {"a\x1b[31mb", 64, "a [31mb"},
      {"a\u200Eb\u2066c\u0085d", 64, "a b c d"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(termLine(c.in, c.max), c.want) << c.in;
}

TEST(ShareScanLeavesTest, SortedPathsAndStringLeaves) {
  auto tree = json::Parse(
      R"({"b":{"y":"2","x":["p","",{"q":"r"}]},"a":"1","n":5,"t":true,"z":null,"e":""})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(shareScanLeaves(*tree),
            (std::vector<std::string>{"a: 1\n", "b.x[0]: p\n", "b.x[2].q: r\n", "b.y: 2\n"}));
}

TEST(ShareScanPartsTest, LabelsAndSummaryLeaves) {
  mo::ShareTraceV1 trace;
  trace.visibility = "public";
  trace.title = "t";
  trace.provenance.generated_at = "2026-01-01T00:00:00Z";
  trace.summary.harness.name = "qwen_code";
  std::vector<mo::TraceEventV1> events(3);
  events[0].action = "prompt.submitted";
  events[0].id = "e1";
  events[1].id = "e2";
  events[2].action = "tool.invoked";
  auto parts = shareScanParts(events, trace);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].label, "the trace summary");
  for (const auto& l : parts[0].leaves) {
    EXPECT_FALSE(l.starts_with("visibility: ") || l.starts_with("provenance.generated_at: ")) << l;
  }
  EXPECT_NE(std::find(parts[0].leaves.begin(), parts[0].leaves.end(), "title: t\n"),
            parts[0].leaves.end());
  EXPECT_EQ(parts[1].label, "event 1 (prompt.submitted e1)");
  EXPECT_EQ(parts[2].label, "event 2");
  EXPECT_EQ(parts[3].label, "event 3 (tool.invoked)");
}

TEST(ShareScanParseTest, UsesOnlyDetectorLines) {
  const std::map<std::string, int64_t> files = {{"part-000000.txt", 0}, {"part-000001.txt", 1}};
  auto hits = parseTruffleHogHits(
      "noise\n{\"DetectorName\":\"\"}\n{bad json\n"
      "  {\"SourceMetadata\":{\"Data\":{\"Filesystem\":{\"file\":\"/x/part-000001.txt\"}}},"
      "\"DetectorName\":\"AWS\\u001b\",\"Extra\":1}\n"
      "{\"SourceMetadata\":{\"Data\":{\"Filesystem\":{\"file\":\"/x/other.txt\"}}},"
      "\"DetectorName\":\"Slack\"}",
      files);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].part, 1);
  EXPECT_EQ((*hits)[0].detector, "AWS");
  EXPECT_EQ((*hits)[1].part, -1);
  EXPECT_EQ((*hits)[1].detector, "Slack");
}

class ShareScanTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "scanner.log";
    scanner_ = TempDir() / "fake-scanner";
    testutil::WriteFileOrDie(scanner_, R"(#!/bin/sh
if [ "$#" != 5 ] || [ "$1" != filesystem ] || [ "$3" != --json ] || [ "$4" != --no-verification ] || [ "$5" != --no-update ]; then
  exit 9
fi
echo "$2" >> ")" + log_.string() + R"("
ls -l "$2" >> ")" + log_.string() + R"("
echo "not json"
for f in "$2"/*; do
  if grep -q AKIA "$f"; then
    printf '{"SourceMetadata":{"Data":{"Filesystem":{"file":"%s"}}},"DetectorName":"AWS"}\n' "$f"
    printf '{"SourceMetadata":{"Data":{"Filesystem":{"file":"%s"}}},"DetectorName":"AWS"}\n' "$f"
  fi
done
exit ${FAKE_SCAN_EXIT:-0}
)");
    ASSERT_EQ(::chmod(scanner_.c_str(), 0755), 0);
  }

  std::vector<std::string> LoggedDirs() const {
    std::vector<std::string> out;
    if (!fs::exists(log_)) return out;
    std::string text = testutil::ReadFileOrDie(log_);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      if (line.starts_with("/")) out.push_back(line);
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  static std::vector<mo::TraceEventV1> Events() {
    std::vector<mo::TraceEventV1> events(3);
    for (size_t i = 0; i < events.size(); ++i) {
      events[i].id = "e" + std::to_string(i + 1);
      events[i].action = "command.executed";
      events[i].summary = "ok";
    }
    events[1].summary = "export KEY=AKIAABCDEFGHIJKLMNOP";
    return events;
  }

  fs::path log_;
  fs::path scanner_;
};

TEST_F(ShareScanTest, FindingRefusesAndCleansUp) {
  SetEnv("WISPEN_SHARE_SECRET_SCAN", scanner_.string());
  mo::ShareTraceV1 trace;
  trace.summary.harness.name = "qwen_code";
  Status st = checkShareSecrets("qwen_code:s-123456", Events(), trace);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrShareSecrets));
  EXPECT_EQ(st.error().Message(),
            "not sharing qwen_code:s-123456: TruffleHog found 1 likely secret that Wispen's "
            "redaction left in:\n"
            "  AWS in event 2 (command.executed e2)\n"
            "Nothing was uploaded. `wispen share --print` shows the payload. Rotate any "
            "credential that is real; to share anyway, set WISPEN_SHARE_SECRET_SCAN=0.");
  auto dirs = LoggedDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].starts_with((UserBaseDir() / "share-scan" / "wispen-share-scan-").string()))
      << dirs[0];
  EXPECT_FALSE(fs::exists(dirs[0]));
  const std::string listing = testutil::ReadFileOrDie(log_);
  EXPECT_NE(listing.find("-rw------- "), std::string::npos) << listing;
  EXPECT_NE(listing.find("part-000003.txt"), std::string::npos) << listing;
  struct stat root;
  ASSERT_EQ(::stat((UserBaseDir() / "share-scan").c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 0777, 0700u);

  // A clean upload passes.
  auto events = Events();
  events[1].summary = "ok";
  EXPECT_TRUE(checkShareSecrets("qwen_code:s-123456", events, trace));
}

TEST_F(ShareScanTest, ScannerSettingsAndFailures) {
  mo::ShareTraceV1 trace;
  trace.summary.harness.name = "qwen_code";
  const std::string wrap =
      "scan qwen_code:s-1 for secrets before sharing (nothing was uploaded; set "
      "WISPEN_SHARE_SECRET_SCAN=0 to share without the scan): ";
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> exit_status;
    std::string want;  // "" passes; "*" ends with the finding
  };
  const std::vector<Case> cases = {
      {" Off ", std::nullopt, ""},
      {"false", std::nullopt, ""},
      {"0", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},  // no trufflehog on PATH
      {"on", std::nullopt, ""},
      {"SCANNER", "183", wrap + "trufflehog exited with status 183"},
      {"/nonexistent/scanner", std::nullopt,
       wrap + "WISPEN_SHARE_SECRET_SCAN names \"/nonexistent/scanner\", which is not an "
              "executable: /nonexistent/scanner: no such executable file"},
  };
  SetEnv("PATH", (TempDir() / "empty-path").string());
  for (const auto& c : cases) {
    std::optional<std::string> setting = c.setting;
    if (setting == "SCANNER") setting = scanner_.string();
    SetEnv("WISPEN_SHARE_SECRET_SCAN", setting);
    SetEnv("FAKE_SCAN_EXIT", c.exit_status);
    Status st = checkShareSecrets("qwen_code:s-1", Events(), trace);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.setting.value_or("unset") << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(LoggedDirs().size() == 1u);  // only the failing run reached the scanner
}

TEST_F(ShareScanTest, StaleScanFoldersAreRemoved) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  testutil::Override clock{sys::Now, [now] { return now; }};
  const fs::path root = UserBaseDir() / "share-scan";
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    fs::create_directories(root / name);
    testutil::WriteFileOrDie(root / name / "part-000000.txt", "x");
    const auto t =
        std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    struct utimbuf times {
      static_cast<time_t>(t), static_cast<time_t>(t)
    };
    ASSERT_EQ(::utime((root / name).c_str(), &times), 0);
  };
  make("wispen-share-scan-old", std::chrono::minutes(20));
  make("wispen-share-scan-new", std::chrono::minutes(5));
  make("other-old", std::chrono::minutes(20));
  removeStaleShareScanDirs(root);
  EXPECT_FALSE(fs::exists(root / "wispen-share-scan-old"));
  EXPECT_TRUE(fs::exists(root / "wispen-share-scan-new"));
  EXPECT_TRUE(fs::exists(root / "other-old"));
}

TEST_F(ShareScanTest, CacheAnswersKnownText) {
  SetEnv("WISPEN_SHARE_SECRET_SCAN", scanner_.string());
  mo::ShareTraceV1 trace;
  trace.summary.harness.name = "qwen_code";
  shareScanCache cache;
  auto parts = shareScanParts(Events(), trace);
  auto first = scanShareSecrets(parts, &cache);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  auto second = scanShareSecrets(parts, &cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].part, 2);
  EXPECT_EQ(LoggedDirs().size(), 1u);  // the second scan came from the cache
}

TEST_F(ShareScanTest, EncodedEventsAreCheckedFromWhereTheUploadStarts) {
  SetEnv("WISPEN_SHARE_SECRET_SCAN", scanner_.string());
  mo::ShareTraceV1 trace;
  trace.summary.harness.name = "qwen_code";
  shareEncodedEvents encoded;
  for (const auto& te : Events()) encoded.Add(te);
  // All of them: the same refusal as for the records.
  Status st = checkEncodedShareSecrets("qwen_code:s-123456", encoded, 0, trace);
  ASSERT_FALSE(st);
  Status records = checkShareSecrets("qwen_code:s-123456", Events(), trace);
  ASSERT_FALSE(records);
  EXPECT_EQ(st.error().Message(), records.error().Message());
  // From the second on: it is the first event sent.
  st = checkEncodedShareSecrets("qwen_code:s-123456", encoded, 1, trace);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrShareSecrets));
  EXPECT_NE(st.error().Message().find("  AWS in event 1 (command.executed e2)\n"),
            std::string::npos)
      << st.error().Message();
  // From the third on: the secret is not sent.
  EXPECT_TRUE(checkEncodedShareSecrets("qwen_code:s-123456", encoded, 2, trace));
  // Scanning off: nothing is checked.
  SetEnv("WISPEN_SHARE_SECRET_SCAN", "0");
  EXPECT_TRUE(checkEncodedShareSecrets("qwen_code:s-123456", encoded, 0, trace));
}

}  // namespace
}  // namespace wispen::share
