#include "internal/runtimelog/logscan/logscan.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::runtimelog::logscan {
namespace {

Time At(std::string_view text) {
  auto t = morvellanobserve::DefaultParseTimestamp(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time{};
}

// One runtime-log line; an empty timestamp leaves the member out.
std::string Line(std::string_view harness, std::string_view method, std::string_view session,
                 std::string_view ts, std::string_view action = "tool.invoked",
                 std::string_view hash = "") {
  std::string out = "{";
  if (!ts.empty()) out += fmt::format(R"("timestamp":"{}",)", ts);
  out += fmt::format(R"("event":{{"action":"{}"}},"harness":{{"name":"{}","collection_method":"{}"}},"session":{{"id":"{}"}})",
                     action, harness, method, session);
  if (!hash.empty()) out += fmt::format(R"(,"content":{{"hash":"{}"}})", hash);
  return out + "}\n";
}

class LogScanTest : public testutil::TempHomeTest {
 protected:
  std::string Log() const { return (TempDir() / "runtime.jsonl").string(); }
  void Write(const std::string& path, const std::string& text) {
    testutil::WriteFileOrDie(path, text);
  }
};

TEST_F(LogScanTest, HookCoverageAcrossLogAndArchives) {
  const std::string log = Log();
  Write(log,
        Line("devin", "hook", "a", "2026-12-01T10:00:05Z") +
            // Same session, earlier, a harness name that normalises to one
            // of the names, but the line lacks the needle.
            Line("Co-Work", "hook", "a", "2026-12-01T08:00:00Z") +
            Line("devin", " hook", "b", "2026-12-01T09:00:00Z") +
            Line("devin", "poll", "b", "2026-12-01T09:00:00Z") +
            Line("devin", "hook", "  ", "2026-12-01T09:00:00Z") +
            Line("devin", "hook", "c", "not a time") +
            Line("devin", "hook", " d ", "2026-12-01T11:00:00+01:00", "prompt.submitted") +
            Line("devin", "hook", "a", "2026-12-01T10:00:09Z", "prompt.submitted", "ph") +
            // Windows line end and no line feed at the end of the file.
            "{\"timestamp\":\"2026-12-01T12:00:00Z\",\"event\":{\"action\":\"prompt.submitted\"},"
            "\"harness\":{\"name\":\"devin\",\"collection_method\":\"hook\"},\"session\":{\"id\":"
            "\"e\"},\"content\":{\"hash\":\"eh\"}}\r");
  Write(log + ".3", Line("devin", "hook", "a", "2026-12-01T10:00:01.5Z"));
  Write(log + ".5", Line("devin", "hook", "d", "2026-12-01T10:30:00Z"));
  Write(log + ".6", Line("devin", "hook", "a", "2026-11-01T00:00:00Z") +
                        Line("devin", "hook", "z", "2026-11-01T00:00:00Z"));

  HookCoverageResult got = HookCoverage(log, "devin", {"devin-cli", "claude_cowork"});
  ASSERT_TRUE(got.From);
  std::map<std::string, std::string> from;
  for (const auto& [id, t] : *got.From) from[id] = FormatNanos(t);
  EXPECT_EQ(from, (std::map<std::string, std::string>{
                      {"a", "2026-12-01T10:00:01.500000000Z"},
                      {"d", "2026-12-01T10:00:00.000000000Z"},
                      {"e", "2026-12-01T12:00:00.000000000Z"},
                  }));
  ASSERT_TRUE(got.Prompts);
  // "d"'s prompt had no hash: it set From only.
  EXPECT_EQ(*got.Prompts, (std::map<std::string, std::set<std::string>>{{"a", {"ph"}},
                                                                        {"e", {"eh"}}}));

  // The names are compared with the normalised harness name as given.
  EXPECT_FALSE(HookCoverage(log, "devin", {"DEVIN"}).From);
  // An empty needle lets the line without "devin" through.
  auto all = HookCoverage(log, "", {"devin-cli", "claude_cowork"});
  EXPECT_EQ(FormatNanos(all.From->at("a")), "2026-12-01T08:00:00.000000000Z");

  HookCoverageResult none = HookCoverage((TempDir() / "missing.jsonl").string(), "devin", {"devin"});
  EXPECT_FALSE(none.From);
  EXPECT_FALSE(none.Prompts);
  EXPECT_FALSE(HookCoverage("", "", {"devin"}).From);
}

TEST_F(LogScanTest, LongLineEndsOnlyItsFile) {
  const std::string log = Log();
  std::string huge = R"({"pad":")" + std::string(kMaxLineBytes + 10, 'x') + "\"}\n";
  Write(log, Line("devin", "hook", "before", "2026-12-01T10:00:00Z") + huge +
                 Line("devin", "hook", "after", "2026-12-01T10:00:00Z"));
  Write(log + ".1", Line("devin", "hook", "archived", "2026-12-01T09:00:00Z"));
  auto got = HookCoverage(log, "devin", {"devin-cli"});
  ASSERT_TRUE(got.From);
  EXPECT_EQ(got.From->count("before"), 1u);
  EXPECT_EQ(got.From->count("after"), 0u);
  EXPECT_EQ(got.From->count("archived"), 1u);

  // A line just under the limit is read, and so is what follows it.
  std::string big = R"({"pad":")" + std::string(kMaxLineBytes - 20, 'x') + "\"}\n";
  Write(log, big + Line("vscode", "otlp", "s", "2026-12-01T10:00:00Z"));
  EXPECT_TRUE(HasRecentHarnessEvent(log, "vscode"));
  Write(log, huge + Line("vscode", "otlp", "s", "2026-12-01T10:00:00Z"));
  EXPECT_FALSE(HasRecentHarnessEvent(log, "vscode"));
}

TEST_F(LogScanTest, LatestHarnessEvent) {
  const std::string log = Log();
  Write(log, Line("openclaw_gateway", "otlp", "s", "2026-05-01T10:00:00Z") +
                 Line("openclaw_gateway", "otlp", "s", "2026-05-01T12:00:00+02:00") +
                 Line("openclaw_gateway", "plugin", "s", "2026-05-01T11:00:00Z") +
                 Line("openclaw_gateway", " otlp", "s", "2026-05-01T11:30:00Z") +
                 Line("claude_cowork", "otlp", "s", "") +
                 Line("claude_cowork", "otlp", "s", "garbage") +
                 R"({"harness":"vscode","timestamp":"2026-05-01T10:00:00Z"})" "\n"
                 R"({"harness":{"name":7},"timestamp":"2026-05-01T10:00:00Z"})" "\n"
                 "not json\n" +
                 Line("vscode_copilot", "otlp", "s", "2026-05-01T09:00:00.123456789Z"));
  struct Case {
    std::string harness, method;
    bool found;
    std::string at;
  } cases[] = {
      {"openclaw_gateway", "", true, "2026-05-01T11:30:00.000000000Z"},
      {"openclaw_gateway", "otlp", true, "2026-05-01T10:00:00.000000000Z"},
      {"openclaw_gateway", "plugin", true, "2026-05-01T11:00:00.000000000Z"},
      {"openclaw_gateway", "hook", false, "0001-01-01T00:00:00.000000000Z"},
      {" OpenClaw_Gateway ", "otlp", true, "2026-05-01T10:00:00.000000000Z"},
      {"claude_cowork", "", true, "0001-01-01T00:00:00.000000000Z"},
      {"vscode_copilot", "", true, "2026-05-01T09:00:00.123456789Z"},
      // "vscode" is another name of the same runtime.
      {"vscode", "", true, "2026-05-01T09:00:00.123456789Z"},
      {"codex", "", false, "0001-01-01T00:00:00.000000000Z"},
      {"   ", "", false, "0001-01-01T00:00:00.000000000Z"},
  };
  const std::set<std::string> names = HarnessNamesWithEvents(log);
  for (const Case& k : cases) {
    LastEvent got = lastHarnessEvent(log, k.harness, k.method);
    EXPECT_EQ(got.Found, k.found) << k.harness << "/" << k.method;
    EXPECT_EQ(FormatNanos(got.At), k.at) << k.harness << "/" << k.method;
    // The one-pass answer agrees with the per-runtime scan.
    const bool listed = !sys::TrimSpace(k.harness).empty() &&
                        names.contains(morvellanobserve::NormalizeHarnessName(k.harness));
    EXPECT_EQ(listed, HasRecentHarnessEvent(log, k.harness)) << k.harness;
  }
  EXPECT_FALSE(LastHarnessEventByCollectionMethod(log, "openclaw_gateway", " ").Found);
  EXPECT_FALSE(LastHarnessEventByCollectionMethod(log, "openclaw_gateway", "otlp ").Found);
  LastEvent untimed = LastHarnessEventByCollectionMethod(log, "claude_cowork", "otlp");
  EXPECT_TRUE(untimed.Found);
  EXPECT_TRUE(untimed.At.IsZero());

  // Events without a readable time: present, but never "since".
  EXPECT_TRUE(HasRecentHarnessEvent(log, "claude_cowork"));
  EXPECT_FALSE(HasHarnessEventSince(log, "claude_cowork", Time{}));
  // The latest time itself counts; a nanosecond later does not.
  Time latest = At("2026-05-01T11:30:00Z");
  EXPECT_TRUE(HasHarnessEventSince(log, "openclaw_gateway", latest));
  latest.nanos = 1;
  EXPECT_FALSE(HasHarnessEventSince(log, "openclaw_gateway", latest));
}

TEST_F(LogScanTest, MissingLogAnswersNothing) {
  const std::string missing = (TempDir() / "none.jsonl").string();
  for (const std::string& path : {missing, std::string()}) {
    EXPECT_FALSE(lastHarnessEvent(path, "vscode", "").Found);
    EXPECT_FALSE(HasRecentHarnessEvent(path, "vscode"));
    EXPECT_FALSE(HasHarnessEventSince(path, "vscode", Time{}));
    EXPECT_FALSE(LastHarnessEventByCollectionMethod(path, "vscode", "otlp").Found);
    EXPECT_FALSE(FirstEventTime(path).Found);
    TurnUsageSignals c = ScanTurnUsageSignals(path, runtimes::catalog::Runtime::kCodexCli);
    EXPECT_EQ(c.SessionStartContexts + c.TurnSpans + c.LegacyTokenUsageMetrics, 0);
  }
  // A folder is not a log.
  EXPECT_FALSE(FirstEventTime(TempDir().string()).Found);
}

TEST_F(LogScanTest, FirstEventTimeReadsAtMostHundredLines) {
  const std::string log = Log();
  std::string head = "not json\n" R"({"timestamp":5})" "\n" R"({"timestamp":"yesterday"})" "\n";
  std::string lines = head;
  for (int i = 3; i < 100; ++i) lines += "{}\n";
  Write(log, lines + R"({"timestamp":"2026-01-01T00:00:00Z"})" "\n");
  EXPECT_FALSE(FirstEventTime(log).Found);

  Write(log, head + R"({"Timestamp":"2026-01-01T00:00:00-05:00"})" "\n" +
                 R"({"timestamp":"2025-01-01T00:00:00Z"})" "\n");
  LastEvent got = FirstEventTime(log);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(FormatNanos(got.At), "2026-01-01T05:00:00.000000000Z");
  EXPECT_EQ(FormatSeconds(got.At), "2026-01-01T05:00:00Z");
}

TEST_F(LogScanTest, TurnUsageSignals) {
  const std::string log = Log();
  auto line = [](std::string_view harness, std::string_view action, std::string_view raw) {
    return fmt::format(R"({{"event":{{"action":"{}"}},"harness":{{"name":"{}"}},"raw":{}}})",
                       action, harness, raw) +
           "\n";
  };
  Write(log,
        line("codex_cli", "session.context", R"({"source":"codex_session_start_hook"})") +
            line("codex", "session.context", R"({"source":"codex_session_start_hook"})") +
            line("codex_cli", "session.started", R"({"source":"codex_session_start_hook"})") +
            line("codex_cli", "model.response", R"({"source":"codex_turn_span"})") +
            line("codex_cli", "token.usage",
                 R"({"source":"codex_turn_span","metric_name":"codex.turn.token_usage"})") +
            line("codex_cli", "token.usage", R"({"metric_name":["codex.turn.token_usage"]})") +
            line("codex_desktop", "model.response", R"({"source":"codex_turn_span"})") +
            line("codex_cli", "model.response", R"("codex_turn_span")"));
  TurnUsageSignals got = ScanTurnUsageSignals(log, runtimes::catalog::Runtime::kCodexCli);
  // "codex" normalises to "codex_cli"; a raw record that is not an object
  // does not decode, and one line may count twice.
  EXPECT_EQ(got.SessionStartContexts, 2);
  EXPECT_EQ(got.TurnSpans, 2);
  EXPECT_EQ(got.LegacyTokenUsageMetrics, 1);
  // The developer tool's name for the same scan.
  EXPECT_EQ(ScanTurnUsageSignals(log, runtimes::catalog::Runtime::kCodexCli).TurnSpans, 2);
  EXPECT_EQ(got.SessionUsageEvents, 0);
  // Usage that names its session counts as attributed usage; the aggregate
  // metric does not, even with a session.
  Write(log,
        R"({"event":{"action":"token.usage"},"harness":{"name":"codex_cli"},"session":{"id":"c-1"},"raw":{"event_name":"codex.sse_event"}})"
        "\n"
        R"({"event":{"action":"token.usage"},"harness":{"name":"codex_cli"},"session":{"id":"c-1"},"raw":{"metric_name":"codex.turn.token_usage"}})"
        "\n"
        R"({"event":{"action":"token.usage"},"harness":{"name":"codex_cli"},"session":{"id":""},"raw":{}})"
        "\n");
  got = ScanTurnUsageSignals(log, runtimes::catalog::Runtime::kCodexCli);
  EXPECT_EQ(got.SessionUsageEvents, 1);
  EXPECT_EQ(got.LegacyTokenUsageMetrics, 1);
  // A runtime whose descriptor names no signals counts none, even on events
  // whose raw members are missing or empty.
  Write(log, line("gemini_cli", "session.context", R"({"source":""})") +
                 line("gemini_cli", "model.response", R"({})"));
  got = ScanTurnUsageSignals(log, runtimes::catalog::Runtime::kGeminiCli);
  EXPECT_EQ(got.SessionStartContexts + got.TurnSpans + got.LegacyTokenUsageMetrics, 0);
}

}  // namespace
}  // namespace wispen::runtimelog::logscan
