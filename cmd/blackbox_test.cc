// Runs the built wispen executable the way a user does.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "cmd/version.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

const std::string kWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

class BlackBoxTest : public testutil::TempHomeTest {
 protected:
  // Runs a shell command line with $WISPEN set to the executable; captures
  // its standard output, standard error and exit status.
  Outcome Shell(const std::string& line) {
    auto script = TempDir() / "run.sh";
    auto out = TempDir() / "stdout";
    auto err = TempDir() / "stderr";
    testutil::WriteFileOrDie(script, "WISPEN='" + kWispen + "'\n{ " + line + "\n} >'" +
                                         out.string() + "' 2>'" + err.string() + "' </dev/null\n");
    int status = std::system(("bash '" + script.string() + "'").c_str());
    Outcome r;
    r.out = testutil::ReadFileOrDie(out);
    r.err = testutil::ReadFileOrDie(err);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
};

TEST_F(BlackBoxTest, Version) {
  Outcome r = Shell("\"$WISPEN\" version");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("wispen version {} ({}) built on {}\n", kBuildVersion, kBuildCommit,
                               kBuildTime));
  EXPECT_EQ(r.err, "");
  Outcome flag = Shell("\"$WISPEN\" --version");
  EXPECT_EQ(flag.out, fmt::format("wispen version {}\n", kBuildVersion));
}

TEST_F(BlackBoxTest, UnknownCommand) {
  Outcome r = Shell("\"$WISPEN\" nosuch");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"wispen\"\nRun 'wispen --help' for usage.\n");
  Outcome flag = Shell("\"$WISPEN\" version --nosuch");
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.err, "Error: unknown flag: --nosuch\n");
}

TEST_F(BlackBoxTest, CompletionScriptsParse) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    if (std::system((std::string("command -v ") + shell + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    Outcome r = Shell(std::string("\"$WISPEN\" completion ") + shell + " | " + shell + " -n");
    EXPECT_EQ(r.code, 0) << shell << ": " << r.err;
  }
  Outcome pwsh = Shell("\"$WISPEN\" completion powershell");
  EXPECT_EQ(pwsh.code, 0);
  EXPECT_NE(pwsh.out.find("Register-ArgumentCompleter -CommandName 'wispen'"), std::string::npos);
}

TEST_F(BlackBoxTest, BashCompletionAnswers) {
  Outcome r = Shell(
      "source <(\"$WISPEN\" completion bash); "
      "COMP_WORDS=(\"$WISPEN\" ver); COMP_CWORD=1; __wispen_complete; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"; "
      "COMP_WORDS=(\"$WISPEN\" completion ''); COMP_CWORD=2; __wispen_complete; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "version\nbash\nzsh\nfish\npowershell\n");
}

TEST_F(BlackBoxTest, SplashWhenPiped) {
  Outcome r = Shell("\"$WISPEN\" | cat");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("Start with:\n  wispen endpoint install\n"), std::string::npos);
  EXPECT_NE(r.out.find("Usage:\n  wispen [flags]\n  wispen [command]\n"), std::string::npos);
}

TEST_F(BlackBoxTest, Docs) {
  Outcome r = Shell("\"$WISPEN\" docs --output out/ref && ls out/ref");
  EXPECT_EQ(r.code, 0) << r.err;
  // One page per command; the full list grows with every command group, so
  // check pages of each level and that nothing but pages was written.
  for (const char* page : {"wispen.md\n", "wispen_docs.md\n", "wispen_endpoint.md\n",
                           "wispen_endpoint_claude_sync.md\n", "wispen_scan.md\n",
                           "wispen_version.md\n"}) {
    EXPECT_NE(r.out.find(page), std::string::npos) << page << " missing from\n" << r.out;
  }
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("wispen") && line.ends_with(".md")) << line;
  }
}

// A broken job environment file is reported and the sync goes on.
TEST_F(BlackBoxTest, SessionsSyncWithABrokenJobEnvFile) {
  auto env = TempDir() / "job.env.json";
  testutil::WriteFileOrDie(env, "{");
  ASSERT_EQ(::chmod(env.c_str(), 0600), 0);
  auto log = TempDir() / "runtime.jsonl";
  Outcome r = Shell("\"$WISPEN\" endpoint sessions sync --job-env '" + env.string() +
                    "' --log-path '" + log.string() + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string warning = "wispen: scheduled job environment not applied: read the scheduled "
                              "job environment " + env.string() + ": unexpected end of JSON input\n";
  auto at = r.err.find(warning);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "warned twice: " << r.err;
  EXPECT_TRUE(r.out.starts_with("Session sync")) << r.out;
  Outcome scheduled = Shell("\"$WISPEN\" endpoint sessions sync --scheduled --job-env '" +
                            env.string() + "' --log-path '" + log.string() + "'");
  EXPECT_EQ(scheduled.code, 0) << scheduled.err;
  at = scheduled.err.find(warning);
  EXPECT_NE(at, std::string::npos) << scheduled.err;
  EXPECT_EQ(scheduled.err.find(warning, at + 1), std::string::npos) << "warned twice";
}

}  // namespace
}  // namespace wispen::cmd
