#include "internal/handoff/sources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/handoff/text.h"
#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

TEST(SourceHelpers, TextAndTime) {
  EXPECT_EQ(oneLine("  \tfix\n the\u00a0 bug \r\n"), "fix the bug");
  EXPECT_EQ(oneLine(" \u3000 "), "");
  EXPECT_EQ(firstNonEmpty({" ", "\n", " b ", "c"}), " b ");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_TRUE(unixMS(0).IsZero());
  EXPECT_TRUE(unixMS(-5).IsZero());
  EXPECT_EQ(FormatRFC3339Nano(unixMS(1735787045123)), "2025-01-02T03:04:05.123Z");
}

class SourcesTest : public testutil::TempHomeTest {};

TEST_F(SourcesTest, HeadScanSkipsOverlongLinesAndStops) {
  fs::path f = TempDir() / "head.jsonl";
  std::string body = std::string(1024 * 1024 + 10, 'x') + "\r\n\nsecond\r\nthird\nfourth";
  testutil::WriteFileOrDie(f, body);
  std::vector<std::string> seen;
  scanHead(f.string(), [&](const std::string& l) {
    seen.push_back(l);
    return l == "third";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "third"}));
  seen.clear();
  scanHead(f.string(), [&](const std::string& l) {
    seen.push_back(l);
    return false;
  });
  EXPECT_EQ(seen.back(), "fourth");
  seen.clear();
  scanHead((TempDir() / "missing").string(), [&](const std::string& l) {
    seen.push_back(l);
    return false;
  });
  EXPECT_TRUE(seen.empty());
}

TEST_F(SourcesTest, DispatchWithoutAStore) {
  SourceList sources = DefaultSources({});
  Session s;
  s.Harness = "gemini_cli";
  s.ID = "x";
  auto r = ReadEvents(sources, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no session store for gemini_cli");
  auto b = BriefEvents(sources, s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "no session store for gemini_cli");
  auto alt = AlternateEvents(sources, s);
  ASSERT_TRUE(alt);
  EXPECT_FALSE(alt->found);
}

TEST_F(SourcesTest, MissingStoresListNothing) {
  StoreDirs dirs{{"claude_code", (TempDir() / "no-claude").string()},
                 {"codex_cli", (TempDir() / "no-codex").string()},
                 {"cline", (TempDir() / "no-cline").string()},
                 {"hermes", (TempDir() / "no-hermes" / "state.db").string()}};
  ListResult r = List(DefaultSources(dirs), {});
  EXPECT_TRUE(r.sessions.empty());
  EXPECT_FALSE(r.error) << r.error->Message();
}

}  // namespace
}  // namespace wispen::handoff
