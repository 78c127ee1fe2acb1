#include "pkg/morvellanobserve/capture/handoff_marker.h"

#include <gtest/gtest.h>

namespace wispen::morvellanobserve {
namespace {

TEST(HandoffMarker, FormatAndParseRoundTrip) {
  struct Case {
    std::string harness, session, marker;
  } cases[] = {
      {"Claude Code", "abc-123", "[wispen-handoff from=claude_code session=abc-123]"},
      {"codex", "s.1:2_x", "[wispen-handoff from=codex_cli session=s.1:2_x]"},
      {"Cursor", "abc", "[wispen-handoff from=cursor session=abc]"},
      {"claude", "a b", ""},
      {"claude", std::string(201, 'a'), ""},
      {"claude", "", ""},
      {"", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.harness + "/" + c.session);
    std::string m = HandoffMarker(c.harness, c.session);
    EXPECT_EQ(m, c.marker);
    if (m.empty()) continue;
    auto parsed = ParseHandoffMarker("continue " + m + " please");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_id, c.session);
    EXPECT_EQ(HandoffMarker(parsed->harness, parsed->session_id), m);
  }
  EXPECT_EQ(HandoffMarker("claude", std::string(200, 'a')).size(), 42u + 200u);
}

TEST(HandoffMarker, Parse) {
  auto p = ParseHandoffMarker("please continue [wispen-handoff from=claude session=s1] now");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->harness, "claude_code");
  EXPECT_EQ(p->session_id, "s1");
  EXPECT_FALSE(ParseHandoffMarker("[wispen-handoff from=Claude session=s1]"));
  EXPECT_FALSE(ParseHandoffMarker("[wispen-handoff from=claude session=s1"));
  EXPECT_FALSE(ParseHandoffMarker("no marker here"));
  auto two = ParseHandoffMarker(
      "[wispen-handoff from=codex session=first] [wispen-handoff from=claude session=second]");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->session_id, "first");
  // A broken marker before a good one does not hide it.
  auto later =
      ParseHandoffMarker("[wispen-handoff from=x session=] [wispen-handoff from=x session=y]");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->session_id, "y");
  EXPECT_EQ(detail::handoffMarker("a [wispen-handoff from=x session=y] b"),
            "[wispen-handoff from=x session=y]");
}

TEST(FilePathFromURI, Cases) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"file://server/share/a.txt", "//server/share/a.txt"},
      {"file://localhost/tmp/a", "/tmp/a"},
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"FILE:///C:/work/a.txt", "C:/work/a.txt"},
      {"https://example.test/a", ""},
      {"not a url", ""},
      {"file:///bad%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FilePathFromURI(c.uri), c.want) << c.uri;
}

TEST(IsLoopbackHost, Cases) {
  for (std::string h : {"[::1]:8080", "127.0.0.2", "LOCALHOST:3000", "::1", "localhost",
                        "127.0.0.1:80", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (std::string h : {"0.0.0.0", "192.168.1.5", "example.test", "", "127.example", "::2"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(SpoolDirs, Names) {
  auto d = WorkspaceSpoolDir(" /w ", "claude_code", "s-1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->string(), "/w/.wispen/spool/claude_code/s-1");
  auto l = LegacyDSHSpoolDir("/w", "s-1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->string(), "/w/.wispen/dsh-spool/s-1");
  for (std::string bad :
       std::vector<std::string>{".hidden", "", "a/b", "caf\xc3\xa9", std::string(129, 'a')}) {
    EXPECT_FALSE(WorkspaceSpoolDir("/w", bad, "s")) << bad;
    EXPECT_FALSE(WorkspaceSpoolDir("/w", "h", bad)) << bad;
    EXPECT_FALSE(LegacyDSHSpoolDir("/w", bad)) << bad;
  }
  EXPECT_TRUE(WorkspaceSpoolDir("/w", std::string(128, 'a'), "s"));
  EXPECT_FALSE(WorkspaceSpoolDir("  ", "h", "s"));
}

TEST(AdmitStagedLine, Checks) {
  auto line = [](std::string method, std::string session, std::string action) {
    return "{\"vendor\":\"wispen\",\"product\":\"endpoint-agent\",\"harness\":{\"name\":\"claude_"
           "code\",\"collection_method\":\"" +
           method + "\"},\"session\":{\"id\":\"" + session + "\"},\"event\":{\"action\":\"" +
           action + "\"}}";
  };
  EXPECT_TRUE(AdmitStagedLine(line("hook", "S1", "tool.invoked"), "claude_code", "S1"));
  EXPECT_TRUE(AdmitStagedLine(line("plugin", "S1", "tool.invoked"), "claude_code", "S1"));
  EXPECT_FALSE(AdmitStagedLine(line("otel", "S1", "tool.invoked"), "claude_code", "S1"));
  EXPECT_FALSE(AdmitStagedLine(line("hook", "s1", "tool.invoked"), "claude_code", "S1"));
  EXPECT_FALSE(AdmitStagedLine(line("hook", "S1", "session.shared"), "claude_code", "S1"));
  EXPECT_FALSE(AdmitStagedLine(line("hook", "S1", ""), "claude_code", "S1"));
  EXPECT_FALSE(AdmitStagedLine(line("hook", "S1", "tool.invoked"), "codex", "S1"));
  EXPECT_FALSE(AdmitStagedLine("not json", "claude_code", "S1"));
  EXPECT_FALSE(AdmitStagedLine(
      "{\"vendor\":\"wispen\",\"product\":\"endpoint-agent\",\"harness\":{\"name\":\"claude_code\","
      "\"collection_method\":\"hook\"},\"event\":{\"action\":\"x\"}}",
      "claude_code", ""));
}

}  // namespace
}  // namespace wispen::morvellanobserve
