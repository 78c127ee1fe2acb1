#include "pkg/morvellanobserve/redact_assigned.h"

#include <gtest/gtest.h>

namespace wispen::morvellanobserve {
namespace {

std::set<std::string> Captured(std::string_view text, bool* quoted = nullptr) {
  redactGate gate(text, true, sharedRedactEngine());
  std::set<std::string> got;
  bool q = captureAssigned(gate, got);
  if (quoted) *quoted = q;
  return got;
}

TEST(RedactAssigned, CapturesAssignedValues) {
  EXPECT_EQ(Captured("export API_TOKEN=abcdefgh1 && echo"), std::set<std::string>{"abcdefgh1"});
  EXPECT_EQ(Captured("password: \"s3cr3t-value\""), std::set<std::string>{"s3cr3t-value"});
  EXPECT_EQ(Captured("https://x/?token=abcdefgh&x=1"), std::set<std::string>{"abcdefgh"});
  // Seven bytes, the marker and scheme words, and substitutions stay out.
  EXPECT_TRUE(Captured("password=abcdefg").empty());
  EXPECT_TRUE(Captured("password=[REDACTED]").empty());
  EXPECT_TRUE(Captured("token: Bearer").empty());
  EXPECT_TRUE(Captured("password=$(cat ~/.pw)").empty());
  EXPECT_TRUE(Captured("nothing here").empty());
  bool quoted = false;
  EXPECT_EQ(Captured("{\"password\": hunter2hunter}", &quoted),
            std::set<std::string>{"hunter2hunter"});  // the closing brace is not the value's
  EXPECT_TRUE(quoted);
  EXPECT_EQ(Captured("[{\"api_key\": abcd1234efgh]}"), std::set<std::string>{"abcd1234efgh"});
  EXPECT_TRUE(Captured("{\"password\": {}}").empty());
}

TEST(RedactAssigned, ReplacesEveryOccurrenceLongestFirst) {
  auto [out, changed] = replaceAssigned("a abcdefgh abcdefghij b", {"abcdefgh", "abcdefghij"});
  EXPECT_EQ(out, "a [REDACTED] [REDACTED] b");
  EXPECT_TRUE(changed);
  auto [same, changed2] = replaceAssigned("no value", {"abcdefgh"});
  EXPECT_EQ(same, "no value");
  EXPECT_FALSE(changed2);
  EXPECT_EQ(replaceAssigned("x", {}).first, "x");
}

}  // namespace
}  // namespace wispen::morvellanobserve
