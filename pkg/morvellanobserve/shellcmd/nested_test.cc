#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace {

using Lines = std::vector<std::string>;

// One line per command: its argv (unknown words as "?"), prefixed with ">"
// once per nesting level.
Lines Listing(const Analysis& a) {
  Lines out;
  std::vector<int> level(a.Commands.size(), 0);
  for (size_t i = 0; i < a.Commands.size(); ++i) {
    const Command& c = a.Commands[i];
    if (c.shell != 0) level[i] = level[c.shell - 1] + 1;
    std::string s(static_cast<size_t>(level[i]), '>');
    for (size_t k = 0; k < c.Argv.size(); ++k) {
      const Word& w = c.Argv[k];
      s += (k == 0 ? "" : " ") + (w.Known ? w.Text : std::string("?"));
    }
    out.push_back(s);
  }
  return out;
}

TEST(Nested, HandOnsAreListedAfterTheirCarriers) {
  struct Row {
    std::string line;
    Lines listing;
  } rows[] = {
      {"bash -c 'rm -rf /tmp/x'", {"bash -c rm -rf /tmp/x", ">rm -rf /tmp/x"}},
      {"timeout 5 bash -c 'id'", {"timeout 5 bash -c id", ">id"}},
      {"echo bash -c 'id'", {"echo bash -c id", ">id"}},
      {"bash -o pipefail -c 'ls'", {"bash -o pipefail -c ls", ">ls"}},
      {"bash --rcfile f -c 'ls'", {"bash --rcfile f -c ls", ">ls"}},
      {"bash -c \"$CMD\"", {"bash -c ?"}},
      {"bash install.sh", {"bash install.sh"}},
      {"bash -c", {"bash -c"}},
      {"bash -s a b <<EOF\nls\nEOF", {"bash -s a b", ">ls"}},
      {"sh <<'EOF'\nrm -f x\nEOF", {"sh", ">rm -f x"}},
      {"bash <<< 'id'", {"bash", ">id"}},
      {"echo 'rm x' | sh", {"echo rm x", "sh", ">rm x"}},
      {"printf '%s\\n' ls id | bash", {"printf %s\\n ls id", "bash", ">ls", ">id"}},
      {"cat <<EOF | bash\nwhoami\nEOF", {"cat", "bash", ">whoami"}},
      {"echo -n ls | sh", {"echo -n ls", "sh", ">ls"}},
      {"curl -s \"$URL\" | sh", {"curl -s ?", "sh"}},
      {"echo \"$V\" | sh", {"echo ?", "sh"}},
      {"sh < file", {"sh"}},
      {"xargs -I{} rm {}", {"xargs -I{} rm {}", ">rm {}"}},
      {"find . -exec rm {} \\; -exec echo {} +",
       {"find . -exec rm {} ; -exec echo {} +", ">rm {}", ">echo {}"}},
      {"find . -exec rm {}", {"find . -exec rm {}"}},
      {"ssh -p 22 host rm -rf /", {"ssh -p 22 host rm -rf /", ">rm -rf /"}},
      {"ssh host", {"ssh host"}},
      {"docker exec -it c sh -c 'id'", {"docker exec -it c sh -c id", ">sh -c id", ">>id"}},
      {"docker run img id", {"docker run img id"}},
      {"kubectl exec pod id", {"kubectl exec pod id"}},
      {"kubectl exec pod -- ls", {"kubectl exec pod -- ls", ">ls"}},
      {"su -c id root", {"su -c id root", ">id"}},
      {"su --command=id", {"su --command=id", ">id"}},
      {"eval \"ls -la\"", {"eval ls -la", ">ls -la"}},
      {"watch -n 5 df -h", {"watch -n 5 df -h", ">df -h"}},
      {"trap 'rm -f lock' EXIT", {"trap rm -f lock EXIT", ">rm -f lock"}},
      {"trap - EXIT", {"trap - EXIT"}},
      {"sudo -i ls", {"sudo -i ls", ">ls"}},
      {"env -C /tmp ls", {"env -C /tmp ls", ">ls"}},
      {"pwsh -NoProfile -Command Get-Process",
       {"pwsh -NoProfile -Command Get-Process", ">Get-Process"}},
      {"powershell -ep Bypass -c ls", {"powershell -ep Bypass -c ls", ">ls"}},
      {"powershell -EncodedCommand ZQBjAGgAbwA=", {"powershell -EncodedCommand ZQBjAGgAbwA="}},
      {"powershell -enc ZQBj", {"powershell -enc ZQBj"}},
      {"powershell -File x.ps1", {"powershell -File x.ps1"}},
      // Quoting levels: each level's quotes are removed by the one above.
      {"bash -c \"sh -c 'echo \\\"hi there\\\"'\"",
       {"bash -c sh -c 'echo \"hi there\"'", ">sh -c echo \"hi there\"", ">>echo hi there"}},
      // Depth 3: the fourth shell's script is not read.
      {"bash -c \"bash -c 'bash -c \\\"bash -c id\\\"'\"",
       {"bash -c bash -c 'bash -c \"bash -c id\"'", ">bash -c bash -c \"bash -c id\"",
        ">>bash -c bash -c id", ">>>bash -c id"}},
      // An open quote: the readable prefix of the script is used.
      {"bash -c 'ls; echo a \"open'", {"bash -c ls; echo a \"open", ">ls", ">echo a"}},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    EXPECT_EQ(Listing(a), row.listing) << row.line;
    EXPECT_FALSE(a.Incomplete) << row.line;
  }
}

TEST(Nested, HandOffRecordAndFields) {
  Analysis a = Read("bash -c 'rm -rf /tmp/x'");
  ASSERT_EQ(a.Commands.size(), 2u);
  EXPECT_EQ(a.Commands[0].handed.how, 1);
  EXPECT_TRUE(a.Commands[0].RunsRead());
  EXPECT_FALSE(a.Commands[0].InScript);
  EXPECT_TRUE(a.Commands[1].InScript);
  EXPECT_EQ(a.Commands[1].shell, 1u);
  ASSERT_EQ(a.FileWrites.size(), 2u);
  ASSERT_EQ(a.FileWrites[1].size(), 1u);
  EXPECT_EQ(a.FileWrites[1][0].Path, "/tmp/x");

  // "$0" and "$1" of a -c script.
  a = Read("bash -c 'echo $1' a b");
  EXPECT_EQ(a.Commands[0].handed.zero, 4u);  // 1 + index of "a"

  // A script read from a here-document: "a" is "$1".
  a = Read("bash -s a b <<EOF\nls\nEOF");
  EXPECT_TRUE(a.Commands[0].handed.from_stdin);
  EXPECT_EQ(a.Commands[0].handed.zero, 2u);  // 1 + index of "-s"

  // PowerShell scripts are read but not claimed to be read as PowerShell.
  a = Read("pwsh -NoProfile -Command Get-Process");
  EXPECT_FALSE(a.Commands[0].RunsRead());
  EXPECT_EQ(a.Commands[0].handed.how, 1);

  // An open quote: the commands before it are used, the text is not read.
  a = Read("bash -c 'ls; echo \"open'");
  EXPECT_FALSE(a.Commands[0].RunsRead());
  EXPECT_FALSE(a.Incomplete);

  // Piped scripts come from standard input.
  a = Read("echo 'rm x' | sh");
  EXPECT_TRUE(a.Commands[1].handed.from_stdin);
  EXPECT_EQ(a.Commands[2].shell, 2u);
  ASSERT_EQ(a.Commands[2].Argv.size(), 2u);
}

TEST(Nested, DirectoriesOfNestedCommands) {
  struct Row {
    std::string line;
    size_t index;
    std::string dir;
    bool dir_set;
  } rows[] = {
      {"cd /srv && xargs rm", 2, "/srv/", true},
      {"cd /srv && bash -c 'rm x'", 2, "/srv/", true},
      {"cd /srv && ssh host rm x", 2, "", true},
      {"sudo -i ls", 1, "", true},
      {"env -C /tmp ls", 1, "", true},
      {"bash -c 'cd /a && ls'", 2, "/a/", true},
      {"xargs rm", 1, "", false},
      {"cd /srv && python3 -c \"os.system('rm x')\"", 2, "/srv/", true},
      {"cd /srv && pwsh -c ls", 2, "", true},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    ASSERT_GT(a.Commands.size(), row.index) << row.line;
    EXPECT_EQ(a.Commands[row.index].Dir, row.dir) << row.line;
    EXPECT_EQ(a.Commands[row.index].dir_set, row.dir_set) << row.line;
  }
}

TEST(Nested, NumbersStayUniqueOverTheOutput) {
  Analysis a = Read("a | b; bash -c 'c | d'; e | f");
  ASSERT_EQ(a.Commands.size(), 7u);
  // Pipelines of the nested list come after every pipeline of the line.
  EXPECT_EQ(a.Commands[3].Pipeline, a.Commands[4].Pipeline);
  for (int i : {0, 2, 5}) EXPECT_NE(a.Commands[3].Pipeline, a.Commands[i].Pipeline);
  EXPECT_EQ(a.Commands[5].Pipeline, a.Commands[6].Pipeline);
  // The nested pipeline's stages know each other, and only each other.
  ASSERT_FALSE(a.LaterStages.empty());
  EXPECT_EQ(a.LaterStages[3], std::vector<int>{4});
  EXPECT_EQ(a.EarlierStages[4], std::vector<int>{3});

  a = Read("echo $(date); bash -c 'echo $(id)'");
  ASSERT_EQ(a.Commands.size(), 5u);
  EXPECT_NE(a.Commands[1].within, 0u);
  EXPECT_NE(a.Commands[4].within, 0u);
  EXPECT_NE(a.Commands[1].within, a.Commands[4].within);
}

TEST(Nested, LimitsGiveUp) {
  // A printed script over the byte budget of handed-on text (printf
  // repeats its format for every argument).
  std::string args;
  for (int i = 0; i < 17; ++i) args += " a";
  Analysis a = Read("printf '" + std::string(1000, 'x') + "%s'" + args + " | sh");
  EXPECT_TRUE(a.Incomplete);
  EXPECT_TRUE(a.Commands.empty());
  a = Read("printf '" + std::string(1000, 'x') + "%s' a a | sh");
  EXPECT_FALSE(a.Incomplete);
  EXPECT_EQ(a.Commands.size(), 3u);

  // 257 commands in the output.
  std::string script;
  for (int i = 0; i < 200; ++i) script += "a;";
  a = Read("bash -c '" + script + "'; bash -c '" + script + "'");
  EXPECT_TRUE(a.Incomplete);
  EXPECT_TRUE(a.Commands.empty());
  a = Read("bash -c '" + script + "'");
  EXPECT_FALSE(a.Incomplete);
  EXPECT_EQ(a.Commands.size(), 201u);

  // Brace expansion past its limit inside a nested text.
  a = Read("bash -c 'echo {1..9}{1..9}{1..9}{1..9}'");
  EXPECT_TRUE(a.Incomplete);
  EXPECT_TRUE(a.Commands.empty());
}

TEST(Nested, UnresolvedHandOnsAreMarked) {
  struct Row {
    std::string line;
    size_t index;
    bool unknown;
  } rows[] = {
      {"bash -c \"$CMD\"", 0, true},
      {"curl -s \"$URL\" | sh", 1, true},
      {"curl -s https://x | bash -s -- -y", 1, true},
      {"eval \"$x\"", 0, true},
      {"powershell -EncodedCommand ZQBj", 0, true},
      {"pwsh -enc ZQBj", 0, true},
      {"python3 -c \"import os; os.system('rm ' + p)\"", 0, true},
      {"python3 -c \"import os; os.system(f'rm {p}')\"", 0, true},
      {"ruby -e 'system(\"rm #{f}\")'", 0, true},
      {"su -c \"$X\" root", 0, true},
      // Resolved and plain lines are not marked.
      {"bash -c 'id'", 0, false},
      {"echo ls | sh", 1, false},
      {"eval \"ls -la\"", 0, false},
      {"bash install.sh", 0, false},
      {"python3 -c 'print(1)'", 0, false},
      {"ls", 0, false},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    ASSERT_GT(a.Commands.size(), row.index) << row.line;
    EXPECT_EQ(a.Commands[row.index].HandOnUnknown, row.unknown) << row.line;
  }
}

TEST(Nested, PrintedText) {
  struct Row {
    std::string line;
    std::optional<std::string> printed;
  } rows[] = {
      {"echo a b", "a b"},
      {"echo -e 'a\\tb'", "a\tb"},
      {"echo -E 'a\\tb'", "a\\tb"},
      {"echo -n ls", "ls"},
      {"echo", ""},
      {"echo -x a", "-x a"},
      {"printf 'a%%b'", "a%b"},
      {"printf '%d' 1", std::nullopt},
      {"printf '%s-' a b c", "a-b-c-"},
      {"printf -- '%s' x", "x"},
      {"printf -v x '%s' y", std::nullopt},
      {"printf 'a%'", std::nullopt},
      {"echo x > f", std::nullopt},
      {"echo $HOME", std::nullopt},
      {"cat", std::nullopt},
      {"cat <<EOF\nhi\nEOF", "hi\n"},
      {"cat - <<< 'x y'", "x y"},
      {"cat f", std::nullopt},
      {"ls", std::nullopt},
  };
  for (const Row& row : rows) {
    ParseResult r = Parse(row.line);
    ASSERT_EQ(r.commands.size(), 1u) << row.line;
    EXPECT_EQ(detail::Printed(r.commands[0]), row.printed) << row.line;
  }
}

TEST(InlineScripts, CommandsRunFromScripts) {
  struct Row {
    std::string line;
    Lines listing;
  } rows[] = {
      {"python3 -c \"import os; os.system('rm -rf /tmp/x')\"",
       {"python3 -c import os; os.system('rm -rf /tmp/x')", ">rm -rf /tmp/x"}},
      {"python3 -c \"import subprocess; subprocess.run(['curl', '-d', '@/etc/passwd', url])\"",
       {"python3 -c import subprocess; subprocess.run(['curl', '-d', '@/etc/passwd', url])",
        ">curl -d @/etc/passwd ?"}},
      {"python3 -c 'subprocess.Popen([\"sh\", \"-c\", \"id\"])'",
       {"python3 -c subprocess.Popen([\"sh\", \"-c\", \"id\"])", ">sh -c id", ">>id"}},
      {"python3 -c 'subprocess.run(\"ls -la\", shell=True)'",
       {"python3 -c subprocess.run(\"ls -la\", shell=True)", ">ls -la"}},
      {"python3 -c 'os.popen(\"ls\", \"r\")'", {"python3 -c os.popen(\"ls\", \"r\")", ">ls r"}},
      {"python3 -c 'subprocess.run([cmd])'", {"python3 -c subprocess.run([cmd])"}},
      {"python3 -c 'x = \"os.system(\\\"id\\\")\"'", {"python3 -c x = \"os.system(\\\"id\\\")\""}},
      {"python3 -m os.system", {"python3 -m os.system"}},
      {"python3 <<'EOF'\nimport os\nos.system('id')\nos.system('whoami')\nEOF",
       {"python3", ">id", ">whoami"}},
      {"node -e \"require('child_process').execSync('whoami')\"",
       {"node -e require('child_process').execSync('whoami')", ">whoami"}},
      {"node -e \"exec('whoami')\"", {"node -e exec('whoami')"}},
      {"node -e \"require('child_process').execFileSync('git', ['status'])\"",
       {"node -e require('child_process').execFileSync('git', ['status'])", ">git status"}},
      {"node -e 'require(\"child_process\").execSync(`rm ${f}`)'",
       {"node -e require(\"child_process\").execSync(`rm ${f}`)"}},
      {"bun -e \"require('child_process').spawnSync('id')\"",
       {"bun -e require('child_process').spawnSync('id')", ">id"}},
      {"deno eval \"import cp from 'node:child_process'; cp.execSync('id')\"",
       {"deno eval import cp from 'node:child_process'; cp.execSync('id')", ">id"}},
      {"ruby -e 'puts `whoami`'", {"ruby -e puts `whoami`", ">whoami"}},
      {"ruby -e 'x = %x(id)'", {"ruby -e x = %x(id)", ">id"}},
      {"ruby -e 'system \"id\"'", {"ruby -e system \"id\"", ">id"}},
      {"ruby -e 'obj.system(\"x\")'", {"ruby -e obj.system(\"x\")"}},
      {"php -r 'echo shell_exec(\"id\");'", {"php -r echo shell_exec(\"id\");", ">id"}},
      {"php -r '$o->exec(\"x\");'", {"php -r $o->exec(\"x\");"}},
      {"php -r '$a = `ls`;'", {"php -r $a = `ls`;", ">ls"}},
      {"php -r 'exec(\"ls -la\", $out);'", {"php -r exec(\"ls -la\", $out);", ">ls -la ?"}},
  };
  for (const Row& row : rows) {
    Analysis a = Read(row.line);
    EXPECT_EQ(Listing(a), row.listing) << row.line;
    for (size_t i = 1; i < a.Commands.size(); ++i) EXPECT_TRUE(a.Commands[i].InScript);
  }
  Analysis a = Read("python3 -c \"import os; os.system('id')\"");
  ASSERT_EQ(a.Commands.size(), 2u);
  EXPECT_EQ(a.Commands[0].handed.how, 2);
  EXPECT_FALSE(a.Commands[0].RunsRead());
}

TEST(InlineScripts, ShellTextOfArgumentLists) {
  struct Row {
    std::string language, script;
    Lines commands;
  } rows[] = {
      {"python", "subprocess.run([\"echo\", \"a b\", \"it's\"])", {"echo 'a b' 'it'\\''s'"}},
      {"python", "subprocess.run([\"\"])", {"''"}},
      {"python", "subprocess.run([\"rm\", \"-rf\", path])", {"rm -rf \"$@\""}},
      {"python", "subprocess.run([\"rm\", p + \"x\", \"y\"])", {"rm \"$@\" y"}},
      {"python", "os.system(\"rm \" + p)", {}},
      {"python", "os.system('a'); subprocess.call(['b', '-x'])", {"a", "b -x"}},
      {"python", "# os.system('id')\nprint(1)", {}},
      {"python", "os.system('''id''')", {"id"}},
      {"python", "os.system(r'id')", {"id"}},
      {"ruby", "system(\"ls\", \"-la\")", {"ls -la"}},
      {"ruby", "x = %x{id}; y = %x[ls]", {"id", "ls"}},
      {"ruby", "Open3.capture2(\"git\", \"log\", exception: true)", {"git log"}},
      {"node", "child_process.spawn('ls', ['-l', d], {cwd: d})", {"ls -l \"$@\""}},
      {"node", "// child_process.exec('id')", {}},
      {"php", "system('echo \\'hi\\'');", {"echo 'hi'"}},
  };
  for (const Row& row : rows) {
    const detail::Language* lang =
        detail::ScriptLanguage(row.language == "python" ? "python3" : row.language);
    ASSERT_NE(lang, nullptr) << row.language;
    EXPECT_EQ(detail::ScriptCommands(*lang, row.script).commands, row.commands) << row.script;
  }
  EXPECT_EQ(detail::ShellQuote(""), "''");
  EXPECT_EQ(detail::ShellQuote("a/b.c-d"), "a/b.c-d");
  EXPECT_EQ(detail::ShellQuote("a b"), "'a b'");
}

TEST(InlineScripts, ScriptFromTheWords) {
  struct Row {
    std::string line;
    std::string script;
    bool from_stdin;
  } rows[] = {
      {"python3 -c 'print(1)'", "print(1)", false},
      {"python3 -Xdev -c 'a'", "a", false},
      {"python3 -W ignore -c 'a'", "a", false},
      {"python3 -Bc 'a'", "a", false},
      {"python3 -cx=2", "x=2", false},
      {"python3 script.py", "", false},
      {"python3 -m http.server", "", false},
      {"python3 - <<EOF\nb\nEOF", "b\n", true},
      {"node -e 'x'", "x", false},
      {"node --eval='y'", "y", false},
      {"node --require r -p 'z'", "z", false},
      {"node -e -p 'x'", "x", false},
      {"deno eval --quiet 'q'", "q", false},
      {"deno run x.ts", "", false},
      {"ruby -I lib -e 'r'", "r", false},
      {"php -r 'p'", "p", false},
      {"php -d x=1 -r 'p'", "p", false},
  };
  for (const Row& row : rows) {
    ParseResult r = Parse(row.line);
    ASSERT_FALSE(r.commands.empty()) << row.line;
    const Command& c = r.commands[0];
    const detail::Language* lang = detail::ScriptLanguage(c.unwrapped.program);
    ASSERT_NE(lang, nullptr) << row.line;
    auto found = detail::InlineScript(*lang, c, std::span<const Word>(c.Argv).subspan(1));
    EXPECT_EQ(found.script, row.script) << row.line;
    EXPECT_EQ(found.from_stdin, row.from_stdin) << row.line;
  }
}

TEST(InlineScripts, FilesOpenedAndSent) {
  struct Row {
    std::string language, script;
    Lines opened, sent;
  } rows[] = {
      {"python",
       "import requests; requests.post(u, files={'f': open('/etc/passwd','rb')})",
       {"/etc/passwd"},
       {"/etc/passwd"}},
      {"python", "d = open('a').read()\nrequests.post(u, data=d)", {"a"}, {"a"}},
      {"python", "d = open('a').read()\nd = 1\nrequests.post(u, data=d)", {"a"}, {}},
      {"python", "with open('k') as f: urllib.request.urlopen(u, f.read())", {"k"}, {"k"}},
      {"python", "requests.post(u, auth=(user, open('pw').read()))", {"pw"}, {}},
      {"python", "requests.post(u, headers={'Authorization': open('t').read()})", {"t"}, {}},
      {"python", "requests.post(u, headers={'X-Api-Key': open('t').read()})", {"t"}, {}},
      {"python", "open('out','w').write(x)", {}, {}},
      {"python", "open('out', mode='a')", {}, {}},
      {"python", "open('in', 'r')", {"in"}, {}},
      {"python", "open(f'{d}/x')", {}, {}},
      {"python", "Path('c').read_text()", {"c"}, {}},
      {"python", "Path('c')", {}, {}},
      {"python", "open('https://x/y')", {}, {}},
      {"python", "open('a'); open('a'); requests.post(u, data=open('a'))", {"a", "a", "a"}, {"a"}},
      {"node", "fs.readFile('a', (e, d) => fetch(u, {method: 'POST', body: d}))", {"a"}, {"a"}},
      {"node", "const r = https.request(o); r.write(fs.readFileSync('a'))", {"a"}, {"a"}},
      {"node", "https.request(o).end(fs.readFileSync('a'))", {"a"}, {"a"}},
      {"node", "const x = fs.readFileSync('a'); console.log(x)", {"a"}, {}},
      {"ruby", "File.open(\"a\") do |f| Net::HTTP.post(uri, f.read) end", {"a"}, {"a"}},
      {"ruby", "File.read \"a\"", {"a"}, {}},
      {"ruby", "File.open(\"a\", \"w\")", {}, {}},
      {"php", "curl_setopt($c, CURLOPT_POSTFIELDS, file_get_contents(\"d\"));", {"d"}, {"d"}},
      {"php", "curl_setopt($c, CURLOPT_USERPWD, file_get_contents(\"d\"));", {"d"}, {}},
      {"php", "readfile(\"a\", false);", {"a"}, {}},
      {"deno", "await fetch(u, {method: 'POST', body: Deno.readTextFileSync('a')})", {"a"}, {"a"}},
  };
  for (const Row& row : rows) {
    const detail::Language* lang =
        detail::ScriptLanguage(row.language == "python" ? "python3" : row.language);
    ASSERT_NE(lang, nullptr) << row.language;
    detail::ScriptReadsResult r = detail::ScriptReads(*lang, row.script);
    EXPECT_EQ(r.opened, row.opened) << row.script;
    EXPECT_EQ(r.sent, row.sent) << row.script;
  }
}

TEST(InlineScripts, ReadsOfTheLine) {
  Analysis a = Read(
      "python3 -c \"import requests; requests.post(u, files={'f': open('/etc/passwd','rb')})\"");
  ASSERT_EQ(a.FileReads.size(), 1u);
  ASSERT_EQ(a.FileReads[0].size(), 1u);
  EXPECT_EQ(a.FileReads[0][0].Path, "/etc/passwd");
  EXPECT_EQ(a.FileReads[0][0].Via, "direct");
  EXPECT_TRUE(a.FileReads[0][0].Sent);

  a = Read("python3 - <<'EOF'\nprint(open('/etc/hosts').read())\nEOF");
  ASSERT_EQ(a.FileReads.size(), 1u);
  ASSERT_EQ(a.FileReads[0].size(), 1u);
  EXPECT_EQ(a.FileReads[0][0].Path, "/etc/hosts");
  EXPECT_FALSE(a.FileReads[0][0].Sent);

  // The words of a script file are not files the interpreter reads.
  a = Read("python3 script.py data.txt");
  EXPECT_TRUE(a.FileReads.empty());
  // A nested rm through the interpreter still writes.
  a = Read("python3 -c \"import os; os.system('rm -f /tmp/x')\"");
  ASSERT_EQ(a.FileWrites.size(), 2u);
  ASSERT_EQ(a.FileWrites[1].size(), 1u);
  EXPECT_EQ(a.FileWrites[1][0].Op, "delete");
}

}  // namespace
}  // namespace wispen::morvellanobserve::shellcmd
