#include "pkg/morvellanobserve/rulestore/rulestore.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

std::string RuleText(std::string id, std::string title = "T") {
  return "id: " + id + "\nversion: 1\ntitle: " + title +
         "\nseverity: low\nstatus: experimental\nposture: detect\nmatch: 'true'\n"
         "emit: {reason: r}\ntests: [{name: t, verdict: match, events: [{}]}]\n";
}

class RuleStoreTest : public testutil::TempHomeTest {
 protected:
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

TEST_F(RuleStoreTest, MissingStoreIsEmptyAndRulesDirReplacesStore) {
  auto none = LoadActiveSkipping(TempDir() / "no-store", "");
  ASSERT_TRUE(none) << none.error().Message();
  // Only the baseline is active.
  EXPECT_EQ(none->rules.size(), Baseline()->size());
  for (const auto& r : none->rules) EXPECT_EQ(r.source, "baseline");
  EXPECT_TRUE(none->skipped.empty());
  EXPECT_TRUE(none->invalid.empty());

  auto store = TempDir() / "store";
  Write(store / "a.rule.yaml", RuleText("a"));
  Write(store / "b.rule.yaml", RuleText("b", ""));  // invalid: no title
  auto active = LoadActiveSkipping(store, "");
  ASSERT_TRUE(active);
  ASSERT_EQ(active->rules.size(), 1u + Baseline()->size());
  EXPECT_EQ(active->rules[0].source, "store");
  ASSERT_EQ(active->invalid.size(), 1u);

  // A named directory loads strictly: the same invalid file fails the load.
  auto strict = LoadActiveSkipping(store, store.string());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), (store / "b.rule.yaml").string() + ": validate: title is required");
}

TEST_F(RuleStoreTest, EnsureStoreCreatesTheDirectoryAndItsPlan) {
  auto dir = TempDir() / "x" / "rules";
  auto got = EnsureStore(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(Baseline());
  EXPECT_FALSE(IsBaselineID("a"));
  auto plan = textscan::ReadPlanFile(dir / ".excerpt-plan-2.json");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->engine_spec, "threat-rules/v2.3");
  EXPECT_EQ(plan->version, 1);
  EXPECT_TRUE(textscan::ReadPlanFile(dir / ".excerpt-plan.json"));
  EXPECT_EQ(fs::status(dir / ".excerpt-plan-2.json").permissions() & fs::perms::all,
            fs::perms(0644));
  // Nothing staged is left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(RuleStoreTest, StorePlanKeepsOnlyOldFieldsInTheCompatFile) {
  textscan::Plan plan;
  plan.engine_spec = "threat-rules/v2.3";
  plan.fields.emplace();
  for (std::string f : {"prompt.text", "command.output", "gen_ai.tool.description"}) {
    textscan::PlanField field;
    field.patterns = std::vector<std::string>{"x" + f};
    field.rules = std::vector<textscan::PlanRule>{{"r", textscan::Cond{0, {}, {}}}};
    (*plan.fields)[f] = field;
  }
  plan.Seal();
  auto dir = TempDir() / "plan";
  fs::create_directories(dir);
  ASSERT_TRUE(WriteStorePlan(dir, plan));
  auto full = textscan::ReadPlanFile(dir / ".excerpt-plan-2.json");
  auto compat = textscan::ReadPlanFile(dir / ".excerpt-plan.json");
  ASSERT_TRUE(full && compat);
  EXPECT_EQ(full->digest, plan.digest);
  EXPECT_EQ(full->fields->size(), 3u);
  ASSERT_EQ(compat->fields->size(), 2u);
  EXPECT_FALSE(compat->fields->contains("command.output"));
  EXPECT_NE(compat->digest, plan.digest);

  // A directory that is not there: the error names the target, nothing is left.
  auto bad = WriteStorePlan(TempDir() / "absent", plan);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "write the excerpt plan " + (TempDir() / "absent" / ".excerpt-plan-2.json").string() + ": "));
}

TEST_F(RuleStoreTest, ReplanKeepsAnUnplannableStoreAsItWas) {
  auto dir = TempDir() / "store";
  fs::create_directories(dir);
  testutil::Override guard{ExcerptPlan,
                           [](const std::vector<std::shared_ptr<const threatrules::Rule>>&)
                               -> Result<ExcerptPlanResult> { return errors::New("no plan"); }};
  auto before = ExcerptPlanOf(dir);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "make the excerpt plan of " + dir.string() + ": no plan");
  // Unplannable before and after: ignored, no file written.
  EXPECT_TRUE(Replan(dir, before.error()));
  EXPECT_FALSE(fs::exists(dir / ".excerpt-plan-2.json"));
  // Plannable before, not after: the caller learns it.
  EXPECT_FALSE(Replan(dir, std::nullopt));
}

TEST_F(RuleStoreTest, IndexAndDefinitionsListing) {
  auto store = TempDir() / "store";
  Write(store / "a.rule.yaml", RuleText("a"));
  Write(store / "sub" / "other.rule.yaml", RuleText("a"));  // same id, later path
  Write(store / "junk.rule.yaml", "id: [unclosed\n");
  Write(store / "egress.predicates.yaml", "spec: threat-rules/v2.0\nlibrary: egress\npredicates: {}\n");
  Write(store / "broken.catalog.yaml", "catalog: [\n");
  Write(store / ".install-1" / "hidden.rule.yaml", RuleText("hidden"));
  Write(store / "notes.txt", "x");
  auto index = ReadStore(store);
  ASSERT_TRUE(index) << index.error().Message();
  ASSERT_EQ(index->rules.size(), 2u);
  EXPECT_EQ(index->rules.at("a"), "a.rule.yaml");
  EXPECT_EQ(index->rules.at("junk"), "junk.rule.yaml");
  ASSERT_EQ(index->definitions.size(), 2u);
  EXPECT_EQ(index->definitions.at("egress.predicates.yaml").file.path, "egress.predicates.yaml");
  EXPECT_EQ(index->definitions.at("broken.catalog.yaml").head.kind, threatrules::FileKind::kCatalog);

  testutil::Override guard{DefinitionPredicates, [](const std::vector<threatrules::PackFile>& files)
                                                     -> Result<std::map<std::string, std::vector<std::string>>> {
                             EXPECT_EQ(files.size(), 2u);
                             return std::map<std::string, std::vector<std::string>>{
                                 {"egress.predicates.yaml", {"sends", "posts"}}};
                           }};
  auto defs = ListDefinitions(store);
  ASSERT_TRUE(defs) << defs.error().Message();
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[0].file, "broken.catalog.yaml");
  EXPECT_TRUE((*defs)[0].predicates.empty());
  EXPECT_EQ((*defs)[1].file, "egress.predicates.yaml");
  EXPECT_EQ((*defs)[1].path, store / "egress.predicates.yaml");
  EXPECT_EQ((*defs)[1].head.name, "egress");
  EXPECT_EQ((*defs)[1].predicates, (std::vector<std::string>{"sends", "posts"}));

  auto missing = ListDefinitions(TempDir() / "none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  testutil::Override fail{DefinitionPredicates, [](const std::vector<threatrules::PackFile>&)
                                                    -> Result<std::map<std::string, std::vector<std::string>>> {
                            return errors::New("bad library");
                          }};
  auto failed = ListDefinitions(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "definitions: bad library");
}

TEST_F(RuleStoreTest, ListedDefinitionsCarryTheLibrarysPredicates) {
  auto store = TempDir() / "store";
  // Each definition carries the one fixture a predicates file requires.
  const std::string fixture = ", tests: [{name: t, match: 'true', verdict: match, events: [{}]}]}\n";
  Write(store / "net" / "egress.predicates.yaml",
        "library: egress\nversion: 1\nspec: threat-rules/v2.0\ndefinitions:\n"
        "  - {name: sends, params: [c], description: d, body: 'c.startsWith(\"curl \")'" + fixture +
            "  - {name: posts, params: [c], description: d, body: 'sends(c) && c.contains(\"-d\")'" + fixture);
  Write(store / "stores.catalog.yaml",
        "catalog: stores\nversion: 1\nspec: threat-rules/v2.0\ndescription: Stores.\n"
        "predicates: {path: secret_path}\nkinds: [{id: cloud, title: Cloud}]\n"
        "stores:\n  - {id: aws, title: AWS, kind: cloud, tier: definite, match: [.aws/credentials],\n"
        "     examples: [/home/u/.aws/credentials], counterexamples: [/home/u/aws.md]}\n");
  Write(store / "later.predicates.yaml",
        "library: later\nversion: 1\nspec: threat-rules/v9.0\ndefinitions:\n"
        "  - {name: later_one, params: [c], description: d, body: 'true'" + fixture);
  Write(store / "a.rule.yaml", RuleText("a"));
  auto defs = ListDefinitions(store);
  ASSERT_TRUE(defs) << defs.error().Message();
  std::vector<std::string> got;
  for (const auto& d : *defs) got.push_back(d.file + " " + fmt::format("{}", fmt::join(d.predicates, ",")));
  // Sorted by store name; a file's predicates in the library's (name) order,
  // none from a file set aside for a newer spec.
  EXPECT_EQ(got, (std::vector<std::string>{"egress.predicates.yaml posts,sends", "later.predicates.yaml ",
                                           "stores.catalog.yaml secret_path"}));
  EXPECT_EQ((*defs)[0].path, store / "net" / "egress.predicates.yaml");

  // A definitions file that does not load fails the listing.
  Write(store / "broken.catalog.yaml", "catalog: [\n");
  auto broken = ListDefinitions(store);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("definitions: broken.catalog.yaml", 0), 0u) << broken.error().Message();
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
