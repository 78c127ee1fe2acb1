#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

// One line per command: its first word (or "-"), pipeline.stage, and
// "n<within>" when nested, "o<outer>" when inside a redirected compound.
std::vector<std::string> Summary(const std::string& line) {
  ParseResult r = Parse(line);
  EXPECT_FALSE(r.error) << line;
  std::vector<std::string> out;
  for (const Command& c : r.commands) {
    std::string s = c.Argv.empty() ? "-" : c.Argv[0].Raw;
    s += " " + std::to_string(c.Pipeline) + "." + std::to_string(c.Stage);
    if (c.Nested) s += " n" + std::to_string(c.within);
    if (c.outer != 0) s += " o" + std::to_string(c.outer);
    out.push_back(s);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Walk, CommandsAndTheirPlaces) {
  struct Row {
    std::string line;
    Lines want;
  } rows[] = {
      {"echo $(date)", {"echo 1.0", "date 2.0 n1"}},
      {"echo $(a $(b) `c`)", {"echo 1.0", "a 2.0 n1", "b 3.0 n2", "c 4.0 n3"}},
      {"a | b | c", {"a 1.0", "b 1.1", "c 1.2"}},
      {"a |& b", {"a 1.0", "b 1.1"}},
      {"{ a; b; } | c", {"a 1.0", "b 1.0", "c 1.1"}},
      {"(a; b) | c", {"a 1.0", "b 1.0", "c 1.1"}},
      {"{ x=$(d); } | c", {"- 1.0", "d 2.0 n1", "c 1.1"}},
      {"a && b || c", {"a 1.0", "b 2.0", "c 3.0"}},
      {"a | b && c | d", {"a 1.0", "b 1.1", "c 2.0", "d 2.1"}},
      {"A=1", {"- 1.0"}},
      {"> out", {"- 1.0"}},
      {"while read l; do x; done < in", {"- 1.0", "read 2.0 o1", "x 3.0 o1"}},
      {"if a; then b; elif c; then d; else e; fi", {"a 1.0", "b 2.0", "c 3.0", "d 4.0", "e 5.0"}},
      {"for f in *; do echo $f; done", {"echo 1.0"}},
      {"case $x in a) b;; *) c;; esac", {"b 1.0", "c 2.0"}},
      {"f() { a; }; f", {"a 1.0", "f 2.0"}},
      {"diff <(sort a) <(sort b)", {"diff 1.0", "sort 2.0 n1", "sort 3.0 n2"}},
      {"x=$(cat <<EOF\nhi\nEOF\n)", {"- 1.0", "cat 2.0 n1"}},
      {"[[ -f $(a) ]] && ((b)) && let c", {"a 1.0 n1"}},
      {"time a | b", {"a 1.0", "b 1.1"}},
      {"! a", {"a 1.0"}},
      {"export A=1 B", {"export 1.0"}},
      {"echo $(x=1; { y; } > f)", {"echo 1.0", "- 2.0 n1", "- 3.0 n1", "y 4.0 n1 o3"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Summary(row.line), row.want) << row.line;
  }
}

TEST(Walk, ScopesOffsetsAndEnds) {
  ParseResult r = Parse("while read l; do x; done < in");
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_EQ(r.commands[0].Redirects.size(), 1u);
  EXPECT_TRUE(r.commands[0].Argv.empty());
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(r.commands[i].scope_start, 0);
    EXPECT_EQ(r.commands[i].scope_end, 24);
  }
  r = Parse("a; A=1 b > out  ");
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[1].Offset, 3);
  EXPECT_EQ(r.commands[1].end, 14);
  EXPECT_EQ(r.commands[1].Env.at(0).Name, "A");
  EXPECT_EQ(r.commands[1].Env.at(0).Value.Text, "1");
  r = Parse("(a) ; echo $(b)");
  EXPECT_EQ(r.commands.at(0).exec_end, 2);
  EXPECT_EQ(r.commands.at(2).exec_end, 14);
  EXPECT_EQ(r.commands.at(2).within, 1u);
}

TEST(Walk, AssignmentsAndDeclarations) {
  ParseResult r = Parse("A= B+=x C[1]=y D=(1 2) E='a b' cmd");
  const Command& c = r.commands.at(0);
  ASSERT_EQ(c.Env.size(), 5u);
  EXPECT_TRUE(c.Env[0].Value.Known);
  EXPECT_EQ(c.Env[0].Value.Text, "");
  EXPECT_FALSE(c.Env[1].Value.Known);
  EXPECT_EQ(c.Env[1].Value.Raw, "x");
  EXPECT_EQ(c.Env[2].Value.Raw, "y");
  EXPECT_EQ(c.Env[3].Value.Raw, "(1 2)");
  EXPECT_EQ(c.Env[4].Value.Text, "a b");

  r = Parse("export -x A=1");
  std::vector<std::string> texts;
  for (const Word& w : r.commands.at(0).Argv) {
    EXPECT_TRUE(w.Known);
    texts.push_back(w.Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"export", "-x", "A=1"}));
  r = Parse("declare -a X=(1 2) Y=$z");
  ASSERT_EQ(r.commands.at(0).Argv.size(), 4u);
  EXPECT_FALSE(r.commands[0].Argv[2].Known);
  EXPECT_EQ(r.commands[0].Argv[2].Unquoted, "X=(1 2)");
  EXPECT_EQ(r.commands[0].Argv[3].Unquoted, "Y=$z");
  EXPECT_FALSE(r.commands[0].Argv[3].Known);

  struct Row {
    std::string line;
    std::vector<std::string> refs;  // of the last command: name,exported,bare / place
  } rows[] = {
      {"export A=1; curl $A", {"3:A:1:0", "0:A:0:0"}},
      {"export A; curl x", {"3:A:1:1"}},
      {"declare A; curl x", {}},
      {"declare A=$(id); curl x", {"3:A:0:0", "4:#1:0:0"}},
      {"export A=1 B=2; x; y", {}},
  };
  for (const Row& row : rows) {
    r = Parse(row.line);
    ASSERT_FALSE(r.error);
    std::vector<std::string> got;
    for (const detail::WordRef& ref : r.commands.back().refs) {
      got.push_back(std::to_string(static_cast<int>(ref.place)) + ":" +
                    (ref.subst ? "#" + std::to_string(ref.subst) : ref.name) + ":" +
                    std::to_string(ref.exported) + ":" + std::to_string(ref.bare));
    }
    EXPECT_EQ(got, row.refs) << row.line;
  }
  // Declarations attach to the first later command only.
  r = Parse("export A=1 B=2; x; y");
  EXPECT_EQ(r.commands.at(1).refs.size(), 2u);
}

TEST(Walk, Redirections) {
  ParseResult r = Parse("cmd 2>&1 <in >>log &>all <<<\"$s\"");
  const auto& rs = r.commands.at(0).Redirects;
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs[0].Fd, "2");
  EXPECT_EQ(rs[0].Op, ">&");
  EXPECT_EQ(rs[0].Target.Text, "1");
  EXPECT_TRUE(detail::IsDescriptor(rs[0].Target.Text));
  EXPECT_FALSE(detail::OfStdout(rs[0]));
  EXPECT_TRUE(detail::OfStdout(rs[2]));
  EXPECT_TRUE(detail::OfStdout(rs[3]));
  auto [in, index] = detail::StdinRedirect(r.commands[0]);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(in->Op, "<<<");

  r = Parse("cat <<EOF\na $x\nEOF\n");
  ASSERT_EQ(r.commands.size(), 1u);
  EXPECT_EQ(r.commands[0].Redirects.at(0).Body, "a $x\n");
  EXPECT_EQ(r.commands[0].Redirects[0].Target.Text, "EOF");
  ASSERT_EQ(r.commands[0].hdocs.size(), 1u);
  EXPECT_EQ(r.commands[0].hdocs[0], (std::pair<int, int>{10, 0}));
  ASSERT_EQ(r.commands[0].refs.size(), 1u);
  EXPECT_EQ(r.commands[0].refs[0].name, "x");
  r = Parse("cat <<-'EOF'\n\tbody\n\t\tEOF\n");
  EXPECT_EQ(r.commands.at(0).Redirects.at(0).Body, "\tbody\n");

  struct Row {
    std::string s;
    bool descriptor, file;
  } rows[] = {
      {"1", true, true},
      {"-", true, false},
      {"0-", true, true},
      {"/dev/null", false, false},
      {"/dev/tcp/h/1", false, false},
      {"/dev/shm/x", false, true},
      {"/dev/shm", false, false},
      {"/dev/shm/", false, false},
      {"/dev/../etc/passwd", false, true},
      {"", false, false},
      {"a1", false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detail::IsDescriptor(row.s), row.descriptor) << row.s;
    EXPECT_EQ(detail::IsFile(row.s), row.file) << row.s;
  }
}

TEST(Walk, AfterCD) {
  ParseResult r = Parse("cd /tmp; ls; sudo cd x");
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_FALSE(r.commands[0].AfterCD);
  EXPECT_TRUE(r.commands[1].AfterCD);
  EXPECT_TRUE(r.commands[0].Dir.empty());
  EXPECT_FALSE(r.commands[1].dir_set);
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
