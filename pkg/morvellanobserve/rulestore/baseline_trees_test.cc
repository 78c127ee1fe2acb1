// The baseline pack carries its files' YAML trees, read when the program is
// built: each equals the reader's tree of its file, and the pack loaded from
// them equals the pack loaded by reading its YAML, rule for rule.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/rulestore/baseline/baseline.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/eval.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/pack.h"
#include "pkg/morvellanobserve/threatrules/parsed_tree.h"

namespace wispen::morvellanobserve::rulestore {
namespace {

// Turns the built-in trees off for one test, so the pack is read by the
// YAML reader as it would be without them.
struct ReaderOnly {
  ReaderOnly() { threatrules::UseParsedTexts(false); }
  ~ReaderOnly() { threatrules::UseParsedTexts(true); }
};

TEST(BaselineTrees, EqualTheReadersTreeOfEachFile) {
  BaselineFiles();  // makes the trees known
  auto files = baseline::Files();
  ASSERT_EQ(files.size(), 12u);
  for (const auto& f : files) {
    auto want = yaml::ParseYaml(f.data);
    ASSERT_TRUE(want) << f.name << ": " << want.error().Message();
    auto carried = threatrules::DecodeTree(f.tree);
    ASSERT_TRUE(carried) << f.name;
    EXPECT_TRUE(threatrules::SameTree(*carried, *want)) << f.name;
    // A copy of the text (as a pack file holds it) takes the same tree.
    std::string copy(f.data);
    auto got = threatrules::ParseYaml(copy);
    ASSERT_TRUE(got) << f.name;
    EXPECT_TRUE(threatrules::SameTree(*got, *want)) << f.name;
  }
}

std::vector<std::string> EventsOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(MarshalEvent(e));
  return out;
}

void ExpectSameRule(const threatrules::Rule& a, const threatrules::Rule& b) {
  SCOPED_TRACE(a.id);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.spec, b.spec);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.description, b.description);
  EXPECT_EQ(a.severity, b.severity);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.posture, b.posture);
  EXPECT_EQ(a.taxonomy, b.taxonomy);
  EXPECT_EQ(a.match, b.match);
  ASSERT_EQ(a.correlation.has_value(), b.correlation.has_value());
  if (a.correlation) {
    EXPECT_EQ(a.correlation->scope, b.correlation->scope);
    EXPECT_EQ(a.correlation->window, b.correlation->window);
    EXPECT_EQ(a.correlation->order, b.correlation->order);
    ASSERT_EQ(a.correlation->steps.size(), b.correlation->steps.size());
    for (size_t i = 0; i < a.correlation->steps.size(); ++i) {
      EXPECT_EQ(a.correlation->steps[i].id, b.correlation->steps[i].id);
      EXPECT_EQ(a.correlation->steps[i].match, b.correlation->steps[i].match);
    }
  }
  EXPECT_EQ(a.emit.reason, b.emit.reason);
  EXPECT_EQ(a.validated, b.validated);
  ASSERT_EQ(a.tests.size(), b.tests.size());
  for (size_t i = 0; i < a.tests.size(); ++i) {
    EXPECT_EQ(a.tests[i].name, b.tests[i].name);
    EXPECT_EQ(a.tests[i].verdict, b.tests[i].verdict);
    EXPECT_EQ(EventsOf(a.tests[i].events), EventsOf(b.tests[i].events)) << a.tests[i].name;
  }
  EXPECT_EQ(threatrules::Calls(a), threatrules::Calls(b));
}

void ExpectSameDefinitions(const threatrules::PredicateLibrary& a, const threatrules::PredicateLibrary& b) {
  ASSERT_EQ(a.Predicates().size(), b.Predicates().size());
  for (size_t i = 0; i < a.Predicates().size(); ++i) {
    const auto& p = a.Predicates()[i];
    const auto& q = b.Predicates()[i];
    EXPECT_EQ(p.name, q.name);
    EXPECT_EQ(p.signature, q.signature);
    EXPECT_EQ(p.description, q.description);
    EXPECT_EQ(p.source, q.source);
    EXPECT_EQ(p.catalog, q.catalog);
  }
  EXPECT_EQ(a.CatalogSources(), b.CatalogSources());
  auto fa = a.Fixtures(), fb = b.Fixtures();
  ASSERT_EQ(fa.size(), fb.size());
  for (size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i].first, fb[i].first);
    EXPECT_EQ(fa[i].second.name, fb[i].second.name);
    EXPECT_EQ(fa[i].second.match, fb[i].second.match);
    EXPECT_EQ(fa[i].second.verdict, fb[i].second.verdict);
    EXPECT_EQ(EventsOf(fa[i].second.events), EventsOf(fb[i].second.events)) << fa[i].second.name;
  }
  auto ca = a.Check(), cb = b.Check();
  ASSERT_EQ(ca.size(), cb.size());
  for (size_t i = 0; i < ca.size(); ++i) EXPECT_EQ(ca[i].String(), cb[i].String());
}

TEST(BaselineTrees, PackEqualsThePackReadFromYaml) {
  auto fast = threatrules::LoadPackFiles(BaselineFiles());
  ASSERT_TRUE(fast) << fast.error().Message();
  Result<threatrules::Pack> slow = errors::New("not loaded");
  {
    ReaderOnly reader;
    slow = threatrules::LoadPackFiles(BaselineFiles());
  }
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_TRUE(fast->skipped.empty());
  EXPECT_TRUE(slow->skipped.empty());
  ASSERT_EQ(fast->rules.size(), 7u);
  ASSERT_EQ(fast->rules.size(), slow->rules.size());
  for (size_t i = 0; i < fast->rules.size(); ++i) {
    ExpectSameRule(*fast->rules[i], *slow->rules[i]);
    // The compiled rules give every fixture the same verdict.
    auto cf = threatrules::Compile(fast->rules[i]);
    auto cs = threatrules::Compile(slow->rules[i]);
    ASSERT_TRUE(cf && cs) << fast->rules[i]->id;
    for (const auto& f : fast->rules[i]->tests) {
      auto vf = cf->Evaluate(f.events);
      auto vs = cs->Evaluate(f.events);
      ASSERT_TRUE(vf && vs) << f.name;
      EXPECT_EQ(*vf, *vs) << fast->rules[i]->id << "/" << f.name;
    }
  }
  const auto* da = threatrules::DefinitionsOf(fast->library.get());
  const auto* db = threatrules::DefinitionsOf(slow->library.get());
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  ExpectSameDefinitions(*da, *db);
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
