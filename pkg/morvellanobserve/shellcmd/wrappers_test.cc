#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

TEST(Wrappers, ProgramWordOutcomeAndName) {
  struct Row {
    std::string line;
    size_t at;
    int how;
    std::string name, program;
  } rows[] = {
      {"sudo -u root env A=1 B=2 timeout -s KILL 5 nohup python3 x.py", 11, 0, "python3",
       "python3"},
      {"sudo -u root env A=1 timeout -s KILL 5 nohup python3 x.py", 10, 0, "python3", "python3"},
      {"sudo -i ls", 2, 1, "", ""},
      {"env -C /tmp ls", 3, 1, "", ""},
      {"uv run --directory d pytest", 4, 1, "", ""},
      {"sudo -iu root cmd", 3, 1, "", ""},
      {"sudo -l", 1, 2, "", ""},
      {"command -v git", 1, 2, "", ""},
      {"uv run --help", 2, 2, "", ""},
      {"sudo -e f", 1, 3, "", ""},
      {"env -S 'a b'", 1, 3, "", ""},
      {"doas -s", 1, 3, "", ""},
      {"uv run -m pytest", 2, 3, "", ""},
      {"timeout 5", 2, 0, "", ""},
      {"timeout", 1, 0, "", ""},
      {"/usr/bin/GTAR.EXE x", 0, 0, "GTAR", "GTAR"},
      {"gtar x", 0, 0, "gtar", "tar"},
      {".exe", 0, 0, ".exe", ".exe"},
      {"python3.11 -V", 0, 0, "python3.11", "python3.11"},
      {"$PY/python.exe -V", 0, 0, "python", "python"},
      {"\"$PY\"", 0, 0, "", ""},
      {"$HOME/bin/tool", 0, 0, "tool", "tool"},
      {"$r = Get-Content f", 2, 0, "Get-Content", "Get-Content"},
      {"$n = 5", 0, 0, "", ""},
      {"mise exec -- node app.js", 3, 0, "node", "node"},
      {"mise exec node app.js", 0, 0, "mise", "mise"},
      {"mise x -c 'a' -- node", 0, 0, "mise", "mise"},
      {"wispen packages run --fail-on high npm install x", 5, 0, "npm", "npm"},
      {"wispen packages run -- npm i", 4, 0, "npm", "npm"},
      {"wispen packages run", 0, 0, "wispen", "wispen"},
      {"poetry run pytest -q", 2, 0, "pytest", "pytest"},
      {"bundle exec rake", 2, 0, "rake", "rake"},
      {"nice -n 5 ionice -c 3 stdbuf -oL grep x", 8, 0, "grep", "grep"},
      {"/usr/bin/time -f %e egrep x", 3, 0, "egrep", "grep"},
      {"exec -a name bash", 3, 0, "bash", "bash"},
      {"builtin echo", 1, 0, "echo", "echo"},
      {"sudo -- rm -rf /", 2, 0, "rm", "rm"},
      {"sudo --user=root --login x", 3, 1, "", ""},
      {"env --chdir=/ x", 2, 1, "", ""},
      {"torsocks -P 9050 curl x", 3, 0, "curl", "curl"},
      {"proxychains4 -f c.conf wget x", 3, 0, "wget", "wget"},
  };
  for (const Row& row : rows) {
    ParseResult r = Parse(row.line);
    ASSERT_FALSE(r.error) << row.line;
    ASSERT_EQ(r.commands.size(), 1u) << row.line;
    const Command& c = r.commands[0];
    EXPECT_EQ(c.unwrapped.at, row.at) << row.line;
    EXPECT_EQ(static_cast<int>(c.unwrapped.how), row.how) << row.line;
    EXPECT_EQ(c.Name(), row.name) << row.line;
    EXPECT_EQ(c.unwrapped.program, row.program) << row.line;
    if (row.how != 0) {
      EXPECT_TRUE(c.Unwrapped().empty());
      EXPECT_EQ(c.ArgsText(), "");
    }
  }
}

TEST(Wrappers, ArgsTextAndUnwrapped) {
  ParseResult r = Parse("sudo echo 'a b' \"c\nd\" $x");
  const Command& c = r.commands.at(0);
  EXPECT_EQ(c.ArgsText(), "a b\nc d\n");
  auto words = c.Unwrapped();
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].Text, "echo");
  EXPECT_EQ(Parse("ls").commands.at(0).ArgsText(), "");
}

TEST(Wrappers, ProgramName) {
  EXPECT_EQ(ProgramName("/usr/bin/python3"), "python3");
  EXPECT_EQ(ProgramName("tool.CMD"), "tool");
  EXPECT_EQ(ProgramName("a.b.bat"), "a.b");
  EXPECT_EQ(ProgramName(".bat"), ".bat");
  EXPECT_EQ(ProgramName("dir/"), "");
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
