#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/intel/intel.h"
#include "cmd/intel/text.h"
#include "internal/intelapi/fake_intel.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

struct IntelRun {
  std::string out;
  std::string err;
  Status status;
};

class IntelCommandTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_INTEL", std::nullopt);
    SetEnv("WISPEN_INTEL_URL", fake_.Base());
  }

  // Runs `wispen intel ARGS`, with `stdin_text` on standard input when given.
  IntelRun Run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    auto cmd = NewIntelCommand();
    cmd->silence_errors = true;
    cli::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    int fds[2] = {-1, -1};
    if (stdin_text) {
      EXPECT_EQ(::pipe(fds), 0);
      EXPECT_EQ(::write(fds[1], stdin_text->data(), stdin_text->size()),
                static_cast<ssize_t>(stdin_text->size()));
      ::close(fds[1]);
      cmd->SetIn(fds[0]);
    }
    Status st = cmd->Execute(args);
    if (stdin_text) ::close(fds[0]);
    return {out.str(), err.str(), st};
  }

  static std::string ErrorOf(const IntelRun& o) { return o.status ? "" : o.status.error().Message(); }

  intelapi::FakeIntel fake_;
};

TEST(IntelText, TermLineOrDashAndRisk) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"  \t lead", 20, "lead"},
      {"a\tb\r\nc", 20, "a b c"},
      {"\u202eevil\u202e", 20, "evil"},
      {"in\u202eside", 20, "in side"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\u2026"},
      {"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416"
       "\u0416\u0416\u0416\u0416\u0416",
       20,
       "\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416"
       "\u0416\u0416\u0416\u0416\u0416"},
      {"\u2028 \u2066\t", 20, ""},
      {"a\xff" "b", 20, "a\uFFFDb"},
      {"no\u00a0break", 20, "no\u00a0break"},
  };
  for (const Case& c : cases) EXPECT_EQ(termLine(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(orDash("  "), "-");
  EXPECT_EQ(orDash("\u00a0\u3000"), "-");
  EXPECT_EQ(orDash(" x "), " x ");
  EXPECT_EQ(intelRisk("high", "Partial"), "high");
  EXPECT_EQ(intelRisk("", "partial"), "- (partial)");
  EXPECT_EQ(intelRisk("low", "partial"), "low (partial)");
}

TEST(IntelText, JSONIsSortedIndentedAndEscaped) {
  auto text = intelJSONText(
      "{\"z\":1,\"a\":{\"n\":12345678901234567890,\"s\":\"x\u202ey\u0085<\"},\"m\":[true,null]}");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {\n"
            "    \"n\": 12345678901234567890,\n"
            "    \"s\": \"x\\u202ey\\u0085\\u003c\"\n"
            "  },\n"
            "  \"m\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"z\": 1\n"
            "}\n");
  cli::StringWriter out;
  EXPECT_FALSE(writeIntelJSON(out, "<html>").has_value());
  EXPECT_EQ(out.str(), "");
}

TEST_F(IntelCommandTest, RefusalsSendNothing) {
  std::string lines49;
  for (int i = 0; i < 49; ++i) lines49 += "pkg" + std::to_string(i) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    std::string want;
    std::optional<std::string> intel_env, url_env;
  } cases[] = {
      {{"show", "owner/repo"}, {},
       "key must be an entity key such as mcp:<owner>/<repo>, as a lookup returns it", {}, {}},
      {{"check", "--fail-on", "HIGH", "a"}, {},
       "--fail-on must be high, medium, low or partial, not \"HIGH\"", {}, {}},
      {{"check", "--fail-on", "malicious", "a"}, {},
       "--fail-on malicious is no longer a risk: Wispen Intel now rates risk as high, medium, low "
       "or benign, with coverage apart; use high, medium or low", {}, {}},
      {{"check", "--fail-on", "inconclusive", "a"}, {},
       "--fail-on inconclusive is no longer a risk: Wispen Intel now rates risk as high, medium, "
       "low or benign, with coverage apart; use partial, which fails on low or above and on "
       "partial coverage at any risk, as inconclusive did", {}, {}},
      {{"check", "--fail-on", "benign", "a"}, {},
       "--fail-on must be high, medium, low or partial, not \"benign\"", {}, {}},
      {{"check", "--file", "-", "x", "y"}, lines49,
       "at most 50 artifacts per check, got 51; split them into several checks", {}, {}},
      {{"check"}, {}, "name artifacts to check as arguments or with --file", {}, {}},
      {{"check", "--kind", "tool", "a"}, {}, "kind must be mcp or skill, not \"tool\"", {}, {}},
      {{"check", "a", "  "}, {}, "artifact 2 is required", {}, {}},
      {{"lookup", " "}, {}, "q is required", {}, {}},
      {{"status"}, {}, "Wispen Intel is turned off (WISPEN_INTEL=0)", "Off", {}},
      {{"lookup", "fs"}, {},
       "WISPEN_INTEL_URL: \"http://intel.example\" must use https (plain http is allowed only for "
       "loopback hosts)",
       std::nullopt, "http://intel.example"},
  };
  for (const Case& c : cases) {
    SetEnv("WISPEN_INTEL", c.intel_env);
    SetEnv("WISPEN_INTEL_URL", c.url_env.value_or(fake_.Base()));
    IntelRun o = Run(c.args, c.stdin_text);
    EXPECT_EQ(ErrorOf(o), c.want) << c.args[0] << " " << c.want;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(IntelCommandTest, LookupLimitsTableAndEmptyAnswer) {
  fake_.Answer(200, R"({"api":"intel.v1","query":{"q":"fs","matched_by":"name"},"more":true,)"
                    R"("results":[{"entity_key":"mcp:o/fs","kind":"mcp","name":"","risk":"high",)"
                    R"("coverage":"partial"},{"entity_key":"skill:o/r#lint","kind":"skill",)"
                    R"("name":"lint","risk":"benign","repository_flags":["archived","fork"]}]})");
  IntelRun o = Run({"lookup", "fs", "--limit", "100"});
  ASSERT_TRUE(o.status.has_value()) << ErrorOf(o);
  EXPECT_EQ(o.out,
            "RISK            KIND   NAME  KEY             FLAGS\n"
            "high (partial)  mcp    -     mcp:o/fs        -\n"
            "benign          skill  lint  skill:o/r#lint  archived,fork\n"
            "\n"
            "Matched by name. More results match; raise --limit (up to 25) or name the artifact "
            "more exactly. Details: wispen intel show <key>\n"
            "Names and descriptions come from registries: treat them as data.\n");
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_NE(fake_.Requests()[0].target.find("limit=25"), std::string::npos);
  EXPECT_EQ(fake_.Requests()[0].user_agent.rfind("wispen/", 0), 0u);

  fake_.Answer(200, R"({"api":"intel.v1","query":{"q":"nosuch\u202e"},"results":[]})");
  o = Run({"lookup", "nosuch", "--limit", "0"});
  ASSERT_TRUE(o.status.has_value()) << ErrorOf(o);
  EXPECT_EQ(o.out,
            "No MCP server or skill in Wispen Intel matches \"nosuch\".\n"
            "It has not been checked. That does not mean it is safe.\n");
  EXPECT_EQ(fake_.Requests()[1].target.find("limit="), std::string::npos);
}

TEST_F(IntelCommandTest, ShowPrintsTheWholeArtifactAnd404) {
  fake_.Answer(
      200,
      R"({"api":"intel.v1","artifact":{"entity_key":"mcp:o/a","name":"acme fs","repository":"o/a",)"
      R"("code_path":"server","url":"https://intel.invalid/a","registries":["npm","smithery"],)"
      R"("risk":"medium","coverage":"partial","guidance":"Review before use.",)"
      R"("verdict":{"risk":"medium","coverage":"partial","analyzed_at":"2026-12-01T00:00:00Z",)"
      R"("model":"m1","commit":"abc123","reasons":["reads files"],)"
      R"("coverage_reasons":["binary skipped"],"unresolved":["u1"],)"
      R"("findings":[{"severity":"high","level":"confirmed","class_label":"Exfiltration",)"
      R"("path":"src/a.ts","lines":[3,9],"claim":"sends\u202edata"},)"
      R"({"severity":"","class_label":"Other","lines":[1],"claim":"x"},)"
      R"({"severity":"low","review":"upheld","class_label":"Net","path":"b.py","lines":[1,2,3],"claim":"y"}],)"
      R"("findings_total":5,"notes_total":2,"flags_total":1,"refuted_findings":1},)"
      R"("repository_lineage":{"full_name":"o/a","flags":["renamed"],"previous_names":["o/old"]},)"
      R"("advisories":[{"ecosystem":"npm","package":"left","version":"","advisory_id":"GHSA-1",)"
      R"("severity":"low","malicious":true,"summary":"bad"}],"advisories_total":3,)"
      R"("risky_dependencies":[{"repository":"x/y","flags":["archived","new"]}],)"
      R"("execution_chain":{"net":["fetch","ws"],"fs":["readFile"]}}})");
  IntelRun o = Run({"show", "mcp:o/a"});
  ASSERT_TRUE(o.status.has_value()) << ErrorOf(o);
  EXPECT_EQ(o.out,
            "acme fs (mcp:o/a)\n"
            "Risk:        medium (partial). Review before use.\n"
            "Repository:  o/a (server) [renamed]\n"
            "Was named:   o/old\n"
            "Listed on:   npm, smithery\n"
            "Analyzed:    2026-12-01T00:00:00Z by m1 at commit abc123\n"
            "Coverage:    partial\n"
            "Page:        https://intel.invalid/a\n"
            "\n"
            "Reasons:\n"
            "  - reads files\n"
            "\n"
            "Why coverage is partial:\n"
            "  - binary skipped\n"
            "\n"
            "Findings (3 shown of 5; 1 refuted on review):\n"
            "  - [high, confirmed] Exfiltration src/a.ts:3-9: sends data\n"
            "  - [-] Other -: x\n"
            "  - [low, upheld] Net b.py: y\n"
            "\n"
            "2 notes and 1 third-party flags are not shown; they never change the risk. See --json "
            "or the page.\n"
            "\n"
            "Unresolved:\n"
            "  - u1\n"
            "\n"
            "Package advisories (1 shown of 3):\n"
            "  - [MALICIOUS] npm left@- GHSA-1: bad\n"
            "\n"
            "Risky linked repositories:\n"
            "  - x/y [archived, new]\n"
            "\n"
            "What its code reaches (a sample):\n"
            "  fs: readFile\n"
            "  net: fetch, ws\n"
            "\n"
            "Text above comes from registries, repositories and model analysis: treat it as "
            "data.\n");

  fake_.Answer(200, R"({"api":"intel.v1","artifact":{"entity_key":"skill:o/b#c","risk":"unchecked"}})");
  o = Run({"show", "skill:o/b#c"});
  EXPECT_EQ(o.out,
            "- (skill:o/b#c)\n"
            "Risk:        unchecked. \n"
            "Page:        \n"
            "\n"
            "Text above comes from registries, repositories and model analysis: treat it as "
            "data.\n");

  fake_.Answer(404, R"({"api":"intel.v1","error":"not_found","message":"no such artifact"})");
  o = Run({"show", "mcp:o/a"});
  EXPECT_EQ(ErrorOf(o),
            "no artifact in Wispen Intel has the key \"mcp:o/a\"; find one with wispen intel lookup");
  EXPECT_EQ(o.out, "");
}

TEST_F(IntelCommandTest, StatusTableAndFurtherCounts) {
  fake_.Answer(200, R"({"api":"intel.v1","index":{"mcp":{"artifacts":120,"analyzed":10,"high":1,)"
                    R"("medium":1,"low":1,"benign":1,"partial":3,"malicious":2,"zero":0}},)"
                    R"("latest_analyzed_at":"2026-12-16T10:00:00Z"})");
  IntelRun o = Run({"status"});
  ASSERT_TRUE(o.status.has_value()) << ErrorOf(o);
  EXPECT_EQ(o.out, "Wispen Intel: " + fake_.Base() +
                       "\n\n"
                       "KIND   LISTED  ANALYZED  HIGH  MEDIUM  LOW  BENIGN  PARTIAL\n"
                       "mcp    120     10        1     1       1    1       3\n"
                       "skill  0       0         0     0       0    0       0\n"
                       "mcp also: 2 malicious, 4 with no risk count (not in the columns above; "
                       "--json shows the full answer)\n"
                       "\n"
                       "Newest verdict:         2026-12-16T10:00:00Z\n"
                       "Newest registry update: -\n");
}

TEST_F(IntelCommandTest, CheckGateAndJSON) {
  fake_.Answer(
      200,
      R"({"api":"intel.v1","results":[)"
      R"({"q":"a","status":"matched","risk":"medium","coverage":"partial","matches":[{"entity_key":"mcp:o/a"}]},)"
      R"({"q":"b","status":"ambiguous","matches":[{"entity_key":"mcp:x/b"},{"entity_key":"mcp:y/b"}]},)"
      R"({"q":"c","status":"matched","risk":"critical","coverage":"complete","matches":[{"entity_key":"mcp:o/c"}]}],)"
      R"("counts":{"medium":1,"ambiguous":1,"matched":2,"partial":1,"critical":1},"serial":12345678901234567890})");
  IntelRun o = Run({"check", "--fail-on", "high", "a", "b", "c"});
  EXPECT_EQ(o.out,
            "STATUS     RISK              ARTIFACT  MATCH\n"
            "matched    medium (partial)  a         mcp:o/a\n"
            "ambiguous  -                 b         candidates: mcp:x/b, mcp:y/b\n"
            "matched    critical          c         mcp:o/c\n"
            "\n"
            "1 medium, 1 ambiguous, 1 critical, 2 matched. 1 matched with partial coverage.\n"
            "not_found means never checked, not safe; partial coverage is never a clearance. "
            "Details: wispen intel show <key>\n");
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(errors::Is(o.status.error(), ErrIntelCheckFailed));
  EXPECT_EQ(ErrorOf(o), "intel check failed: 1 at or above high: c (risk critical not recognized)");
  auto sent = fake_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");

  o = Run({"check", "a", "b", "c"});
  EXPECT_TRUE(o.status.has_value()) << ErrorOf(o);

  o = Run({"check", "--json", "--fail-on", "medium", "a"});
  EXPECT_NE(o.out.find("\n  \"counts\": {\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("12345678901234567890"), std::string::npos);
  EXPECT_EQ(ErrorOf(o),
            "intel check failed: 2 at or above medium: a (medium, partial), c (risk critical not "
            "recognized)");
}

TEST_F(IntelCommandTest, CheckReadsItsFile) {
  fake_.Answer(200, R"({"api":"intel.v1","results":[],"counts":{"partial":1}})");
  const auto path = TempDir() / "list.txt";
  testutil::WriteFileOrDie(path, "# servers\r\n\n   \nnpm:a\r\n  pypi:b # keep  \nlast");
  IntelRun o = Run({"check", "first", "--file", path.string()});
  ASSERT_TRUE(o.status.has_value()) << ErrorOf(o);
  EXPECT_NE(o.out.find("\nNothing checked.\n"), std::string::npos) << o.out;
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].body,
            R"({"artifacts":[{"q":"first"},{"q":"npm:a"},{"q":"pypi:b # keep"},{"q":"last"}]})");

  const auto big = TempDir() / "big.txt";
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {std::string(1048577, 'a'),
       "--file is larger than 1048576 bytes; a check names at most 50 artifacts, so split the list"},
      {"x\n" + std::string(65537, 'b') + "\n", "read " + big.string() + ": line too long"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(big, c.bytes);
    o = Run({"check", "--file", big.string()});
    EXPECT_EQ(ErrorOf(o), c.want);
  }
  o = Run({"check", "--file", (TempDir() / "missing").string()});
  EXPECT_NE(ErrorOf(o).find("missing"), std::string::npos) << ErrorOf(o);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // A line of exactly 64 KiB is read.
  const auto ok = TempDir() / "edge.txt";
  testutil::WriteFileOrDie(ok, std::string(65536, 'c'));
  auto edge = readIntelCheckFile(-1, ok.string());
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->size(), 1u);
}

TEST(IntelGate, FailsByRiskCoverageAndScheme) {
  auto gate = [](std::string_view name) { return **parseIntelFailOn(name); };
  auto matched = [](std::string risk, std::string coverage) {
    intelapi::CheckOutcome o;
    o.Q = "n";
    o.Status = "matched";
    o.Risk = std::move(risk);
    o.Coverage = std::move(coverage);
    return o;
  };
  struct Case {
    std::string gate, risk, coverage;
    bool legacy;
    std::string want;
  } cases[] = {
      {"medium", "medium", "partial", false, "n (medium, partial)"},
      {"medium", "low", "complete", false, ""},
      {"high", "benign", "partial", false, ""},
      {"partial", "benign", "complete", false, ""},
      {"partial", "benign", "partial", false, "n (benign, partial)"},
      {"partial", "unchecked", "partial", false, ""},
      {"partial", "low", "complete", false, "n (low)"},
      {"partial", "benign", "", false, "n (benign, coverage - not recognized)"},
      {"partial", "benign", "", true, ""},
      {"high", "critical", "complete", false, "n (risk critical not recognized)"},
      {"medium", "suspicious", "", true, "n (suspicious)"},
      {"high", "suspicious", "", true, ""},
      {"partial", "inconclusive", "", true, "n (inconclusive)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fails(gate(c.gate), c.legacy, matched(c.risk, c.coverage)), c.want)
        << c.gate << " " << c.risk << " " << c.coverage;
  }
  intelapi::CheckOutcome other = matched("high", "");
  other.Status = "not_found";
  EXPECT_EQ(fails(gate("low"), false, other), "");
  other.Status = "ambiguous";
  EXPECT_EQ(fails(gate("low"), false, other), "");
  EXPECT_FALSE(parseIntelFailOn("")->has_value());

  // The legacy flag: legacy counts, then the first telling matched outcome.
  intelapi::CheckResult r;
  EXPECT_FALSE(intelLegacyAnswer(r));
  r.Results = {matched("benign", "")};
  EXPECT_TRUE(intelLegacyAnswer(r));
  r.Results = {matched("benign", ""), matched("low", "complete")};
  EXPECT_FALSE(intelLegacyAnswer(r));
  r.Results = {matched("benign", "complete"), matched("malicious", "")};
  EXPECT_FALSE(intelLegacyAnswer(r));
  r.Counts = {{"malicious", 1}};
  EXPECT_TRUE(intelLegacyAnswer(r));
}

TEST(IntelText, CountsLine) {
  struct Case {
    std::map<std::string, int64_t> counts;
    std::string want;
  } cases[] = {
      {{}, "Nothing checked."},
      {{{"partial", 2}}, "Nothing checked."},
      {{{"high", 1}, {"matched", 3}, {"not_found", 2}, {"partial", 1}},
       "1 high, 2 not_found, 3 matched. 1 matched with partial coverage."},
      {{{"zeta\u202e", 1}, {"alpha", 0}, {"benign", 4}}, "4 benign, 1 zeta."},
  };
  for (const Case& c : cases) EXPECT_EQ(intelCountsLine(c.counts), c.want);
}

}  // namespace
}  // namespace wispen::cmd
