#include "pkg/morvellanobserve/rulestore/rulestore.h"

#include <gtest/gtest.h>

#include <fstream>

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

TEST_F(RuleStoreTest, EnsureStoreCreatesTheDirectory) {
  auto dir = TempDir() / "x" / "rules";
  auto got = EnsureStore(dir);
  ASSERT_TRUE(got);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(Baseline());
  EXPECT_FALSE(IsBaselineID("a"));
}

}  // namespace
}  // namespace wispen::morvellanobserve::rulestore
