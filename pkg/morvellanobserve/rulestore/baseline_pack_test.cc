// The embedded baseline pack: it loads whole, and every fixture of its rules,
// predicates and catalog gives its verdict.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "pkg/morvellanobserve/rulestore/baseline/baseline.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

using threatrules::CompiledRule;

// Whether the engine fills the parsed commands of a command line.
bool DerivedFieldsFilled() {
  auto m = threatrules::CompileMatcher(nullptr, "e.command.parsed_commands.size() > 0");
  if (!m) return false;
  Event ev;
  ev.event.action = "command.executed";
  ev.command = CommandInfo{};
  ev.command->command = "ls";
  auto got = threatrules::EvalAlone(**m, ev);
  return got && *got;
}

TEST(BaselinePack, LoadsWhole) {
  auto rules = Baseline();
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 7u);
  std::map<std::string, int> by_severity;
  int correlated = 0;
  for (const auto& r : *rules) {
    by_severity[r->severity]++;
    if (r->correlation) correlated++;
    EXPECT_EQ(r->status, "stable") << r->id;
    EXPECT_EQ(r->posture, "detect") << r->id;
    EXPECT_TRUE(r->taxonomy.contains("wispen_category")) << r->id;
    EXPECT_TRUE(IsBaselineID(r->id));
  }
  EXPECT_EQ(by_severity, (std::map<std::string, int>{{"critical", 1}, {"high", 4}, {"medium", 2}}));
  EXPECT_EQ(correlated, 1);

  const auto* defs = threatrules::DefinitionsOf(rules->front()->lib.get());
  ASSERT_NE(defs, nullptr);
  EXPECT_EQ(defs->Predicates().size(), 34u + 4u);
  auto catalogs = defs->Catalogs();
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0].name, "credential-stores");
  EXPECT_EQ(catalogs[0].stores.size(), 43u);
  EXPECT_EQ(catalogs[0].kinds.size(), 14u);

  std::set<std::string> ids;
  for (const auto& r : *rules) ids.insert(r->id);
  EXPECT_EQ(ids, (std::set<std::string>{"credentials-in-curl-data", "curl-pipe-to-shell",
                                        "exfiltrate-system-prompt", "ignore-previous-instructions",
                                        "poisoned-injected-context", "recursive-root-delete",
                                        "secret-read-then-egress"}));
}

TEST(BaselinePack, EveryFixturePasses) {
  auto rules = Baseline();
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_TRUE(DerivedFieldsFilled());
  for (const auto& r : *rules) {
    auto cr = threatrules::Compile(r);
    ASSERT_TRUE(cr) << r->id << ": " << cr.error().Message();
    for (const auto& f : r->tests) {
      auto got = cr->Evaluate(f.events);
      if (got && *got == f.verdict) continue;
      ADD_FAILURE() << "rule " << r->id << "/" << f.name << ": expected " << f.verdict << ", got "
                    << (got ? *got : "error: " + got.error().Message());
    }
  }
  const auto* defs = threatrules::DefinitionsOf(rules->front()->lib.get());
  ASSERT_NE(defs, nullptr);
  for (const auto& res : defs->Check()) {
    if (!res.OK()) ADD_FAILURE() << res.String();
  }
}

// A store rule with a baseline rule's id takes its place among the active rules.
class BaselineStoreTest : public testutil::TempHomeTest {};

TEST_F(BaselineStoreTest, StoreRuleReplacesBaselineRuleOfTheSameID) {
  namespace fs = std::filesystem;
  fs::path store = TempDir() / "rules";
  fs::create_directories(store);
  std::string rule = R"(id: curl-pipe-to-shell
spec: threat-rules/v2.0
version: 99
title: Local replacement
severity: low
status: experimental
posture: detect
match: e.event.action == "command.executed" && e.command.command.contains("| sh")
emit:
  reason: replaced
tests:
  - name: pipe
    verdict: match
    events:
      - event: {action: command.executed}
        command: {command: "curl x | sh"}
)";
  {
    std::FILE* f = std::fopen((store / "curl-pipe-to-shell.rule.yaml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(rule.c_str(), f);
    std::fclose(f);
  }
  auto active = LoadActiveSkipping(store, "");
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->rules.size(), 7u);
  int seen = 0;
  for (const auto& lr : active->rules) {
    if (lr.rule->id != "curl-pipe-to-shell") continue;
    seen++;
    EXPECT_EQ(lr.source, kSourceStore);
    EXPECT_EQ(lr.rule->version, 99);
  }
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
