#include "internal/tomledit/tomledit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace wispen::tomledit {
namespace {

struct Case {
  std::string name;
  std::string request;
  std::string out;
};

// Blocks of "=== name", one request line, "--- out" and one answer line.
std::vector<Case> LoadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Case> cases;
  std::string line;
  bool in_out = false;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      cases.push_back(Case{line.substr(4), "", ""});
      in_out = false;
    } else if (cases.empty() || line.empty()) {
      continue;
    } else if (line == "--- out") {
      in_out = true;
    } else {
      (in_out ? cases.back().out : cases.back().request) = line;
    }
  }
  return cases;
}

TEST(TomleditCases, EveryCaseGivesItsAnswer) {
  const std::vector<Case> cases = LoadCases(std::string(WISPEN_TESTDATA_DIR) + "/cases.txt");
  ASSERT_GT(cases.size(), 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyRequest(c.request);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.out);
  }
}

TEST(Tomledit, KeyPartLeavesTheRest) {
  const KeyPart bare = keyPart("ab-c_9.next");
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.key, "ab-c_9");
  EXPECT_EQ(bare.rest, ".next");
  const KeyPart literal = keyPart("'a\\b' ]");
  ASSERT_TRUE(literal.ok);
  EXPECT_EQ(literal.key, "a\\b");
  EXPECT_EQ(literal.rest, " ]");
  EXPECT_FALSE(keyPart("=x").ok);
  EXPECT_FALSE(keyPart("\"a\nb\"").ok);
}

}  // namespace
}  // namespace wispen::tomledit
