#include "lib/yaml/tree.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/yaml/tree_detail.h"

namespace wispen::yaml {
namespace {

std::string Nest(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

TEST(ParseYaml, RefusesDeepFlowNestingAtTheLimitWithoutReadingOn) {
  // 200000 openers: the look ahead stops at the 65th, so the work done is
  // bounded by the limit, not by the document.
  std::string hostile = std::string(200000, '[') + std::string(200000, ']') + "\n";
  auto scan = detail::ScanFlowDepth(hostile, kYamlMaxDepth);
  EXPECT_TRUE(scan.too_deep);
  EXPECT_EQ(scan.stop, static_cast<size_t>(kYamlMaxDepth));
  EXPECT_EQ(scan.line, 1);
  auto doc = ParseYaml(hostile);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "yaml: line 1: nesting deeper than 64 levels");
  std::string maps = "a:\n  b: " + std::string(100, '{') + "\n";
  auto deep_maps = detail::ScanFlowDepth(maps, kYamlMaxDepth);
  EXPECT_TRUE(deep_maps.too_deep);
  EXPECT_EQ(deep_maps.line, 2);
  EXPECT_EQ(deep_maps.stop, maps.find('{') + 64);
}

TEST(ParseYaml, FlowDepthCountsOnlyRealOpeners) {
  const std::string deep(70, '[');
  struct Case {
    std::string name, text;
    bool too_deep;
  };
  const Case cases[] = {
      {"at the limit", "k: " + Nest(63) + "\n", false},
      {"one past", "k: " + Nest(65) + "\n", true},
      {"double quoted", "k: \"" + deep + "\\\"" + deep + "\"\n", false},
      {"single quoted", "k: 'it''s " + deep + "'\n", false},
      {"quoted in flow", "k: [\"" + deep + "\", '" + deep + "']\n", false},
      {"comment", "# " + deep + "\nk: v # " + deep + "\n", false},
      {"plain scalar", "k: a" + deep + "\n", false},
      {"plain in flow keeps quote", "k: [it's, " + Nest(3) + "]\nm: " + Nest(65) + "\n", true},
      {"block scalar", "k: |\n  " + deep + "\n  more " + deep + "\nm: " + Nest(3) + "\n", false},
      {"after block scalar", "k: >-\n  " + deep + "\nm: " + Nest(65) + "\n", true},
      {"sequence item", "- " + Nest(65) + "\n", true},
      {"tagged", "k: !!seq " + Nest(65) + "\n", true},
      {"closed then opened", "k: " + Nest(40) + "\nm: " + Nest(40) + "\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ScanFlowDepth(c.text, kYamlMaxDepth).too_deep, c.too_deep) << c.name;
    auto doc = ParseYaml(c.text);
    if (c.too_deep) {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().Message().rfind("yaml: line ", 0), 0u) << c.name;
      EXPECT_NE(doc.error().Message().find("nesting deeper than 64 levels"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().Message();
    }
  }
}

}  // namespace
}  // namespace wispen::yaml
