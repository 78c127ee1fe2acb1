#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "lib/cli/cli.h"
#include "lib/testutil/testutil.h"

namespace wispen::cli {
namespace {

std::unique_ptr<Command> NewTree() {
  auto root = std::make_unique<Command>("app", "An app");
  root->PersistentFlags().Bool("verbose", 0, false, "Talk more");
  root->run = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
  auto serve = std::make_unique<Command>("serve", "Serve files");
  serve->Flags().String("name", 'n', "", "Server name");
  serve->Flags().Bool("secret-flag", 0, false, "Hidden").hidden = true;
  serve->run = root->run;
  root->AddCommand(std::move(serve));
  auto shell = std::make_unique<Command>("shell [bash|zsh]", "Pick a shell");
  shell->valid_args = {"bash", "zsh"};
  shell->run = root->run;
  root->AddCommand(std::move(shell));
  auto secret = std::make_unique<Command>("secret", "Hidden");
  secret->hidden = true;
  secret->run = root->run;
  root->AddCommand(std::move(secret));
  return root;
}

std::string Complete(std::vector<std::string> words, bool desc = true) {
  auto root = NewTree();
  StringWriter out;
  root->SetOut(&out);
  words.insert(words.begin(), desc ? "__complete" : "__completeNoDesc");
  Status st = root->Execute(words);
  EXPECT_TRUE(st);
  return out.str();
}

TEST(CompleteTest, Answers) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{""}, "help\tHelp about any command\nserve\tServe files\nshell\tPick a shell\n:4\n"},
      {{"s"}, "serve\tServe files\nshell\tPick a shell\n:4\n"},
      {{"serve", "--"}, "--help\thelp for serve\n--name\tServer name\n--verbose\tTalk more\n:4\n"},
      {{"serve", "-"},
       "--help\thelp for serve\n-h\thelp for serve\n--name\tServer name\n-n\tServer name\n"
       "--verbose\tTalk more\n:4\n"},
      {{"serve", "--name", ""}, ":0\n"},
      {{"serve", "-n", "x"}, ":0\n"},
      {{"serve", ""}, ":0\n"},
      {{"shell", "z"}, "zsh\n:4\n"},
      {{"nosuch", ""}, ":1\n"},
      {{"help", "se"}, "serve\tServe files\n:4\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Complete(c.words), c.want) << c.words[0];
  }
  EXPECT_EQ(Complete({"s"}, false), "serve\nshell\n:4\n");
}

// Runs `shell -n` (syntax check only) on a generated script.
void ExpectSyntaxOk(const char* shell, const std::string& script,
                    const testutil::TempDirectory& dir) {
  std::string path = (dir.path() / (std::string("script.") + shell)).string();
  testutil::WriteFileOrDie(path, script);
  std::string cmd = std::string(shell) + " -n " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << shell << ": " << output;
}

bool HaveShell(const char* shell) {
  std::string cmd = std::string("command -v ") + shell + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(CompletionScriptTest, ScriptsParseAndCallTheHelper) {
  auto root = NewTree();
  testutil::TempDirectory dir;
  StringWriter bash, zsh, fish, pwsh;
  root->GenBashCompletion(bash);
  root->GenZshCompletion(zsh);
  root->GenFishCompletion(fish, true);
  root->GenPowerShellCompletion(pwsh, false);
  EXPECT_NE(bash.str().find("__completeNoDesc"), std::string::npos);
  EXPECT_NE(bash.str().find("complete -o default -F __app_complete app"), std::string::npos);
  EXPECT_NE(zsh.str().find("#compdef app"), std::string::npos);
  EXPECT_NE(fish.str().find("__complete $tokens[2..-1] $current"), std::string::npos);
  EXPECT_NE(pwsh.str().find("Register-ArgumentCompleter -CommandName 'app'"), std::string::npos);
  EXPECT_NE(pwsh.str().find("__completeNoDesc"), std::string::npos);
  ExpectSyntaxOk("bash", bash.str(), dir);
  for (const char* shell : {"zsh", "fish"}) {
    if (!HaveShell(shell)) {
      std::fprintf(stderr, "note: %s is not installed; its script is not checked\n", shell);
      continue;
    }
    ExpectSyntaxOk(shell, shell == std::string("zsh") ? zsh.str() : fish.str(), dir);
  }
}

}  // namespace
}  // namespace wispen::cli
