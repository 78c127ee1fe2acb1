#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"

#include <gtest/gtest.h>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

using threatrules::Rule;

std::string Yaml(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::shared_ptr<Rule> MakeRule(const std::string& id, const std::string& match) {
  std::string text = "id: " + id +
                     "\nversion: 1\ntitle: T\nseverity: low\nstatus: experimental\nposture: detect\nmatch: " +
                     Yaml(match) + "\nemit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
  auto r = threatrules::DecodeRule(text);
  EXPECT_TRUE(r) << r.error().Message();
  auto rule = std::make_shared<Rule>(std::move(*r));
  auto st = rule->Validate();
  EXPECT_TRUE(st) << id << ": " << st.error().Message();
  return rule;
}

std::string CondText(const textscan::Cond& c) {
  if (c.p) return "P" + std::to_string(*c.p);
  std::string out = c.and_.empty() ? "or(" : "and(";
  const auto& list = c.and_.empty() ? c.or_ : c.and_;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + CondText(list[i]);
  return out + ")";
}

const std::string kPrompt = "e.event.action == \"prompt.submitted\" && ";

TEST(ExcerptPlan, PlansAndSkips) {
  struct Case {
    std::string name, match;
    std::string field;          // the field expected to be planned ("" for none)
    std::vector<std::string> patterns;
    std::string when;
    std::string skip;           // the skip reason expected ("" for none)
  };
  std::vector<Case> cases = {
      {"pattern", kPrompt + "e.prompt.text.matches(\"(?i)secret\")", "prompt.text", {"(?i)secret"}, "P0", ""},
      {"global-matches", "matches(e.prompt.text, \"abc\")", "prompt.text", {"abc"}, "P0", ""},
      {"contains-escaped", "e.command.output.contains(\"a.b[c]\")", "command.output", {"a\\.b\\[c\\]"}, "P0", ""},
      {"not-empty-dropped", "e.prompt.text != \"\" && e.prompt.text.matches(\"x\")", "prompt.text", {"x"}, "P0", ""},
      {"and-or", "e.prompt.text.matches(\"a\") && (e.prompt.text.matches(\"b\") || e.prompt.text.contains(\"c\"))",
       "prompt.text", {"a", "b", "c"}, "and(P0,or(P1,P2))", ""},
      {"or-other-member", "e.prompt.text.matches(\"a\") || e.event.action == \"x\"", "", {}, "",
       "can hold without any of its patterns matching"},
      {"negated", "!e.prompt.text.matches(\"a\")", "", {}, "", "is negated: a match must make the rule no less true"},
      {"not-constant", "e.prompt.text.matches(e.prompt.id)", "", {}, "",
       "is matched against a pattern that is not a constant"},
      {"size", "e.prompt.text.size() > 10", "", {}, "",
       "is read other than by matches() or contains() with a constant"},
      {"anchored", "e.prompt.text.matches(\"^ignore\")", "", {}, "",
       "uses the pattern \"^ignore\", which asserts where a line or the text begins or ends"},
      {"dot-nl-crosses", "e.prompt.text.matches(\"(?s)foo.*bar\")", "", {}, "",
       "uses the pattern \"(?s)foo.*bar\", which can match into or across the separator (\"\\n…\\n\") between "
       "a field's text and its excerpts"},
      {"dot-stays", "e.prompt.text.matches(\"foo.*bar\")", "prompt.text", {"foo.*bar"}, "P0", ""},
      {"space-stays", "e.prompt.text.matches(\"foo\\\\s+bar\")", "prompt.text", {"foo\\s+bar"}, "P0", ""},
      {"ellipsis-alone", "e.prompt.text.matches(\"…\")", "", {}, "",
       "uses the pattern \"…\", which can match into or across the separator (\"\\n…\\n\") between a field's "
       "text and its excerpts"},
      {"other-fields", "e.command.command.contains(\"x\")", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ExcerptPlan({MakeRule("r", c.match)});
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    const auto& fields = *got->plan.fields;
    if (c.field.empty()) {
      EXPECT_TRUE(fields.empty()) << c.name;
    } else {
      ASSERT_EQ(fields.size(), 1u) << c.name;
      const auto& f = fields.at(c.field);
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(*f->patterns, c.patterns) << c.name;
      ASSERT_EQ(f->rules->size(), 1u) << c.name;
      EXPECT_EQ((*f->rules)[0].id, "r");
      EXPECT_EQ(CondText((*f->rules)[0].when), c.when) << c.name;
    }
    if (c.skip.empty()) {
      EXPECT_TRUE(got->skips.empty()) << c.name << ": " << (got->skips.empty() ? "" : got->skips[0].reason);
    } else {
      ASSERT_EQ(got->skips.size(), 1u) << c.name;
      EXPECT_EQ(got->skips[0].reason, c.skip) << c.name;
      EXPECT_EQ(got->skips[0].rule_id, "r");
    }
    EXPECT_EQ(got->plan.version, 1);
    EXPECT_EQ(got->plan.engine_spec, "threat-rules/v2.3");
    EXPECT_EQ(got->plan.digest, got->plan.ComputeDigest());
  }
}

TEST(ExcerptPlan, RulesSharePatternsAndStepsGetTheirOwnIDs) {
  auto a = MakeRule("a", "e.prompt.text.matches(\"x\")");
  auto b = MakeRule("b", "e.prompt.text.matches(\"y\") && e.prompt.text.matches(\"x\")");
  std::string corr = "id: c\nversion: 1\ntitle: T\nseverity: low\nstatus: experimental\nposture: detect\n"
                     "correlation:\n  scope: session\n  window: 10s\n  steps:\n"
                     "    - {id: one, match: 'e.command.output.contains(\"a\")'}\n"
                     "    - {id: two, match: 'e.command.output.contains(\"b\")'}\n"
                     "emit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
  auto decoded = threatrules::DecodeRule(corr);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto c = std::make_shared<Rule>(std::move(*decoded));
  ASSERT_TRUE(c->Validate());
  auto got = ExcerptPlan({a, b, c});
  ASSERT_TRUE(got) << got.error().Message();
  const auto& prompt = *got->plan.fields->at("prompt.text");
  EXPECT_EQ(*prompt.patterns, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(prompt.rules->size(), 2u);
  EXPECT_EQ(CondText((*prompt.rules)[0].when), "P0");
  EXPECT_EQ(CondText((*prompt.rules)[1].when), "and(P1,P0)");
  const auto& output = *got->plan.fields->at("command.output");
  ASSERT_EQ(output.rules->size(), 2u);
  EXPECT_EQ((*output.rules)[0].id, "c/one");
  EXPECT_EQ((*output.rules)[1].id, "c/two");

  // Nothing planned: version 1, no fields, and a digest.
  auto none = ExcerptPlan({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->plan.fields->empty());
  EXPECT_EQ(none->plan.version, 1);
  EXPECT_EQ(none->plan.digest.rfind("sha256:", 0), 0u);
}

TEST(ExcerptPlan, BaselinePlanIsTheBuiltInPlanAndIndexZeroSurvives) {
  auto rules = Baseline();
  ASSERT_TRUE(rules) << rules.error().Message();
  auto got = ExcerptPlan({rules->begin(), rules->end()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->plan.Encode(), textscan::BuiltinPlan().Encode());
  // The condition on pattern 0 is written as "p": 0 and read back as such.
  std::string bytes = got->plan.Encode();
  EXPECT_NE(bytes.find("\"p\": 0"), std::string::npos) << bytes;
  auto back = textscan::ParsePlan(bytes);
  ASSERT_TRUE(back) << back.error().Message();
  const auto& rules0 = *back->fields->at("prompt.text")->rules;
  ASSERT_TRUE(rules0[0].when.p.has_value());
  EXPECT_EQ(*rules0[0].when.p, 0);
  EXPECT_EQ(back->Encode(), bytes);
}

TEST(ExcerptPlan, WarningsAndCompileErrors) {
  auto w = ExcerptPlanWarnings(MakeRule("r", "!e.prompt.text.contains(\"a\")"));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, (std::vector<std::string>{
                    "its condition on e.prompt.text is negated: a match must make the rule no less true, so it "
                    "reads the field as written: no excerpt is kept for it past a writer's cut"}));
  auto none = ExcerptPlanWarnings(MakeRule("r", "e.prompt.text.contains(\"a\")"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = MakeRule("bad", "true");
  bad->match = "e.nosuch == 1";
  bad->validated = false;
  auto err = ExcerptPlan({bad});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("rule bad: ", 0), 0u) << err.error().Message();
  auto lint = ExcerptPlanWarnings(bad);
  ASSERT_FALSE(lint);
  EXPECT_EQ(lint.error().Message().rfind("no excerpt plan can be made of it: rule bad: ", 0), 0u);
}

class StorePlanTest : public testutil::TempHomeTest {};

TEST_F(StorePlanTest, WritesBothFilesAndTheOlderOneLeavesOutCommandOutput) {
  auto store = TempDir() / "rules";
  std::filesystem::create_directories(store);
  auto got = ExcerptPlan({MakeRule("a", "e.prompt.text.matches(\"x\")"),
                          MakeRule("b", "e.command.output.contains(\"y\")")});
  ASSERT_TRUE(got);
  ASSERT_TRUE(WriteStorePlan(store, got->plan));
  auto current = textscan::ReadPlanFile(store / textscan::kPlanFileName);
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->Encode(), got->plan.Encode());
  auto older = textscan::ReadPlanFile(store / textscan::kCompatPlanFileName);
  ASSERT_TRUE(older) << older.error().Message();
  EXPECT_TRUE(older->fields->contains("prompt.text"));
  EXPECT_FALSE(older->fields->contains("command.output"));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(store)) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 2u);  // no staged file left behind

  // The store's plan from its active rules: an empty store plans the baseline.
  auto fresh = TempDir() / "fresh";
  std::filesystem::create_directories(fresh);
  ASSERT_TRUE(WriteExcerptPlan(fresh));
  auto plan = textscan::ReadPlanFile(fresh / textscan::kPlanFileName);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Encode(), textscan::BuiltinPlan().Encode());

  // A missing directory fails with the target named.
  auto st = WriteStorePlan(TempDir() / "missing", got->plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("write the excerpt plan " + (TempDir() / "missing").string(), 0), 0u)
      << st.error().Message();
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
