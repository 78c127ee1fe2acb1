#include "lib/shell/brace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/shell/parser.h"

namespace wispen::shell {
namespace {

const Word* FirstArg(const File& f) {
  auto* call = static_cast<const CallExpr*>(f.stmts.at(0)->cmd);
  return call->args.at(1);
}

std::vector<std::string> Texts(const BraceExpansion& e) {
  std::vector<std::string> out;
  for (const BraceWord& w : e.words) {
    std::string s;
    for (const BracePart& p : w) s += p.node != nullptr ? "<part>" : p.lit;
    out.push_back(s);
  }
  return out;
}

TEST(Brace, ExpandsAndCounts) {
  struct Row {
    std::string word;
    bool has;
    std::vector<std::string> want;
  } rows[] = {
      {"f{a,b}.txt", true, {"fa.txt", "fb.txt"}},
      {"{01..03}", true, {"01", "02", "03"}},
      {"{a,\"b\"}", true, {"a", "<part>"}},
      {"x{$y,z}", true, {"x<part>", "xz"}},
      {"\\{a,b}", false, {"\\{a,b}"}},
      {"{a}", false, {"{a}"}},
      {"{1..9223372036854775807..4611686018427387904}", true, {"1", "4611686018427387905"}},
  };
  for (const Row& row : rows) {
    ParseResult r = Parse("echo " + row.word);
    ASSERT_FALSE(r.error) << row.word;
    const Word* w = FirstArg(*r.file);
    EXPECT_EQ(HasBraceExpr(*w), row.has) << row.word;
    BraceExpansion e = ExpandBraces(*w, 1024);
    EXPECT_FALSE(e.too_many);
    EXPECT_EQ(Texts(e), row.want) << row.word;
  }
}

TEST(Brace, RefusesHugeExpansionsBeforeBuildingThem) {
  struct Row {
    std::string word;
    uint64_t count;
  } rows[] = {
      {"{1..16384}", 16384},
      {"{1..16385}", 16385},
      {"{-9223372036854775807..9223372036854775807}", UINT64_MAX},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", 2048},
  };
  for (const Row& row : rows) {
    ParseResult r = Parse("echo " + row.word);
    ASSERT_FALSE(r.error);
    BraceExpansion e = ExpandBraces(*FirstArg(*r.file), 1024);
    EXPECT_TRUE(e.too_many) << row.word;
    EXPECT_TRUE(e.words.empty());
    if (row.count != UINT64_MAX) {
      EXPECT_EQ(e.count, row.count) << row.word;
    }
  }
  // 2^64 words from a product of alternatives saturates instead of wrapping.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "{a,b}";
  ParseResult r = Parse("echo " + many);
  BraceExpansion e = ExpandBraces(*FirstArg(*r.file), 1024);
  EXPECT_TRUE(e.too_many);
  EXPECT_EQ(e.count, UINT64_MAX);
  // Exactly at the limit is allowed.
  r = Parse("echo {1..1024}");
  e = ExpandBraces(*FirstArg(*r.file), 1024);
  EXPECT_FALSE(e.too_many);
  EXPECT_EQ(e.words.size(), 1024u);
}

}  // namespace
}  // namespace wispen::shell
