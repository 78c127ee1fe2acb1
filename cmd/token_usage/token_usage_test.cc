#include "cmd/token_usage/token_usage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/cmdutil/indented_json.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/tokens/tokens.h"
#include "internal/pricing/pricing.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/linechunks/linechunks.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

struct UsageOutput {
  std::string out;
  Status status;
};

std::string UsageLine(std::string_view ts, std::string_view harness, std::string_view method, std::string_view session,
              std::string_view model, std::string_view usage) {
  std::string line = "{\"timestamp\":\"" + std::string(ts) +
                     "\",\"event\":{\"action\":\"token.usage\"},\"endpoint\":{\"hostname\":\"h1\"},"
                     "\"user\":{\"name\":\"ann\",\"uid\":\"1000\"},\"harness\":{\"name\":\"" +
                     std::string(harness) + "\",\"collection_method\":\"" + std::string(method) +
                     "\"},\"session\":{\"id\":\"" + std::string(session) + "\"}";
  if (!model.empty()) line += ",\"model\":\"" + std::string(model) + "\"";
  if (!usage.empty()) line += ",\"gen_ai\":{\"usage\":" + std::string(usage) + "}";
  return line + "}\n";
}

// 2026-01-03T00:00:00Z
constexpr int64_t kTokenNow = 1767398400;

class TokenUsageCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    log_ = (TempDir() / "runtime.jsonl").string();
    testutil::WriteFileOrDie(log_, "");
  }

  UsageOutput Run(std::vector<std::string> args, bool with_log = true) {
    testutil::Override clock{sys::Now, [] {
                               return std::chrono::system_clock::time_point(std::chrono::seconds(kTokenNow));
                             }};
    auto cmd = NewTokenUsageCommand();
    cmd->silence_errors = true;
    cli::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    if (with_log) {
      args.push_back("--log-path");
      args.push_back(log_);
    }
    Status st = cmd->Execute(args);
    return {out.str(), st};
  }

  void WriteLog(const std::string& body) { testutil::WriteFileOrDie(log_, body); }

  // The reports compare against known installed runtimes; the inventory scan
  // (which also reads the working directory) is used only where a test asks.
  testutil::Override<std::function<std::vector<tokens::InstalledConfig>()>> no_inventory_{
      tokenUsageInstalledConfigs, [] { return std::vector<tokens::InstalledConfig>{}; }};

  std::string log_;
};

json::Value UsageJSONOf(const UsageOutput& o) {
  EXPECT_TRUE(o.status.has_value()) << (o.status ? "" : o.status.error().Message());
  auto v = json::Parse(o.out);
  EXPECT_TRUE(v.has_value()) << o.out;
  return v ? *v : json::Value();
}

const std::string kUsageTotalsHeader =
    "TOTALS  INPUT  OUTPUT  CACHE READ  CACHE CREATE  REASONING  COST USD  EST COST USD  EVENTS\n";

TEST_F(TokenUsageCommandTest, EmptyLogPrintsZeroTotalsOnly) {
  UsageOutput o = Run({});
  ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
  EXPECT_EQ(o.out, "Token usage report (0 of 0 events carry usage)\n\n" + kUsageTotalsHeader +
                       "total   0      0       0           0             0          -         -             0\n");
}

// A log without usage on a machine whose runtimes were never synced names
// those runtimes and the commands that read them; once synced, or without
// installed runtimes, the report is the plain one.
TEST_F(TokenUsageCommandTest, EmptyLogNamesTheUnsyncedStores) {
  testutil::Override installed{tokenUsageInstalledConfigs, [] {
    return std::vector<tokens::InstalledConfig>{
        {"claude_code", "/h/.claude/settings.json", "hooks", true, true},
        {"codex", "/h/.codex/hooks.json", "hooks", true, true},
        {"cursor", "/h/.cursor/hooks.json", "hooks", false, true}};
  }};
  const std::string plain = "Token usage report (0 of 0 events carry usage)\n\n" + kUsageTotalsHeader +
                            "total   0      0       0           0             0          -         -             0\n";
  UsageOutput o = Run({});
  ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
  EXPECT_EQ(o.out, plain +
                       "\nNo token usage has reached this log yet. These installed runtimes keep sessions in their\n"
                       "own stores that have not been read into it:\n"
                       "  Claude Code: wispen endpoint claude sync\n"
                       "  Codex CLI: wispen endpoint codex sync\n"
                       "Read them all with: wispen endpoint sessions sync\n");
  // A runtime read before has a cursor and is not named.
  testutil::WriteFileOrDie(sessionsweep::EndpointBackfillRunners()[0].State(true)[0], "{}");
  o = Run({});
  EXPECT_NE(o.out.find("  Codex CLI: wispen endpoint codex sync\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Claude Code"), std::string::npos) << o.out;
  // The JSON report is unchanged.
  EXPECT_EQ(UsageJSONOf(Run({"--json"})).Find("pricing")->Find("unpriced"), nullptr);
}

TEST_F(TokenUsageCommandTest, PricedReportEndsWithTheFooter) {
  WriteLog(UsageLine("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", "claude-sonnet-4-5",
             R"({"input_tokens":100,"output_tokens":50})") +
           UsageLine("2026-01-02T10:00:01Z", "opencode", "plugin", "s1", "my-model", R"({"input_tokens":1000})") +
           UsageLine("2026-01-02T10:00:02Z", "opencode", "plugin", "s1", "nobody-prices-me", R"({"input_tokens":7})"));
  const pricing::Catalog catalog = pricing::BuiltinCatalog();
  const std::string prices = "  prices from " + catalog.Source().name + " (" +
                             (catalog.Source().commit.empty() ? "" : "commit " + catalog.Source().commit.substr(0, 12) + ", ") +
                             "generated " + catalog.GeneratedAt() + ");\n";
  const std::string tail =
      "  cache writes are priced at the 5m rate unless the source reported them as 1h writes.\n";
  const std::string unpriced =
      "Not in EST COST USD: 2 event(s), 1007 tokens from models the catalog does not price: my-model, "
      "nobody-prices-me\n"
      "  'wispen pricing show <model>' explains a lookup; an overrides file can price the rest.\n";

  UsageOutput plain = Run({});
  ASSERT_TRUE(plain.status.has_value()) << plain.status.error().Message();
  EXPECT_TRUE(plain.out.starts_with("Token usage report (3 of 3 events carry usage)\n")) << plain.out;
  EXPECT_TRUE(plain.out.ends_with(
      "\nCOST USD is what the runtimes reported. EST COST USD is an estimate at list price:\n" + prices +
      "  standard tier, no batch, priority or subscription discounts;\n" + tail +
      "Effective cost (reported where the runtime reported one, the estimate elsewhere): 0.0011 USD [estimated]"
      " + 1,007 tokens of 2 unpriced models\n" +
      unpriced))
      << plain.out;

  const std::string overrides = (TempDir() / "overrides.json").string();
  testutil::WriteFileOrDie(overrides,
                           R"({"schema":"wispen.pricing.overrides/v1","models":{"my-model":{"input_usd_per_mtok":1234.567,)"
                           R"("output_usd_per_mtok":15}}})");
  UsageOutput priced = Run({"--pricing-file", overrides});
  ASSERT_TRUE(priced.status.has_value()) << priced.status.error().Message();
  const std::string sha = sys::TrimSpace(priced.out).empty() ? "" : [&] {
    auto loaded = pricing::ReadOverridesFile(overrides, catalog);
    return loaded ? loaded->SHA256().substr(0, 12) : std::string();
  }();
  EXPECT_NE(priced.out.find("\nBY MODEL           INPUT  OUTPUT  CACHE READ  CACHE CREATE  REASONING  COST USD  "
                            "EST COST USD  EVENTS\n"
                            "my-model           1000   0       0           0             0          -         "
                            "1.2346        1\n"
                            "claude-sonnet-4-5  100    50      0           0             0          -         "
                            "0.0011        1\n"
                            "nobody-prices-me   7      0       0           0             0          -         "
                            "?             1\n\nBY SESSION"),
            std::string::npos)
      << priced.out;
  EXPECT_TRUE(priced.out.ends_with(
      "\nCOST USD is what the runtimes reported. EST COST USD is an estimate at list price,\n"
      "or at your overrides file's rate for the models it names:\n" +
      prices + "  overrides from " + overrides + " (sha256 " + sha + ", 1 model(s), 0 alias(es));\n" +
      "  priced by the overrides file: my-model;\n"
      "  catalog rates are standard tier, no batch, priority or subscription discounts;\n" +
      tail +
      "Effective cost (reported where the runtime reported one, the estimate elsewhere): 1.2356 USD [estimated]"
      " + 7 tokens of 1 unpriced model\n"
      "Not in EST COST USD: 1 event(s), 7 tokens from models the catalog does not price: nobody-prices-me\n"
      "  'wispen pricing show <model>' explains a lookup; an overrides file can price the rest.\n"))
      << priced.out;
}

TEST_F(TokenUsageCommandTest, FlagsAreCheckedWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {{"--bucket", "0"}, "invalid --bucket \"0\": use a positive duration such as 1h or 15m"},
      {{"--bucket", "-5m"}, "invalid --bucket \"-5m\": use a positive duration such as 1h or 15m"},
      {{"--bucket", " soon "}, "invalid --bucket \"soon\": use a positive duration such as 1h or 15m"},
      {{"--bucket", " 15m "}, ""},
      {{"--since", "3x"}, "invalid --since \"3x\": use a duration such as 24h or 7d, a date YYYY-MM-DD, or RFC3339"},
      {{"--until", "nope"},
       "invalid --until \"nope\": use a duration such as 24h or 7d, a date YYYY-MM-DD, or RFC3339"},
      {{"--top", "3", "--since", "24h", "--until", "2026-01-03T00:00:00Z"}, ""},
  };
  for (const Case& c : cases) {
    UsageOutput o = Run(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o.status.has_value()) << c.args[0] << ": " << o.status.error().Message();
    } else {
      ASSERT_FALSE(o.status.has_value()) << c.args[0];
      EXPECT_EQ(o.status.error().Message(), c.error);
      EXPECT_EQ(o.out, "");
    }
  }
  // The bucket is checked after the log was read: a log that cannot be read
  // is the error reported.
  const std::string dir = (TempDir() / "not-a-log").string();
  std::filesystem::create_directories(dir);
  UsageOutput unreadable = Run({"--bucket", "0", "--log-path", dir}, false);
  ASSERT_FALSE(unreadable.status.has_value());
  EXPECT_EQ(unreadable.status.error().Message(), "open " + dir + ": not a regular file");
  // A missing named overrides file fails; a missing default one is no error.
  UsageOutput missing = Run({"--pricing-file", (TempDir() / "absent.json").string()});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_TRUE(missing.status.error().Message().starts_with("no pricing overrides file at ")) << missing.status.error().Message();
  // A default overrides file that exists but does not load fails the command.
  testutil::WriteFileOrDie(pricing::DefaultOverridesPath(true), "{");
  UsageOutput broken = Run({});
  EXPECT_FALSE(broken.status.has_value());
}

TEST_F(TokenUsageCommandTest, SinceKeepsHistoryForDeltasAndUntilDropsLaterRecords) {
  auto cumulative = [](std::string_view ts, int n) {
    std::string line = UsageLine(ts, "claude_code", "otlp", "s1", "claude-sonnet-4-5", "{\"input_tokens\":" + std::to_string(n) + "}");
    line.insert(line.size() - 2, R"(,"raw":{"metric_temporality":"cumulative","metric_name":"m"})");
    return line;
  };
  WriteLog(cumulative("2026-01-01T10:00:00Z", 100) + cumulative("2026-01-02T10:00:00Z", 250) +
           cumulative("2026-01-02T20:00:00Z", 300));
  json::Value r = UsageJSONOf(Run({"--json", "--since", "24h", "--until", "2026-01-02T12:00:00Z"}));
  EXPECT_EQ(r.Find("totals")->Find("input_tokens")->AsInt64(), 150);
  EXPECT_EQ(r.Find("total_events")->AsInt64(), 1);
}

// The report keeps only the events that carry usage, cut to what it reads:
// over a log that mixes usage of every channel with tool output, prompts,
// session contexts and model declarations, each output is the one built from
// the whole events.
TEST_F(TokenUsageCommandTest, SlimReadGivesTheReportOfTheWholeEvents) {
  const std::string big(4000, 'x');
  auto with = [](std::string line, std::string_view members) {
    line.insert(line.size() - 2, members);
    return line;
  };
  const std::string toolResult =
      R"(,"tool":{"name":"Bash","arguments":{"command":"make"},"result":")" + big +
      R"("},"content":{"text":")" + big + R"("},"message":"ran make","raw":{"stdout":")" + big + R"("})";
  std::string log;
  // Session contexts name the users; one is polled and is not a context.
  auto context = [](std::string line, std::string_view user) {
    line.replace(line.find("token.usage"), 11, "session.context");
    line.replace(line.find(R"("name":"ann","uid":"1000")"), 25, user);
    return line;
  };
  log += context(UsageLine("2026-01-02T09:00:00Z", "claude_code", "hook", "s1", "", ""), R"("name":"bob","uid":"1001")");
  log += context(UsageLine("2026-01-02T09:00:01Z", "codex_cli", "hook", "s3", "", ""), R"("name":"cy")");
  log += context(UsageLine("2026-01-02T09:00:02Z", "codex_cli", "poll", "s2", "", ""), R"("name":"eve")");
  // Live hook traffic without usage, with big members, before and after usage.
  log += with(UsageLine("2026-01-02T09:30:00Z", "codex_cli", "hook", "s2", "gpt-5", ""), toolResult);
  log += with(UsageLine("2026-01-02T10:00:00Z", "claude_code", "hook", "s1", "claude-sonnet-4-5", ""), toolResult);
  // A model declared alone, then a context-only record that takes it.
  log += UsageLine("2026-01-02T10:00:01Z", "claude_code", "hook", "s1", "claude-opus-4-6", "");
  log += with(UsageLine("2026-01-02T10:00:02Z", "claude_code", "hook", "s1", "", ""),
              R"(,"gen_ai":{"context":{"used_tokens":90000,"limit_tokens":200000}})");
  // Live usage with trace ids, a run, a message and raw members read and not read.
  log += with(UsageLine("2026-01-02T10:00:03Z", "claude_code", "otlp", "s1", "claude-sonnet-4-5",
                        R"({"input_tokens":100,"output_tokens":50,"cost_usd":0.25,"cache_read":{"input_tokens":7}})"),
              R"(,"trace":{"id":"t1","span_id":"a","parent_span_id":""},"run":{"provider":"gh","run_id":"r1","job":"j"},)"
              R"("message":"model response","raw":{"token_source":"api","noise":")" + big + R"("})");
  log += with(UsageLine("2026-01-02T10:00:04Z", "claude_code", "otlp", "s1", "claude-sonnet-4-5",
                        R"({"input_tokens":30,"output_tokens":5})"),
              R"(,"trace":{"id":"t1","span_id":"b","parent_span_id":"a"},"run":{"provider":"gh","run_id":"r1"})");
  // Polled usage the live channel covers, and polled usage of an uncovered session.
  log += UsageLine("2026-01-02T10:00:05Z", "claude_code", "poll", "s1", "claude-sonnet-4-5",
                   R"({"input_tokens":100,"output_tokens":50})");
  log += UsageLine("2026-01-02T11:00:00Z", "codex_cli", "poll", "s3", "gpt-5", R"({"input_tokens":10})");
  // Cumulative metrics and Codex turn spans that replace turn metrics.
  for (int i = 1; i <= 3; ++i) {
    log += with(UsageLine("2026-01-02T1" + std::to_string(i) + ":00:00Z", "claude_code", "otlp", "s4", "claude-haiku-4-5",
                          "{\"input_tokens\":" + std::to_string(100 * i) + "}"),
                R"(,"raw":{"metric_temporality":"cumulative","metric_name":"claude_code.token.usage"})");
  }
  log += with(UsageLine("2026-01-02T12:00:00Z", "codex_cli", "otlp", "s2", "gpt-5", R"({"input_tokens":40})"),
              R"(,"raw":{"metric_name":"codex.turn.token_usage","codex_session":{"source":"cli","extra":")" + big +
                  R"("}})");
  log += with(UsageLine("2026-01-02T12:00:01Z", "codex_cli", "otlp", "s2", "gpt-5", R"({"input_tokens":41})"),
              R"(,"raw":{"source":"codex_turn_span","turn_start_timestamp":"2026-01-02T11:59:00Z"})");
  // A prompt event and an event of another host, without usage.
  log += with(UsageLine("2026-01-02T12:30:00Z", "codex_cli", "hook", "s2", "", ""),
              R"(,"prompt":{"text":")" + big + R"("})");
  log += "not json\n";
  WriteLog(log);

  struct Case {
    std::vector<std::string> args;
    std::string session, run, since;
    bool coverage = false;
  } cases[] = {
      {{"--json"}, "", "", "", false},
      {{}, "", "", "", false},
      {{"--json", "--session", "s1"}, "s1", "", "", false},
      {{"--session", "S1"}, "S1", "", "", false},
      {{"--json", "--run-id", "gh/r1"}, "", "gh/r1", "", false},
      {{"--json", "--since", "2026-01-02T10:00:04Z"}, "", "", "2026-01-02T10:00:04Z", false},
      {{"--json", "--session", "s4", "--since", "2026-01-02T12:00:00Z"}, "s4", "", "2026-01-02T12:00:00Z", false},
      {{"--coverage"}, "", "", "", true},
      {{"--coverage", "--json"}, "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("text") : c.args.back());
    UsageOutput got = Run(c.args);
    ASSERT_TRUE(got.status.has_value()) << got.status.error().Message();
    endpoint::dashboard::EventQuery query;
    query.unlimited = true;
    if (!c.coverage) query.session = c.session;
    auto whole = endpoint::dashboard::ReadTokenEventsAppendOrder(log_, query);
    ASSERT_TRUE(whole.has_value());
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    cli::StringWriter want;
    std::ostringstream text;
    if (c.coverage) {
      tokens::CoverageReport r = tokens::Coverage(whole->matched, {});
      if (json) {
        ASSERT_TRUE(writeIndentedJSON(want, tokens::CoverageJSON(r)).has_value());
      }
      tokens::RenderCoverageText(text, r);
    } else {
      tokens::AggregateOptions options;
      options.SessionID = c.session;
      if (!c.since.empty()) options.Since = *morvellanobserve::ParseTimestamp(c.since);
      options.Pricer = pricing::LoadPricer(pricing::Default(), pricing::DefaultOverridesPath(true), false).pricer;
      tokens::Report r = tokens::AggregateScopedWithContexts(whole->matched, whole->context, c.run, options);
      if (json) {
        ASSERT_TRUE(writeIndentedJSON(want, tokens::ReportJSON(r)).has_value());
      }
      tokens::RenderText(text, r);
    }
    EXPECT_EQ(got.out, json ? want.str() : text.str());
  }
}

// The events that only declare their session's model are filed only where
// the model changes, in the order of places, not of lines: a declaration
// that arrives later in the log but stands between two of the same model
// keeps the second, so that a context-only record after them takes the
// model it would take with every declaration filed; counts and windows
// come out as with all of them.
TEST_F(TokenUsageCommandTest, RepeatedModelDeclarationsGiveTheReportOfAllOfThem) {
  auto declare = [](std::string_view ts, std::string_view session, std::string_view model) {
    std::string line = UsageLine(ts, "codex_cli", "poll", session, model, "");
    line.replace(line.find("token.usage"), 11, "tool.invoked");
    return line;
  };
  auto contextOnly = [](std::string_view ts, std::string_view session, int64_t used) {
    std::string line = UsageLine(ts, "codex_cli", "poll", session, "", "");
    line.insert(line.size() - 2, R"(,"gen_ai":{"context":{"used_tokens":)" + std::to_string(used) +
                                     R"(,"limit_tokens":200000}})");
    return line;
  };
  std::string log;
  log += declare("2026-01-02T10:00:01Z", "s5", "gpt-5");
  log += declare("2026-01-02T10:00:02Z", "s5", "gpt-5");
  log += declare("2026-01-02T10:00:05Z", "s5", "openai/gpt-5");
  log += contextOnly("2026-01-02T10:00:06Z", "s5", 1000);
  // A usage record that declares another model, then declarations of it.
  log += UsageLine("2026-01-02T10:00:07Z", "codex_cli", "poll", "s5", "gpt-5-mini", R"({"input_tokens":10})");
  log += declare("2026-01-02T10:00:08Z", "s5", "gpt-5-mini");
  log += contextOnly("2026-01-02T10:00:09Z", "s5", 3000);
  // Later in the log, earlier in time: a declaration of another model
  // between the first two, and records that take what stands before them.
  log += declare("2026-01-02T10:00:01.500Z", "s5", "gpt-4.1");
  log += contextOnly("2026-01-02T10:00:01.700Z", "s5", 5000);
  log += contextOnly("2026-01-02T10:00:02.500Z", "s5", 7000);
  // The same session id on another host declares its own models.
  std::string other = declare("2026-01-02T10:00:03Z", "s5", "o3");
  other.replace(other.find("\"h1\""), 4, "\"h2\"");
  log += other;
  log += declare("2026-01-02T10:00:04Z", "S5", "gpt-4.1");
  log += contextOnly("2026-01-02T10:00:04.500Z", "s5", 9000);
  for (int i = 0; i < 5; ++i) log += declare("2026-01-02T11:00:0" + std::to_string(i) + "Z", "s6", "gpt-5");
  log += contextOnly("2026-01-02T11:00:09Z", "s6", 11000);
  WriteLog(log);

  struct Case {
    std::vector<std::string> args;
    std::string session, since;
    size_t held = size_t{1} << 19;  // past this many held, every declaration is filed
  } cases[] = {
      {{"--json", "--jobs", "1"}, "", ""},
      {{"--json", "--jobs", "3"}, "", ""},
      {{"--json", "--session", "s5"}, "s5", ""},
      {{"--json", "--since", "2026-01-02T10:00:02Z"}, "", "2026-01-02T10:00:02Z"},
      {{"--json", "--session", "s6", "--since", "2026-01-02T11:00:02Z"}, "s6", "2026-01-02T11:00:02Z"},
      {{"--json", "--jobs", "1"}, "", "", 3},
      {{"--json", "--since", "2026-01-02T10:00:02Z"}, "", "2026-01-02T10:00:02Z", 1},
  };
  // The same lines with the first ones rotated into an archive: the places
  // of the declarations there order before those of the live log. Two
  // declarations at one time, the archive's last line and the live log's
  // first: the live one stands later, whatever their line numbers.
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t nl = log.find('\n', at);
    lines.push_back(log.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  std::string archived, live;
  for (size_t i = 0; i < lines.size(); ++i) (i < 9 ? archived : live) += lines[i];
  archived += declare("2026-01-02T12:00:00Z", "s7", "o4-mini");
  live = declare("2026-01-02T12:00:00Z", "s7", "gpt-5-nano") + live + contextOnly("2026-01-02T12:00:01Z", "s7", 13000);
  for (bool rotated : {false, true}) {
    if (rotated) {
      testutil::WriteFileOrDie(log_ + ".1", archived);
      WriteLog(live);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[c.args.size() - 1] + " held " + std::to_string(c.held) + (rotated ? " rotated" : ""));
      testutil::Override<size_t> held{tokenUsageHeldDeclarations, c.held};
      UsageOutput got = Run(c.args);
      ASSERT_TRUE(got.status.has_value()) << got.status.error().Message();
      endpoint::dashboard::EventQuery query;
      query.unlimited = true;
      query.session = c.session;
      auto whole = endpoint::dashboard::ReadTokenEventsAppendOrder(log_, query);
      ASSERT_TRUE(whole.has_value());
      tokens::AggregateOptions options;
      options.SessionID = c.session;
      if (!c.since.empty()) options.Since = *morvellanobserve::ParseTimestamp(c.since);
      options.Pricer = pricing::LoadPricer(pricing::Default(), pricing::DefaultOverridesPath(true), false).pricer;
      tokens::Report r = tokens::AggregateScopedWithContexts(whole->matched, whole->context, "", options);
      cli::StringWriter want;
      ASSERT_TRUE(writeIndentedJSON(want, tokens::ReportJSON(r)).has_value());
      EXPECT_EQ(got.out, want.str());
    }
  }
  // The records took the models that stand before them (of the rotated log
  // s7's, the live log's).
  json::Value v = UsageJSONOf(Run({"--json"}));
  std::vector<std::string> models;
  if (const json::Value* u = v.Find("utilization"); u != nullptr && u->is_array())
    for (const json::Value& m : u->items())
      if (const json::Value* name = m.Find("model"); name != nullptr) models.push_back(name->text());
  std::sort(models.begin(), models.end());
  EXPECT_EQ(models, (std::vector<std::string>{"gpt-4.1", "gpt-5", "gpt-5-mini", "gpt-5-nano"}));
}

// Lines the report's decoder reads only in part, or leaves to the full
// decoder, count exactly as the full decoder counts them: a line it refuses
// (a member of the wrong type, also one the report never reads) is passed
// over, and repeated members, keys in another case or with escapes read as
// it reads them.
TEST_F(TokenUsageCommandTest, PartialDecodeCountsTheLinesTheFullDecoderCounts) {
  auto usage = [](std::string_view ts, std::string_view session, std::string_view extra) {
    std::string line = UsageLine(ts, "claude_code", "poll", session, "claude-sonnet-4-5", R"({"input_tokens":10})");
    line.insert(line.size() - 2, extra);
    return line;
  };
  std::string log;
  log += usage("2026-01-02T10:00:00Z", "s1", R"(,"prompt":{"text":"a\"b\\\u00e9\ud800 \n"},"content":{"bytes":3})");
  log += usage("2026-01-02T10:00:01Z", "s1", "\x2c\"message\":\"caf\xc3\xa9 \xff\"");
  log += usage("2026-01-02T10:00:02Z", "s1", R"(,"tool":{"name":5})");              // refused
  log += usage("2026-01-02T10:00:03Z", "s1", R"(,"gen_ai":{"output":{"messages":7}})");  // a repeated member
  log += usage("2026-01-02T10:00:04Z", "s1", R"(,"content":{"bytes":1.5})");        // refused
  log += usage("2026-01-02T10:00:05Z", "s1", R"(,"Model":"claude-opus-4-6")");
  log += usage("2026-01-02T10:00:06Z", "s1", R"(,"session":{"id":"s2"})");
  log += usage("2026-01-02T10:00:07Z", "s1", R"(,"\u006dodel":"gpt-5","raw":{"source":"a","source":"b"})");
  log += usage("2026-01-02T10:00:08Z", "s3",
               R"(,"event":{"action":"","category":"metric"},"raw":{"metric_name":"claude_code.token.usage"})");
  log += usage("2026-01-02T10:00:09Z", "s3", R"(,"other":{"deep":)" + std::string(300, '[') +
                                                  std::string(300, ']') + "}");
  log += usage("2026-01-02T10:00:09Z", "s4",
               R"(,"raw":{"collector":{"record":{"a":[1]},"token_source":"api"},"codex_session":{"source":"cli","n":[2]},)"
               R"("metric_name":7,"source":["x"]})");
  log += "null\n";
  log += usage("2026-01-02T10:00:10Z", "s3", "") + " trailing\n";  // refused
  WriteLog(log);
  endpoint::dashboard::EventQuery query;
  query.unlimited = true;
  auto whole = endpoint::dashboard::ReadTokenEventsAppendOrder(log_, query);
  ASSERT_TRUE(whole.has_value());
  tokens::AggregateOptions options;
  options.Pricer = pricing::LoadPricer(pricing::Default(), pricing::DefaultOverridesPath(true), false).pricer;
  tokens::Report want = tokens::AggregateScopedWithContexts(whole->matched, whole->context, "", options);
  EXPECT_EQ(want.total_events, 11);
  cli::StringWriter want_json;
  ASSERT_TRUE(writeIndentedJSON(want_json, tokens::ReportJSON(want)).has_value());
  for (const char* jobs : {"1", "3"}) {
    UsageOutput got = Run({"--json", "--jobs", jobs});
    ASSERT_TRUE(got.status.has_value()) << got.status.error().Message();
    EXPECT_EQ(got.out, want_json.str()) << jobs;
  }
}

TEST_F(TokenUsageCommandTest, SystemFlagAloneSelectsSystemMode) {
  const auto system_log = ProgramData() / "Wispen" / "Endpoint" / "logs" / "runtime.jsonl";
  testutil::WriteFileOrDie(system_log, UsageLine("2026-01-02T10:00:00Z", "opencode", "plugin", "s1", "gpt-5",
                                         R"({"input_tokens":5})"));
  json::Value r = UsageJSONOf(Run({"--system", "--json"}, false));
  EXPECT_EQ(r.Find("totals")->Find("input_tokens")->AsInt64(), 5);
}

TEST_F(TokenUsageCommandTest, CoverageNamesSilentRuntimes) {
  WriteLog(UsageLine("2026-01-02T10:00:00Z", "claude_code", "hook", "s1", "", "") +
           UsageLine("2026-01-02T10:00:01Z", "cursor", "hook", "s2", "", ""));
  UsageOutput o = Run({"--coverage", "--model", "gpt-5"});
  ASSERT_TRUE(o.status.has_value()) << o.status.error().Message();
  EXPECT_EQ(o.out,
            "Token coverage over 2 events: 0 runtime(s) reporting usage, 1 silent\n"
            "\n"
            "RUNTIME      STATUS            INSTALLED  EVENTS  USAGE EVENTS  TOKENS  NOTE\n"
            "claude_code  silent            no         1       0             0       OTLP token and cost telemetry\n"
            "cursor       not_instrumented  no         1       0             0       no usage on any hook payload; "
            "preCompact reports context only\n"
            "\n"
            "Silent runtimes produced events but no token usage, and Wispen is built to read\n"
            "usage from them. Check that the runtime is current and its hooks or OTLP export\n"
            "are still configured: wispen endpoint status, wispen endpoint doctor.\n"
            "Where the note names a sync command, usage arrives only when that sync runs.\n");

  testutil::Override installed{tokenUsageInstalledConfigs, [] {
                                 return std::vector<tokens::InstalledConfig>{
                                     {"cursor", "/x/hooks.json", "hooks", true, true},
                                     {"gemini_cli", "/x/settings.json", "settings", true, true},
                                     {"claude_code", "/x/settings.json", "settings", false, true}};
                               }};
  json::Value only = UsageJSONOf(Run({"--coverage", "--json", "--harness", " Cursor "}));
  EXPECT_EQ(json::Encode(only),
            json::Encode(*json::Parse(R"({"runtimes":[{"harness":"cursor","status":"not_instrumented","expectation":"none",)"
            R"("reason":"no usage on any hook payload; preCompact reports context only","installed":true,)"
            R"("events":1,"usage_events":0,"tokens":0}],"silent":0,"covered":0,"total_events":1})")));
  json::Value all = UsageJSONOf(Run({"--coverage", "--json"}));
  ASSERT_EQ(all.Find("runtimes")->items().size(), 3u);
  EXPECT_EQ(all.Find("runtimes")->items()[1].Find("harness")->text(), "gemini_cli");
  EXPECT_EQ(all.Find("runtimes")->items()[1].Find("status")->text(), "inactive");

  WriteLog("");
  UsageOutput empty = Run({"--coverage"});
  EXPECT_EQ(empty.out,
            "Token coverage over 0 events: 0 runtime(s) reporting usage, 0 silent\n"
            "\nNo events in this window, so coverage cannot be judged. Widen --since/--until.\n");
}

TEST_F(TokenUsageCommandTest, CoverageReadsInstalledRuntimesFromTheInventory) {
  testutil::Override scan{tokenUsageInstalledConfigs, DefaultTokenUsageInstalledConfigs};
  WriteLog(UsageLine("2026-01-02T10:00:01Z", "cursor", "hook", "s2", "", ""));
  // Claude Code settings that carry the endpoint's own environment switch.
  testutil::WriteFileOrDie(Home() / ".claude" / "settings.json",
                           R"({"env":{"X":"WISPEN_ENDPOINT_MODE=1"}})");
  // A Cursor file that exists but is not the endpoint's own.
  testutil::WriteFileOrDie(Home() / ".cursor" / "mcp.json", "{}");
  json::Value all = UsageJSONOf(Run({"--coverage", "--json"}));
  std::map<std::string, bool> installed;
  for (const json::Value& row : all.Find("runtimes")->items()) {
    installed[row.Find("harness")->text()] = row.Find("installed")->AsBool();
  }
  EXPECT_TRUE(installed["claude_code"]);
  EXPECT_FALSE(installed["cursor"]);
}

// The log read on several threads gives the report read on one, byte for
// byte: sessions whose records cross the read's chunks and the log's files,
// live and polled captures of one session in different files, malformed,
// blank and over-long lines, and a last line without its newline.
TEST_F(TokenUsageCommandTest, ReadingOnSeveralThreadsGivesTheSameReport) {
  const std::vector<std::string> methods = {"otlp", "poll", "hook", "store"};
  const std::vector<std::string> harnesses = {"claude_code", "codex", "cursor"};
  std::vector<std::string> files(3);  // archive 2, archive 1, live
  int n = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    while (files[f].size() < 700'000) {
      const int s = n % 37;
      const std::string ts = fmt::format("2026-01-02T{:02}:{:02}:{:02}.{:03}Z", 1 + (n / 3600) % 20,
                                         (n / 60) % 60, n % 60, n % 1000);
      std::string usage = fmt::format(R"({{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{}}})",
                                      100 + n % 50, 10 + n % 7, n % 3 == 0 ? 1000 : 0);
      files[f] += UsageLine(ts, harnesses[static_cast<size_t>(s) % harnesses.size()],
                            methods[static_cast<size_t>(n) % methods.size()], "s" + std::to_string(s),
                            n % 5 == 0 ? "claude-sonnet-4-5" : "gpt-5", usage);
      if (n % 97 == 0) files[f] += "{not json\n";
      if (n % 89 == 0) files[f] += "\n   \n";
      if (n % 41 == 0) {
        files[f] += R"({"timestamp":")" + ts +
                    R"(","event":{"action":"session.context"},"endpoint":{"hostname":"h1"},"user":{"name":"bob","uid":"1001"},"harness":{"name":"codex"},"session":{"id":"s)" +
                    std::to_string(s) + R"("}})" + "\n";
      }
      ++n;
    }
  }
  files[1] += std::string(5 << 20, 'x') + "\n";  // over the line cap
  files[2].pop_back();                           // the last line has no newline yet
  testutil::WriteFileOrDie(log_ + ".2", files[0]);
  testutil::WriteFileOrDie(log_ + ".1", files[1]);
  WriteLog(files[2]);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json"}, {"--bucket", "1h"}, {"--session", "s3", "--json"},
                                             {"--coverage", "--json"}}) {
    std::vector<std::string> one = args, many = args;
    one.insert(one.end(), {"--jobs", "1"});
    many.insert(many.end(), {"--jobs", "5"});
    UsageOutput a = Run(one), b = Run(many);
    ASSERT_TRUE(a.status) << a.status.error().Message();
    ASSERT_TRUE(b.status) << b.status.error().Message();
    EXPECT_GT(a.out.size(), 200u) << args[0];
    EXPECT_EQ(a.out, b.out) << args[0];
  }
  // An empty log, and a log of one line over the cap, read alike too.
  for (const std::string& body : {std::string(), std::string(6 << 20, 'y')}) {
    WriteLog(body);
    testutil::WriteFileOrDie(log_ + ".1", "");
    testutil::WriteFileOrDie(log_ + ".2", "");
    UsageOutput a = Run({"--json", "--jobs", "1"}), b = Run({"--json", "--jobs", "3"});
    ASSERT_TRUE(a.status && b.status);
    EXPECT_EQ(a.out, b.out);
  }
  // Left to pick its threads, the read takes one more per share of the
  // log's bytes: here a share so small that it takes every core, and the
  // report is still the one thread's.
  WriteLog(files[2]);
  {
    testutil::Override<int64_t> share{tokenUsageBytesPerJob, 4096};
    UsageOutput a = Run({"--json", "--jobs", "1"}), b = Run({"--json", "--jobs", "0"});
    ASSERT_TRUE(a.status && b.status);
    EXPECT_GT(a.out.size(), 200u);
    EXPECT_EQ(a.out, b.out);
  }
  UsageOutput bad = Run({"--jobs", "-1"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Message(), "invalid --jobs -1: use 0 (every core) or a count of threads");
}

TEST(TokenUsageJobsTest, PicksThreadsByTheBytesOfTheLog) {
  testutil::Override<int64_t> share{tokenUsageBytesPerJob, 1000};
  const int cores = linechunks::AvailableCores();
  struct Case {
    int jobs;
    int64_t bytes;
    int want;
  } cases[] = {
      {0, 0, 1},                       // an empty log: no thread beside the caller
      {0, 999, 1},                     // under one share
      {0, 1000, std::min(2, cores)},   // one share more: one thread more
      {0, 2500, std::min(3, cores)},
      {0, int64_t{1} << 40, cores},    // never more than the cores
      {0, -5, 1},                      // a size not known reads as none
      {4, 0, 4},                       // a count asked for is kept
      {1, int64_t{1} << 40, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenUsageJobs(c.jobs, c.bytes), c.want) << c.jobs << " " << c.bytes;
}

}  // namespace
}  // namespace wispen::cmd
