#include "pkg/morvellanobserve/redact/redact_assigned.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// The list form holds what the set form holds, in the same order, for
// random texts dense with assignments (values sharing long prefixes, short
// ones, NUL and high bytes, quoted keys, authorization credentials).
TEST(RedactAssigned, ListCaptureEqualsSetCapture) {
  std::mt19937 rng(6161);
  const std::vector<std::string> keys = {"api_key = \"", "password: ", "token=", "\"secret\": ",
                                         "Authorization: Basic ", "export PASSWD=", "name: "};
  const std::vector<std::string> pieces = {"abcdefgh", "abcdefg", "k1", "\xff\xfe", std::string(1, '\0'),
                                           "x", "-", "/", "\"", "}", " ", "\n", "12345678", "\x01"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    int lines = 1 + static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) {
      text += keys[rng() % keys.size()];
      int n = static_cast<int>(rng() % 5);
      for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
      text += (rng() % 3 == 0) ? "\"\n" : "\n";
    }
    redactGate a(text, true, sharedRedactEngine());
    std::set<std::string> as_set;
    bool qa = captureAssigned(a, as_set);
    redactGate b(text, true, sharedRedactEngine());
    std::vector<std::string> as_list;
    bool qb = captureAssigned(b, as_list);
    ASSERT_EQ(qa, qb) << text;
    ASSERT_EQ(std::vector<std::string>(as_set.begin(), as_set.end()), as_list) << text;
    ASSERT_EQ(a.hid, b.hid) << text;
  }
}

// Merging batches of values into the list gives the set's contents and
// order: byte order with bytes read unsigned, shorter first on a shared
// prefix, zero bytes inside values, no repeats.
TEST(RedactAssigned, MergeCapturedKeepsSetOrder) {
  std::mt19937 rng(61);
  const std::string alphabet = std::string("ab\0\x7f\x80\xff", 6);
  for (int round = 0; round < 300; ++round) {
    std::set<std::string> want;
    std::vector<std::string> got;
    int batches = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < batches; ++b) {
      std::vector<std::string> batch(rng() % 30);
      for (auto& v : batch) {
        size_t len = rng() % 12;
        for (size_t i = 0; i < len; ++i) v += alphabet[rng() % alphabet.size()];
      }
      std::vector<std::string_view> views(batch.begin(), batch.end());
      mergeCaptured(got, views);
      want.insert(batch.begin(), batch.end());
    }
    ASSERT_EQ(std::vector<std::string>(want.begin(), want.end()), got);
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
