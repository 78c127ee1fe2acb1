// The trace diff command and its text report: a trace against itself, the
// caps and cuts of the plus/minus lists and the title, the token rows, and a
// broken price overrides file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cmd/endpoint/traces/traces_detail.h"
#include "cmd/root.h"
#include "internal/endpoint/dashboard/trace_pricing.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace dashboard = endpoint::dashboard;

class TraceDiffCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    log_ = TempDir() / "runtime.jsonl";
    auto line = [](const char* ts, const char* action, const char* extra) {
      return std::string(R"({"timestamp":"2026-01-05T)") + ts + R"(Z","event":{"action":")" +
             action + R"("},"harness":{"name":"codex_cli"},"session":{"id":"a"})" + extra + "}\n";
    };
    testutil::WriteFileOrDie(
        log_,
        line("10:00:00", "command.executed",
             R"(,"command":{"command":"make test","exit_code":2})") +
            line("10:01:00", "file.modified",
                 R"(,"file":{"path":"src/a.c","operation":"modify"})") +
            line("10:02:00", "token.usage",
                 R"(,"gen_ai":{"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":0.25}})"));
  }

  std::pair<std::string, Status> Run(std::vector<std::string> args) {
    testutil::Override tty{traceInteractive, [] { return false; }};
    auto root = NewRootCommand();
    root->persistent_pre_run = nullptr;
    cli::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.push_back("--log-path");
    args.push_back(log_.string());
    Status st = root->Execute(args);
    return {out.str(), st};
  }

  fs::path log_;
};

TEST_F(TraceDiffCommandTest, TraceAgainstItself) {
  auto [out, st] =
      Run({"endpoint", "traces", "diff", "session:codex_cli:a", "session:codex_cli:a"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out,
            "TRACE    A                    B\n"
            "ID       session:codex_cli:a  session:codex_cli:a\n"
            "Harness  codex_cli            codex_cli\n"
            "Model    -                    -\n"
            "Title    make test            make test\n"
            "Events   3                    3\n"
            "\n"
            "TOKENS & COST         A        B        DELTA (B-A)\n"
            "Input tokens          10       10       0\n"
            "Output tokens         5        5        0\n"
            "Cache read            0        0        0\n"
            "Cache create          0        0        0\n"
            "Total tokens          15       15       0\n"
            "Reported cost (USD)   $0.2500  $0.2500  $0.0000\n"
            "Effective cost (USD)  $0.2500  $0.2500  $0.0000\n"
            "Usage source          events   events   -\n"
            "\n"
            "TOOLS & ERRORS  A  B  DELTA (B-A)\n"
            "Tool calls      2  2  0\n"
            "Failed tools    1  1  0\n"
            "Error events    0  0  0\n"
            "Tool: command   1  1  0\n"
            "Tool: file      1  1  0\n"
            "\n"
            "COMMANDS (A: 1 total / 1 failed, B: 1 total / 1 failed, delta: 0)\n"
            "  = [both]   make test\n"
            "\n"
            "FILES MODIFIED\n"
            "  = [both]   src/a.c\n"
            "\n"
            "FILES TOUCHED\n"
            "  = [both]   src/a.c\n");

  auto [json, st2] =
      Run({"endpoint", "traces", "diff", "session:codex_cli:a", "session:codex_cli:a", "--json"});
  ASSERT_TRUE(st2);
  EXPECT_TRUE(json.starts_with("{\n  \"a\": {\n")) << json.substr(0, 40);
  EXPECT_TRUE(json.ends_with("}\n"));
}

TEST_F(TraceDiffCommandTest, ErrorsPrintNothing) {
  auto [out, st] = Run({"endpoint", "traces", "diff", "session:codex_cli:a", "nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "trace not found: nope");
  EXPECT_EQ(out, "");

  // A broken overrides file fails before any trace is read.
  fs::path overrides = TempDir() / "overrides.json";
  testutil::WriteFileOrDie(overrides, "{not json");
  testutil::Override path{dashboard::diffpricing::DefaultOverridesPath,
                          [&](bool) { return overrides; }};
  auto [out2, st2] = Run({"endpoint", "traces", "diff", "nope", "nope"});
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().Message().find(overrides.string()), std::string::npos)
      << st2.error().Message();
  EXPECT_EQ(out2, "");

  auto [out3, st3] = Run({"endpoint", "traces", "diff", "one"});
  EXPECT_FALSE(st3);
}

TEST(TraceDiffText, ListsAreCappedAndCut) {
  dashboard::TraceDiffResultV1 r;
  r.a.trace.id = "a";
  r.a.trace.title = std::string(81, 't');
  r.b.trace.id = "b";
  r.b.trace.title = std::string(80, 'u');
  r.b.trace.harness.name = "claude  code";
  r.b.trace.model = morvellanobserve::TraceModelV1{.primary = "opus"};
  for (int i = 0; i < 30; ++i) r.commands.only_a.push_back("cmd " + std::to_string(i));
  r.commands.only_b = {std::string(200, 'x'), "two\n  lines"};
  r.tokens.b.reported_cost_usd = 0.5;
  r.tokens.delta.reported_cost_usd = 0.5;
  r.tokens.b.reasoning_output_tokens = 7;
  r.tokens.delta.reasoning_output_tokens = 7;
  r.tokens.a.source = "history_approximate";
  r.tokens.a.approximate = true;
  r.tokens.b.source = "partial_events";
  r.tokens.b.approximate = true;
  r.tokens.delta.approximate = true;
  dashboard::TraceDiffCountRowV1 bash;
  bash.name = "Bash";
  bash.a = 1;
  bash.b = 3;
  bash.delta = 2;
  r.tools.by_tool = {bash};
  cli::StringWriter out;
  printPlainTraceDiff(out, r);
  const std::string& text = out.str();
  auto has = [&](const std::string& s) { return text.find(s) != std::string::npos; };
  EXPECT_TRUE(has("Title    " + std::string(79, 't') + "…  " + std::string(80, 'u') + "\n"));
  EXPECT_TRUE(has("Harness  -  "));
  EXPECT_TRUE(has("claude code\n"));
  EXPECT_TRUE(has("opus\n"));
  EXPECT_TRUE(has("Reasoning tokens     0                    7                             +7\n"))
      << text;
  EXPECT_TRUE(
      has("Reported cost (USD)  -                    $0.5000                       +$0.5000\n"));
  EXPECT_FALSE(has("Estimated cost"));
  EXPECT_FALSE(has("Cache create (1h)"));
  EXPECT_TRUE(
      has("Usage source         history_approximate  partial_events (approximate)  "
          "approximate\n"));
  EXPECT_TRUE(
      has("\nNote: at least one side uses pre-upgrade history or partial logs without "
          "full deduplication keys; token/cost deltas are approximate.\n\n"));
  EXPECT_TRUE(has("Tool: Bash      1  3  +2\n")) << text;
  EXPECT_TRUE(has("  - [only A] cmd 24\n  ... (5 more omitted; pass --json for full output)\n"));
  EXPECT_FALSE(has("cmd 25"));
  EXPECT_TRUE(has("  + [only B] " + std::string(119, 'x') + "…\n"));
  EXPECT_TRUE(has("  + [only B] two lines\n"));
  EXPECT_TRUE(has("FILES MODIFIED\n  (none)\n\nFILES TOUCHED\n  (none)\n"));
}

TEST(TraceDiffText, CellFormats) {
  EXPECT_EQ(cleanTraceDiffCell(" \n "), "-");
  EXPECT_EQ(cleanTraceDiffCell(" a\t\tb "), "a b");
  struct Cut {
    std::string text;
    int max;
    std::string want;
  } cuts[] = {
      {"abcdef", 0, "abcdef"}, {"abcdef", 6, "abcdef"},    {"abcdef", 5, "abcd…"},
      {"abcdef", 1, "a"},      {"日本語です", 3, "日本…"}, {"", 3, "-"},
  };
  for (const Cut& c : cuts) EXPECT_EQ(truncatePlainCell(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(signedInt(3), "+3");
  EXPECT_EQ(signedInt(0), "0");
  EXPECT_EQ(signedInt(-2), "-2");
  EXPECT_EQ(formatUSDDelta(0.00004), "+$0.0000");
  EXPECT_EQ(formatUSDDelta(-1.5), "-$1.5000");
  EXPECT_EQ(formatUSDDelta(0), "$0.0000");
  EXPECT_EQ(formatUSDDelta(std::nan("")), "$0.0000");
  dashboard::TraceDiffTokensV1 t;
  t.source = "events";
  EXPECT_EQ(formatUsageSource(t), "events");
  t.approximate = true;
  EXPECT_EQ(formatUsageSource(t), "events (approximate)");
}

}  // namespace
}  // namespace wispen::cmd
