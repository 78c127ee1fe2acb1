#include "pkg/morvellanobserve/dedupe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe_detail.h"

namespace wispen::morvellanobserve {
namespace {

struct LineSpec {
  std::string action = "command.executed";
  std::string harness = "claude_code";
  std::string session = "s1";
  std::string time = "2026-03-01T08:00:00.000000000Z";
  std::string extra = R"("command":{"command":"ls -la"})";
  std::string call_id{};
};

std::string Line(const LineSpec& s) {
  std::string call =
      s.call_id.empty() ? "" : R"(,"gen_ai":{"tool":{"call":{"id":")" + s.call_id + R"("}}})";
  return R"({"timestamp":")" + s.time + R"(","event":{"kind":"agent_runtime","action":")" +
         s.action + R"("},"harness":{"name":")" + s.harness + R"("},"session":{"id":")" +
         s.session + R"("},)" + s.extra + call + "}";
}

class DedupeTest : public testutil::TempHomeTest {
 protected:
  // Writes the earlier lines as the log and asks about `fresh`.
  bool Duplicate(const std::vector<std::string>& earlier, const std::string& fresh,
                 int64_t window = kDefaultDedupeWindowNanos) {
    std::string log;
    for (const std::string& l : earlier) log += l + "\n";
    testutil::WriteFileOrDie(LogPath(), log);
    return IsDuplicateEndpointEvent(LogPath(), fresh, window);
  }
  std::filesystem::path LogPath() const { return TempDir() / "runtime.jsonl"; }
};

TEST_F(DedupeTest, WindowsAndCallIds) {
  struct Row {
    const char* name;
    LineSpec earlier;
    LineSpec fresh;
    bool duplicate;
  };
  LineSpec hook{.action = "tool.invoked", .extra = R"("tool":{"name":"Bash"})", .call_id = "c1"};
  LineSpec collector = hook;
  collector.time = "2026-03-01T11:00:00Z";
  LineSpec cmd_a{};
  LineSpec cmd_b{.harness = "codex_cli", .time = "2026-03-01T08:00:01Z"};
  LineSpec cmd_late{.harness = "codex_cli", .time = "2026-03-01T08:00:03Z"};
  LineSpec cmd_before{.harness = "codex_cli", .time = "2026-03-01T07:59:59Z"};
  LineSpec same_harness{.time = "2026-03-01T08:00:00.5Z"};
  LineSpec done_a{.action = "tool.completed", .extra = R"("message":"Bash done")"};
  LineSpec done_b = done_a;
  done_b.harness = "codex_cli";
  done_b.time = "2026-03-01T08:00:08Z";
  LineSpec done_late = done_b;
  done_late.time = "2026-03-01T08:00:11Z";
  LineSpec other_call = collector;
  other_call.call_id = "c2";
  LineSpec other_place{.harness = "codex_cli",
                       .time = "2026-03-01T08:00:01Z",
                       .extra = R"("command":{"command":"ls -la"},"repository":"/other")"};
  Row rows[] = {
      {"same call id hours apart, same harness", hook, collector, true},
      {"other call id, same harness", hook, other_call, false},
      {"two harnesses one second apart", cmd_a, cmd_b, true},
      {"earlier line after the new one", cmd_b, cmd_a, true},
      {"new line before the earlier one", cmd_a, cmd_before, true},
      {"two harnesses three seconds apart", cmd_a, cmd_late, false},
      {"same harness, no call id", cmd_a, same_harness, false},
      {"tool.completed eight seconds apart", done_a, done_b, true},
      {"tool.completed eleven seconds apart", done_a, done_late, false},
      {"different place", cmd_a, other_place, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Duplicate({Line(r.earlier)}, Line(r.fresh)), r.duplicate) << r.name;
  }
  // A window of 0 or below means 2 seconds; a wider one is honoured.
  EXPECT_TRUE(Duplicate({Line(cmd_a)}, Line(cmd_b), 0));
  EXPECT_FALSE(Duplicate({Line(cmd_a)}, Line(cmd_late), -5));
  EXPECT_TRUE(Duplicate({Line(cmd_a)}, Line(cmd_late), 5'000'000'000));
}

TEST_F(DedupeTest, ActionsThatNeverRepeat) {
  LineSpec created{.action = "file.created", .extra = R"("file":{"path":"/a"})"};
  LineSpec created_b = created;
  created_b.harness = "codex_cli";
  EXPECT_FALSE(Duplicate({Line(created)}, Line(created_b)));
  for (const char* action :
       {"prompt.submitted", "agent.message", "token.usage", "session.started"}) {
    LineSpec a{.action = action, .extra = R"("message":"m")", .call_id = "c"};
    EXPECT_FALSE(Duplicate({Line(a)}, Line(a))) << action;
  }
  // file.read without a path has an empty target.
  LineSpec read{.action = "file.read", .extra = R"("file":{})", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(read)}, Line(read)));
  LineSpec read_path{
      .action = "File.Read", .extra = R"("file":{"path":"C:\\Repo\\README.md"})", .call_id = "c"};
  EXPECT_TRUE(Duplicate({Line(read_path)}, Line(read_path)));
  // No session id, or an unusable timestamp: never a candidate.
  LineSpec no_session{.session = " ", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(no_session)}, Line(no_session)));
  LineSpec zero{.time = "0001-01-01T00:00:00Z", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(zero)}, Line(zero)));
  LineSpec bad_time{.time = "yesterday", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(bad_time)}, Line(bad_time)));
}

TEST_F(DedupeTest, SessionIdsThatCannotBeANeedle) {
  for (const char* session : {R"(s\"q)", "s\xC3\xA9", "123", "-x", "true"}) {
    LineSpec a{.session = session, .call_id = "c"};
    EXPECT_TRUE(Duplicate({"garbage", Line(a)}, Line(a))) << session;
  }
}

TEST_F(DedupeTest, EscapesLetThePrefilterThrough) {
  // The earlier line spells the session and action with escapes; only
  // decoding shows they match.
  LineSpec a{.call_id = "c"};
  std::string escaped = Line(a);
  escaped.replace(escaped.find(R"("id":"s1")"), 9, R"("id":"\u0073\u0031")");
  escaped.replace(escaped.find("command.executed"), 16, R"(COMMAND\u002eexecuted)");
  EXPECT_TRUE(Duplicate({escaped}, Line(a)));
  // Upper-case action text without escapes passes the case-blind search.
  std::string upper = Line(a);
  upper.replace(upper.find("command.executed"), 16, "COMMAND.EXECUTED");
  EXPECT_TRUE(Duplicate({upper}, Line(a)));
}

TEST_F(DedupeTest, McpSpellingsFold) {
  auto mcp = [](const char* harness, const char* tool) {
    return Line(
        LineSpec{.action = "mcp.tool_invoked",
                 .harness = harness,
                 .extra = std::string(R"("mcp":{"server":"github","tool":")") + tool + "\"}"});
  };
  EXPECT_TRUE(Duplicate({mcp("claude_code", "mcp__github__create_issue")},
                        mcp("codex_cli", "mcp:github:create_issue")));
  EXPECT_FALSE(Duplicate({mcp("claude_code", "mcp__github__create_issue")},
                         mcp("codex_cli", "create_issue")));
}

TEST_F(DedupeTest, OnlyTheTailIsSearched) {
  LineSpec a{.call_id = "old"};
  std::string target = Line(a);
  std::string filler_line(999, 'x');
  std::vector<std::string> lines = {target};
  while (lines.size() * 1000 < 300000) lines.push_back(filler_line);
  EXPECT_FALSE(Duplicate(lines, target));
  lines.push_back(target);
  EXPECT_TRUE(Duplicate(lines, target));
}

TEST_F(DedupeTest, UnreadableLogs) {
  LineSpec a{.call_id = "c"};
  EXPECT_FALSE(IsDuplicateEndpointEvent(TempDir() / "missing.jsonl", Line(a), 0));
  auto fifo = TempDir() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(IsDuplicateEndpointEvent(fifo, Line(a), 0));  // neither hangs nor reads
  EXPECT_FALSE(Duplicate({}, "not json"));
}

TEST(DedupeParts, JoinCanonicalTarget) {
  using detail::joinCanonicalTarget;
  EXPECT_EQ(joinCanonicalTarget("file", {"C:\\Repo\\README.md"}, false),
            "file:c:\\repo\\readme.md");
  EXPECT_EQ(joinCanonicalTarget("mcp", {" GitHub ", "mcp__github__create_issue"}, true),
            "mcp:github|github:create_issue");
  EXPECT_EQ(joinCanonicalTarget("mcp", {"github", "mcp:github:create_issue"}, true),
            "mcp:github|github:create_issue");
  EXPECT_EQ(joinCanonicalTarget("tool", {"mcp:", "mcp__", "<nil>", " "}, true), "");
  EXPECT_EQ(joinCanonicalTarget("tool", {"mcp:x", "mcp__y", "mcp_"}, true), "tool:x|y|mcp_");
  EXPECT_EQ(joinCanonicalTarget("tool", {"a__b"}, false), "tool:a__b");
  EXPECT_EQ(joinCanonicalTarget("tool", {"", "<NIL>"}, true), "");
  EXPECT_EQ(joinCanonicalTarget("tool", {"x", "", "y"}, false), "tool:x|y");
}

TEST(DedupeParts, NestedStringAndTarget) {
  auto line = json::Parse(
      R"({"a":{"b":"  text  ","n":1.50,"t":true,"o":{"y":1,"x":"<"},"q":"\"quoted\""},"s":"str","z":null})");
  ASSERT_TRUE(line);
  EXPECT_EQ(nestedString(*line, {"a", "b"}), "text");
  EXPECT_EQ(nestedString(*line, {"a", "n"}), "1.50");
  EXPECT_EQ(nestedString(*line, {"a", "t"}), "true");
  EXPECT_EQ(nestedString(*line, {"a", "o"}), R"({"x":"\u003c","y":1})");
  EXPECT_EQ(nestedString(*line, {"a", "q"}), "\"quoted\"");
  EXPECT_EQ(nestedString(*line, {"s", "x"}), "");
  EXPECT_EQ(nestedString(*line, {"missing"}), "");
  EXPECT_EQ(nestedString(*line, {"z"}), "");

  auto tool =
      json::Parse(R"({"tool":{"name":"Edit","path":"/A","argument":" Arg "},"message":"m"})");
  EXPECT_EQ(dedupeTarget("tool.invoked", *tool), std::string("tool:edit|/a|m\0argument:Arg", 27));
  EXPECT_EQ(dedupeTarget("file.created", *tool), "");
  auto done = json::Parse(R"({"model":"Sonnet","message":"mcp__srv__t"})");
  EXPECT_EQ(dedupeTarget("tool.completed", *done), "tool.completed:sonnet|srv:t");
  auto cmd = json::Parse(R"({"tool":{"command":"LS"},"command":{"command":"ls"}})");
  EXPECT_EQ(dedupeTarget("command.executed", *cmd), "command:ls|ls");
  auto mcp = json::Parse(R"({"mcp":{"server":"s"},"tool":{"name":"T"},"message":"m"})");
  EXPECT_EQ(dedupeTarget("mcp.tool_invoked", *mcp), "mcp:s|t");
}

TEST(DedupeParts, NeedleAndPrefilter) {
  using detail::dedupeSessionNeedle;
  EXPECT_EQ(dedupeSessionNeedle("abc-1"), "abc-1");
  for (const char* bad :
       {"true", "false", "null", "-a", "9a", "[a", "{a", "a\"b", "a\\b", "\xC3\xA9", "a\tb"}) {
    EXPECT_FALSE(dedupeSessionNeedle(bad).has_value()) << bad;
  }
  using detail::mayDuplicate;
  EXPECT_TRUE(mayDuplicate(R"(x "s1" TOOL.Invoked)", "s1", "tool.invoked"));
  EXPECT_FALSE(mayDuplicate(R"(x "s2" tool.invoked)", "s1", "tool.invoked"));
  EXPECT_FALSE(mayDuplicate(R"(x "s1" tool.failed)", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate(R"(x \u0041)", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate(R"(x \/)", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate("x \xC4\xB0", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate("x \xE2\x84\xAA", "s1", "tool.invoked"));

  using detail::containsFold;
  EXPECT_TRUE(containsFold("anything", ""));
  EXPECT_TRUE(containsFold("xxFILE.READyy", "file.read"));
  EXPECT_FALSE(containsFold("file.rea", "file.read"));
}

}  // namespace
}  // namespace wispen::morvellanobserve
