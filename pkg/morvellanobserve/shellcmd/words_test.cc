#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

// The first command of a line that parses.
Command Only(const std::string& line) {
  ParseResult r = Parse(line);
  EXPECT_FALSE(r.error) << line;
  EXPECT_FALSE(r.commands.empty()) << line;
  return r.commands.empty() ? Command{} : r.commands[0];
}

TEST(Words, QuotingAndKnownValues) {
  struct Row {
    std::string word;
    bool known;
    std::string unquoted;
  } rows[] = {
      {"'a b'", true, "a b"},
      {"\"a\\$b\"", true, "a$b"},
      {"\"a\\qb\"", true, "a\\qb"},
      {"a\\*b", true, "a*b"},
      {"a*b", false, "a*b"},
      {"a?b", false, "a?b"},
      {"~/x", false, "~/x"},
      {"x~", true, "x~"},
      {"$HOME/bin", false, "$HOME/bin"},
      {"\"$HOME/x\"", false, "$HOME/x"},
      {"\"$(id)\"", false, "$(id)"},
      {"$'\\n'", false, "$'\\n'"},
      {"$\"x\"", false, "x"},
      {"[", true, "["},
      {"[a]", false, "[a]"},
      {"\\[", true, "["},
      {"@(a|b)", false, "@(a|b)"},
      {"$((1+2))", false, "$((1+2))"},
      {"a\\\nb", true, "ab"},
      {"\"a\\\nb\"", true, "ab"},
      {"'$x'", true, "$x"},
  };
  for (const Row& row : rows) {
    Command c = Only("echo " + row.word);
    ASSERT_EQ(c.Argv.size(), 2u) << row.word;
    const Word& w = c.Argv[1];
    EXPECT_EQ(w.Raw, row.word);
    EXPECT_EQ(w.Known, row.known) << row.word;
    EXPECT_EQ(w.Unquoted, row.unquoted) << row.word;
    EXPECT_EQ(w.Text, row.known ? row.unquoted : "") << row.word;
  }
}

TEST(Words, References) {
  struct Row {
    std::string line;
    std::vector<std::string> refs;  // "place:index:name" or "place:index:#id"
  } rows[] = {
      {"echo $HOME/bin", {"0:1:HOME"}},
      {"echo \"$(id)\"", {"0:1:#1"}},
      {"cat <(cat f)", {"0:1:#1"}},
      {"tee >(cat)", {}},
      {"A=$x cmd ${y:-$z} >$f", {"2:0:x", "0:1:y", "1:0:f"}},
      {"echo $(a) $(b)", {"0:1:#1", "0:2:#2"}},
      {"echo '$x' $((y))", {}},
  };
  for (const Row& row : rows) {
    ParseResult r = Parse(row.line);
    ASSERT_FALSE(r.error);
    std::vector<std::string> got;
    for (const detail::WordRef& ref : r.commands.at(0).refs) {
      got.push_back(std::to_string(static_cast<int>(ref.place)) + ":" + std::to_string(ref.index) +
                    ":" + (ref.subst != 0 ? "#" + std::to_string(ref.subst) : ref.name));
    }
    EXPECT_EQ(got, row.refs) << row.line;
  }
}

TEST(Words, BraceExpansionOfArgumentsOnly) {
  Command c = Only("echo f{a,b}.txt {1..3} {01..03} x{$y,z}");
  std::vector<std::string> texts;
  for (const Word& w : c.Argv) texts.push_back(w.Known ? w.Text : "?" + w.Unquoted);
  EXPECT_EQ(texts, (std::vector<std::string>{"echo", "fa.txt", "fb.txt", "1", "2", "3", "01", "02",
                                             "03", "?x$y", "xz"}));
  EXPECT_EQ(c.Argv[1].Raw, "f{a,b}.txt");
  // The reference of an expanded word counts its position after expansion.
  ASSERT_EQ(c.refs.size(), 1u);
  EXPECT_EQ(c.refs[0].index, 9);
  EXPECT_EQ(c.refs[0].name, "y");

  c = Only("A=x{1,2} cmd > f{1,2}");
  EXPECT_EQ(c.Env.at(0).Value.Text, "x{1,2}");
  EXPECT_EQ(c.Redirects.at(0).Target.Text, "f{1,2}");
}

std::string SingleQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string RunBash(const std::string& script) {
  std::string cmd = "bash --norc --noprofile -c " + SingleQuote(script);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Brace expansion and quote removal give the words bash itself prints.
TEST(Words, AgreeWithBash) {
  const std::vector<std::string> words = {
      "plain",      "'a b'",         "\"a\\$b\"",   "\"a\\qb\"",    "a\\*b",
      "x~",         "a\\ b",         "\"x\"'y'z",   "a\\\\b",       "\"\\\\\"",
      "'\\'",       "\"a\nb\"",      "a\\\nb",      "'it'\\''s'",   "\"a'b\"",
      "f{a,b}.txt", "{1..3}",        "{01..03}",    "{a,b}{1,2}",   "x{a,}",
      "{a{b,c}}",   "{a,b",          "a}{b,c}",     "{-01..2}",     "{a..e..2}",
      "{10..0..3}", "{1..a}",        "{\"a,b\",c}", "{a,b\\,c}",    "\\{a,b}",
      "{a,{b}}",    "\"a\"{b,c}'d'", "{3..1}",      "{1..10..100}", "{+1..3}",
      "{a}{b,c}",   "x{}",           "{}",          "{{a,b},c}",    "a{b,c}d{e,f}",
      "{a,b}}",     "{1..3..-1}",    "{005..3}",    "{1.5..3}",     "{1..99999999999999999999}",
      "=a=",        "a#b",           "{Z..a..3}",   "'{a,b}'",      "\"{a,b}\"",
      "{'a',b}c",
  };
  std::string list;
  for (const std::string& w : words) list += " " + w;
  std::string line = "printf '%s\\n'" + list;
  std::string want = RunBash(line);
  ASSERT_FALSE(want.empty());
  Command c = Only(line);
  std::string got;
  for (size_t i = 2; i < c.Argv.size(); ++i) {
    EXPECT_TRUE(c.Argv[i].Known) << c.Argv[i].Raw;
    got += c.Argv[i].Text + "\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
