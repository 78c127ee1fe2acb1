#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

// The argv of every command, unknown words as "?".
std::vector<std::string> Argvs(const std::vector<Command>& cmds) {
  std::vector<std::string> out;
  for (const Command& c : cmds) {
    std::string s;
    for (const Word& w : c.Argv) s += (s.empty() ? "" : " ") + (w.Known ? w.Text : "?");
    out.push_back(s);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Read, PrefixesOfIncompleteLinesAndErrors) {
  struct Row {
    std::string line;
    bool incomplete;
    Lines argvs;
  } rows[] = {
      {"", false, {}},
      {"ls -la", false, {"ls -la"}},
      {"echo a 'b c", true, {"echo a"}},
      {"echo ok; echo \"unterminated", true, {"echo ok", "echo"}},
      {"a && b &&", true, {"a", "b"}},
      {"ls | ", true, {"ls"}},
      {"echo $(date", true, {"echo"}},
      {"for f in a b; do echo $f", true, {}},
      {"x; if true; then echo", true, {"x"}},
      {"cat <<EOF\nbody", true, {"cat"}},
      {"'abc", true, {}},
      {"a | | b; c", true, {}},
      {"a; fi", true, {}},
      {"echo )", true, {}},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    EXPECT_EQ(a.Incomplete, row.incomplete) << row.line;
    EXPECT_EQ(Argvs(a.Commands), row.argvs) << row.line;
    EXPECT_EQ(a.FileEffects.size(), a.Commands.size());
    EXPECT_EQ(a.FileWrites.size(), a.Commands.size());
    EXPECT_EQ(a.Spans.size(), a.Commands.size());
    EXPECT_TRUE(a.FileReads.empty());
    EXPECT_TRUE(a.PackageInstalls.empty());
    EXPECT_TRUE(a.EarlierStages.empty());
  }
}

TEST(Read, ParseKeepsThePrefixWithTheError) {
  ParseResult r = Parse("git add x && git commit -m 'wip");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(Argvs(r.commands), (Lines{"git add x", "git commit -m"}));
  r = Parse("a | | b");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.commands.empty());
  r = Parse("echo fine");
  EXPECT_FALSE(r.error);
}

TEST(Read, ByteCut) {
  std::string exact = "echo " + std::string(4091, 'a');
  ASSERT_EQ(exact.size(), 4096u);
  Analysis a = Read(exact);
  EXPECT_FALSE(a.Incomplete);
  ASSERT_EQ(a.Commands.size(), 1u);
  EXPECT_EQ(a.Commands[0].Argv.at(1).Text.size(), 4091u);

  a = Read(exact + "b");
  EXPECT_TRUE(a.Incomplete);
  ASSERT_EQ(a.Commands.size(), 1u);
  EXPECT_EQ(a.Commands[0].Argv.at(1).Text.size(), 4091u);

  // "é" is two bytes; with its first byte at 4095, byte 4096 continues it,
  // so the cut falls before the character.
  std::string multi = "echo " + std::string(4090, 'a') + "\xc3\xa9" + "zz";
  a = Read(multi);
  EXPECT_TRUE(a.Incomplete);
  ASSERT_EQ(a.Commands.size(), 1u);
  EXPECT_EQ(a.Commands[0].Argv.at(1).Text, std::string(4090, 'a'));

  // Nothing but continuation bytes after the first: nothing is kept.
  a = Read("\xe2" + std::string(5000, '\x80'));
  EXPECT_TRUE(a.Incomplete);
  EXPECT_TRUE(a.Commands.empty());
}

TEST(Read, BraceExpansionLimits) {
  struct Row {
    std::string line;
    size_t words;  // argument words, 0 for refused
  } rows[] = {
      {"echo {1..1024}", 1025},
      {"echo {1..1025}", 0},
      {"echo {1..512} {1..512}", 1025},
      {"echo {1..512} {1..513}", 0},
      {"echo {1..512}; echo {1..513}", 0},
      {"echo {1..20000}", 0},
      {"echo {1..9999999999999999}", 0},
      {"echo {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", 0},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    size_t words = 0;
    for (const Command& c : a.Commands) words += c.Argv.size();
    if (row.words == 0) {
      EXPECT_TRUE(a.Incomplete) << row.line;
      EXPECT_TRUE(a.Commands.empty()) << row.line;
      ParseResult p = Parse(row.line);
      ASSERT_TRUE(p.error) << row.line;
      EXPECT_TRUE(errors::Is(*p.error, ErrTooManyWords));
      EXPECT_EQ(p.error->Message(), "shellcmd: brace expansions produce too many words to read");
      EXPECT_TRUE(p.commands.empty());
    } else {
      EXPECT_FALSE(a.Incomplete) << row.line;
      EXPECT_EQ(words, row.words) << row.line;
    }
  }
}

TEST(Read, CommandLimit) {
  auto line = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i == 0 ? "a" : ";a";
    return s;
  };
  Analysis a = Read(line(256));
  EXPECT_FALSE(a.Incomplete);
  EXPECT_EQ(a.Commands.size(), 256u);
  a = Read(line(257));
  EXPECT_TRUE(a.Incomplete);
  EXPECT_TRUE(a.Commands.empty());
  EXPECT_TRUE(a.Spans.empty());
  EXPECT_TRUE(a.FileWrites.empty());
  // Parse has no command limit.
  EXPECT_EQ(Parse(line(300)).commands.size(), 300u);
}

TEST(Read, AdversarialLinesStayBounded) {
  const std::string lines[] = {
      std::string(4096, '('),
      std::string(4096, '{'),
      std::string(4096, '\''),
      std::string(4096, '"'),
      [] {
        std::string s;
        while (s.size() < 4096) s += "$(";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 4096) s += "a|";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 4096) s += "{a,b}";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < 4096) s += "<<E ";
        return s;
      }(),
  };
  for (const std::string& l : lines) {
    Analysis a = Read(l);
    EXPECT_LE(a.Commands.size(), 256u);
  }
}

// A handed-on script's commands are placed in the script they were read
// from, which brace expansion can make longer than the line; the line's own
// commands are placed in the line. Script commands share their carrier's span.
TEST(Read, ScriptCommandsArePlacedInTheirScript) {
  struct Row {
    std::string line;
    size_t own;  // the line's own commands, the carrier last
    std::string script;
    std::vector<std::pair<int, int>> places;  // (Offset, end) of each script command
  } rows[] = {
      {"watch x{1..9}", 1, "x1 x2 x3 x4 x5 x6 x7 x8 x9", {{0, 26}}},
      {"watch x{1..3}\xff\xff\xff", 1, "x1\xff\xff\xff x2\xff\xff\xff x3\xff\xff\xff", {{0, 17}}},
      {"ls; bash -c 'a; b > o'", 2, "a; b > o", {{0, 1}, {3, 8}}},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    ASSERT_EQ(a.Commands.size(), row.own + row.places.size()) << row.line;
    size_t carrier = row.own - 1;
    for (size_t i = 0; i <= carrier; ++i) {
      const Command& c = a.Commands[i];
      EXPECT_FALSE(c.InScript) << row.line;
      ASSERT_NE(c.source, nullptr);
      EXPECT_EQ(*c.source, row.line);
      EXPECT_LE(c.Offset, c.end) << row.line;
      EXPECT_LE(static_cast<size_t>(c.end), row.line.size()) << row.line;
    }
    for (size_t k = 0; k < row.places.size(); ++k) {
      const Command& c = a.Commands[carrier + 1 + k];
      EXPECT_TRUE(c.InScript) << row.line;
      ASSERT_NE(c.source, nullptr);
      EXPECT_EQ(*c.source, row.script) << row.line;
      EXPECT_EQ(std::make_pair(c.Offset, c.end), row.places[k]) << row.line;
      EXPECT_EQ(a.Spans[carrier + 1 + k], a.Spans[carrier]) << row.line;
    }
  }
}

// Random lines built from the shell's own tokens: every one comes back with
// an analysis of the right shape and offsets inside the line.
TEST(Read, RandomLinesKeepTheirShape) {
  const char* toks[] = {
      "'",      "\"",   "$(", ")",   "(",     "`",       "${",    "}",    "{",    "<<", "EOF\n",
      "\n",     "|",    "&&", ";",   "&",     "$((",     "))",    "<(",   ">(",   "\\", "{a,b}",
      "{1..9}", "[[",   "]]", "if ", "then ", "fi",      "case ", " in ", "esac", ";;", "for x in ",
      "do ",    "done", "$x", "=",   "A=1 ",  "export ", "sudo ", "env ", " ",    "#",  "<<<",
      ">&",     "2>",   "$'", "@(",  "~",     "*",       "a[",    "]="};
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    std::string line;
    int count = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) line += toks[rng() % (sizeof toks / sizeof *toks)];
    Analysis a = Read(line);
    ASSERT_EQ(a.Spans.size(), a.Commands.size()) << line;
    ASSERT_EQ(a.FileWrites.size(), a.Commands.size()) << line;
    for (const Command& c : a.Commands) {
      ASSERT_GE(c.Offset, 0) << line;
      ASSERT_LE(c.Offset, c.end) << line;
      ASSERT_LE(static_cast<size_t>(c.end), line.size()) << line;
    }
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
