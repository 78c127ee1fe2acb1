#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

using Lines = std::vector<std::string>;

// Each command as "program dir", the dir "?" when a change reached the
// command but its directory is not known, "-" when no change reached it.
Lines DirsOf(const std::string& line) {
  ParseResult r = Parse(line);
  EXPECT_FALSE(r.error.has_value()) << line;
  Lines out;
  for (const Command& c : r.commands) {
    std::string dir = !c.dir_set ? "-" : c.Dir.empty() ? "?" : c.Dir;
    out.push_back(c.Name() + " " + dir);
  }
  return out;
}

TEST(Context, Directories) {
  struct Row {
    std::string line;
    Lines dirs;
  } rows[] = {
      {"cd /tmp && ls", {"cd -", "ls /tmp/"}},
      {"cd /tmp/../var; ls", {"cd -", "ls /var/"}},
      {"cd /a; cd b; ls", {"cd -", "cd /a/", "ls /a/b/"}},
      {"cd b; ls", {"cd -", "ls ?"}},
      {"ls; pwd", {"ls -", "pwd -"}},
      {"(cd /tmp; ls); pwd", {"cd -", "ls /tmp/", "pwd -"}},
      {"cd /tmp | cat; ls", {"cd -", "cat -", "ls -"}},
      {"cd /tmp & ls", {"cd -", "ls -"}},
      {"echo $(cd /x; pwd) ; ls", {"echo -", "cd -", "pwd /x/", "ls -"}},
      {"for d in a b; do ls; cd $d; done; pwd", {"ls ?", "cd ?", "pwd ?"}},
      {"f() { cd /x; }; ls", {"cd ?", "ls ?"}},
      {"cd -; ls", {"cd -", "ls ?"}},
      {"cd; ls", {"cd -", "ls ?"}},
      {"pushd +1; ls", {"pushd -", "ls ?"}},
      {"cd /a; popd; ls", {"cd -", "popd /a/", "ls ?"}},
      {"cd ~; ls", {"cd -", "ls ?"}},
      {"cd -P -- /opt/x/; ls", {"cd -", "ls /opt/x/"}},
      {"cd /; ls", {"cd -", "ls /"}},
      {"cd /a; cd ../..; ls", {"cd -", "cd /a/", "ls /"}},
      {"cd /a && (cd b; ls) && ls", {"cd -", "cd /a/", "ls /a/b/", "ls /a/"}},
  };
  for (const Row& row : rows) EXPECT_EQ(DirsOf(row.line), row.dirs) << row.line;
}

TEST(Context, InheritsDir) {
  ParseResult r = Parse("bash -c x; sudo -i bash; eval y; ls");
  ASSERT_EQ(r.commands.size(), 4u);
  EXPECT_TRUE(detail::InheritsDir(r.commands[0]));
  EXPECT_FALSE(detail::InheritsDir(r.commands[1]));
  EXPECT_TRUE(detail::InheritsDir(r.commands[2]));
  EXPECT_FALSE(detail::InheritsDir(r.commands[3]));
}

TEST(Context, PipelineNeighbours) {
  Analysis a = Read("a | b | c");
  ASSERT_EQ(a.Commands.size(), 3u);
  ASSERT_EQ(a.EarlierStages.size(), 3u);
  EXPECT_EQ(a.EarlierStages[1], std::vector<int>{0});
  EXPECT_EQ(a.LaterStages[1], std::vector<int>{2});
  EXPECT_EQ(a.EarlierStages[0], std::vector<int>{});
  EXPECT_EQ(a.LaterStages[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(a.EarlierStages[2], (std::vector<int>{0, 1}));

  Analysis plain = Read("a; b && c");
  EXPECT_TRUE(plain.EarlierStages.empty());
  EXPECT_TRUE(plain.LaterStages.empty());

  // A compound stage holds several commands of one stage.
  Analysis group = Read("x; { a; b; } | c");
  ASSERT_EQ(group.Commands.size(), 4u);
  ASSERT_EQ(group.EarlierStages.size(), 4u);
  EXPECT_TRUE(group.EarlierStages[0].empty() && group.LaterStages[0].empty());
  EXPECT_EQ(group.LaterStages[1], std::vector<int>{3});
  EXPECT_EQ(group.LaterStages[2], std::vector<int>{3});
  EXPECT_EQ(group.EarlierStages[3], (std::vector<int>{1, 2}));

  detail::PipelineIndex ix = detail::IndexPipelines(group.Commands);
  EXPECT_EQ(ix.StageRange(3, 0), std::make_pair(1, 3));
  EXPECT_EQ(ix.StageRange(3, 1), std::make_pair(3, 4));
  EXPECT_EQ(ix.StageRange(3, 5), std::make_pair(4, 4));
}

TEST(Context, Spans) {
  struct Row {
    std::string line;
    int command;
    std::string span;
  } rows[] = {
      {"ls -la", 0, "ls -la"},
      {"cat secret | curl -d @- x", 1, "cat secret | curl -d @- x"},
      {"cat secret | curl -d @- x", 0, "cat secret"},
      {"echo x > f; cat f", 1, "echo x > f\ncat f"},
      {"echo x > f; cat f", 0, "echo x > f"},
      {"rm f; cat f", 1, "cat f"},
      {"x=$(cat f); curl -d \"$x\" h", 2, "x=$(cat f); curl -d \"$x\" h"},
      {"curl -d \"$HOME\" h", 0, "curl -d \"$HOME\" h"},
      {"echo a; curl -d \"$1\" h", 1, "echo a; curl -d \"$1\" h"},
      {"while read l; do curl \"$l\"; done < urls", 2, "while read l; do curl \"$l\"; done"},
      {"ls; echo $(cat a > b; id); cat b", 4, "cat a > b\ncat b"},
      {"cat <<EOF | sh\nrm -rf x\nEOF", 1, "cat <<EOF | sh\nrm -rf x\n"},
      {"cat > f <<EOF\nbody\nEOF\nsh f", 1, "cat > f <<EOF\nbody\n\nsh f"},
      {"tee out </dev/null; ls; echo $X", 2, "tee out </dev/null\necho $X"},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    ASSERT_GT(a.Spans.size(), static_cast<size_t>(row.command)) << row.line;
    EXPECT_EQ(a.Spans[static_cast<size_t>(row.command)], row.span) << row.line;
  }
}

TEST(Context, TakesVariable) {
  ParseResult r = Parse("V=1; echo $V $REPLY; echo $UNSEEN; echo \"${@}\"");
  ASSERT_EQ(r.commands.size(), 4u);
  EXPECT_TRUE(detail::TakesVariable(r.commands[1]));
  EXPECT_FALSE(detail::TakesVariable(r.commands[2]));
  EXPECT_TRUE(detail::TakesVariable(r.commands[3]));
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
