#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

Word W(std::string text) {
  Word w;
  w.Text = w.Raw = w.Unquoted = text;
  w.Known = true;
  return w;
}

Word Unknown(std::string unquoted) {
  Word w;
  w.Raw = w.Unquoted = unquoted;
  return w;
}

std::vector<Word> Words(const std::vector<std::string>& texts) {
  std::vector<Word> out;
  for (const std::string& t : texts) out.push_back(W(t));
  return out;
}

std::vector<std::string> Operands(const OptionTable::Result& r) {
  std::vector<std::string> out;
  for (const Word& w : r.operands) out.push_back(w.Unquoted);
  return out;
}

// A copy-like table: -t/--target-directory and -S/--suffix take values.
const OptionTable& Cp() {
  static const OptionTable* t = new OptionTable{
      {"tS", {"--target-directory", "--suffix"}},
      {"r", {"--recursive"}},
      {"--recursive", "--reflink", "--remove-destination", "--target-directory", "--suffix"}};
  return *t;
}

TEST(Options, ParseWithATable) {
  struct Row {
    std::vector<std::string> words;
    std::vector<std::string> operands;
    std::string key, value;  // one expected value, key empty for none
  } rows[] = {
      {{"-t", "out", "a", "b"}, {"a", "b"}, "t", "out"},
      {{"-tout", "a", "b"}, {"a", "b"}, "t", "out"},
      {{"--target-directory=out", "a", "b"}, {"a", "b"}, "--target-directory", "out"},
      {{"--target", "out", "a", "b"}, {"a", "b"}, "--target-directory", "out"},
      {{"--re", "a", "b"}, {}, "", ""},
      {{"--frobnicate", "x"}, {"x"}, "", ""},
      {{"--", "-t", "x"}, {"-t", "x"}, "", ""},
      {{"-", "a-b", "-5"}, {"-", "a-b"}, "", ""},
      {{"a", "-t"}, {"a"}, "t", ""},
      {{"-t", "x", "-t", "y"}, {}, "t", "y"},
      {{"-rt-x", "a"}, {"a"}, "t", "-x"},
      {{"--suffix=", "a"}, {"a"}, "--suffix", ""},
  };
  for (const Row& row : rows) {
    auto r = Cp().Parse(Words(row.words));
    EXPECT_EQ(Operands(r), row.operands) << row.words[0];
    if (!row.key.empty()) {
      EXPECT_TRUE(r.HasValue(row.key)) << row.words[0];
      EXPECT_EQ(r.Value(row.key).Unquoted, row.value) << row.words[0];
    } else {
      EXPECT_TRUE(r.values.empty()) << row.words[0];
    }
  }
  auto r = Cp().Parse(Words({"--re", "a"}));
  EXPECT_TRUE(r.flags.empty());
  r = Cp().Parse(Words({"-r", "a"}));
  EXPECT_TRUE(r.Flag("r"));
  EXPECT_FALSE(r.Flag("--recursive"));
  // A missing value is an empty, unknown word.
  r = Cp().Parse(Words({"-t"}));
  EXPECT_FALSE(r.Value("t").Known);
  EXPECT_EQ(r.Value("absent").Raw, "");
}

TEST(Options, AttachedValuesAndExpansions) {
  OptionTable t{{"X", {}}, {"a", {}}, {}};
  auto r = t.Parse(std::vector<Word>{Unknown("-a$X"), W("next")});
  EXPECT_TRUE(r.Flag("a"));
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(Operands(r), (std::vector<std::string>{"next"}));
  r = t.Parse(Words({"-aX", "next"}));
  EXPECT_EQ(r.Value("X").Text, "next");

  OptionTable both{{"t", {}}, {"t", {}}, {}};
  r = both.Parse(Words({"-tout"}));
  EXPECT_TRUE(r.Flag("t"));
  const Word& v = r.Value("t");
  EXPECT_EQ(v.Text, "out");
  EXPECT_TRUE(v.Known);
  EXPECT_EQ(v.Raw, "");

  // An attached value of an unknown word is not known and has no text.
  OptionTable o{{"o", {"--out"}}, {}, {}};
  r = o.Parse(std::vector<Word>{Unknown("--out=$d/f")});
  EXPECT_EQ(r.Value("--out").Unquoted, "$d/f");
  EXPECT_EQ(r.Value("--out").Text, "");

  // No abbreviation without a list of long names.
  OptionTable tar{{"", {"--directory"}}, {}, {}};
  r = tar.Parse(Words({"--dir=x", "a"}));
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(Operands(r), (std::vector<std::string>{"a"}));
}

TEST(Options, Helpers) {
  std::vector<std::string> names = {"--recursive", "--reflink"};
  EXPECT_EQ(LongOption(names, "--rec"), (std::pair<std::string, bool>{"--recursive", true}));
  EXPECT_EQ(LongOption(names, "--re"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(LongOption(names, "--x"), (std::pair<std::string, bool>{"--x", true}));
  EXPECT_EQ(LongOption(names, "--"), (std::pair<std::string, bool>{"", false}));
  std::vector<std::string> exact = {"--ab", "--abc"};
  EXPECT_EQ(LongOption(exact, "--ab"), (std::pair<std::string, bool>{"--ab", true}));
  EXPECT_EQ(ValueLetter("-sSo", true, "o"), 3);
  EXPECT_EQ(ValueLetter("-s$o", false, "o"), -1);
  EXPECT_EQ(ValueLetter("-s", true, "o"), -1);
  EXPECT_EQ(ClusterEnd("-sS$o", false, -1), 3);
  EXPECT_EQ(ClusterEnd("-sS$o", true, -1), 5);
  EXPECT_EQ(ClusterEnd("-sSo", true, 3), 3);
  OptionSpec spec{"St", {"--target-directory"}};
  EXPECT_TRUE(spec.Has("t"));
  EXPECT_TRUE(spec.Has("--target-directory"));
  EXPECT_FALSE(spec.Has("--target"));
  EXPECT_FALSE(spec.Has("target-directory"));
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd::detail
