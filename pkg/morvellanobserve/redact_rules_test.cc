#include "pkg/morvellanobserve/redact_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "pkg/morvellanobserve/redact_values.h"

namespace wispen::morvellanobserve {
namespace {

TEST(RedactRules, TableShape) {
  const auto& rules = redactionRules();
  ASSERT_EQ(rules.size(), 69u);
  ASSERT_EQ(redactNeedleSets().size(), 63u);
  for (size_t i = 0; i < redactNeedleSets().size(); ++i) {
    EXPECT_EQ(redactNeedleSets()[i]->id, static_cast<int>(i));
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    auto re = regex::Regex::Compile(rules[i].expr);
    EXPECT_TRUE(re.has_value()) << "rule " << i + 1 << ": " << re.error().Message();
    ASSERT_NE(rules[i].needles, nullptr) << i + 1;
  }
  auto re = regex::Regex::Compile(assignedRule().expr);
  EXPECT_TRUE(re.has_value()) << re.error().Message();
}

}  // namespace
}  // namespace wispen::morvellanobserve
