// Test support for commit linking: a fixture whose git runs see no user or
// system configuration and a fixed identity, and a small repository builder
// that commits with dates the test gives. Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::gitlink::testing {

// Every test gets a fresh HOME and git configuration pointed away from the
// real one.
class GitTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("GIT_CONFIG_GLOBAL", "/dev/null");
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    SetEnv("GIT_AUTHOR_NAME", "Test Author");
    SetEnv("GIT_AUTHOR_EMAIL", "author@example.test");
    SetEnv("GIT_COMMITTER_NAME", "Test Committer");
    SetEnv("GIT_COMMITTER_EMAIL", "committer@example.test");
    SetEnv("GIT_TERMINAL_PROMPT", "0");
    SetEnv("TZ", "UTC");
  }
};

// Runs git in `dir` and returns its output; fails the test when git fails.
inline std::string GitOrDie(const std::string& dir, const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env = {}) {
  sys::RunOptions o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  if (!extra_env.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    o.env = std::move(env);
  }
  o.stderr_to = sys::RunOptions::Stderr::kCapture;
  sys::RunResult r = sys::RunProgram(o);
  EXPECT_TRUE(r.Succeeded()) << "git " << ::testing::PrintToString(args) << ": " << r.error_output;
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A repository in a folder the test owns.
class TestRepo {
 public:
  explicit TestRepo(std::string dir, bool bare = false) : dir_(std::move(dir)) {
    std::vector<std::string> args{"init", "-q", "-b", "main"};
    if (bare) args.push_back("--bare");
    args.push_back(dir_);
    GitOrDie(".", args);
    if (!bare) GitOrDie(dir_, {"config", "commit.gpgsign", "false"});
  }
  const std::string& dir() const { return dir_; }

  // Writes `files` (path -> content; an empty content with a leading "-"
  // key removes the file), stages everything and commits at `unix_time`.
  std::string Commit(const std::string& subject, const std::map<std::string, std::string>& files,
                     int64_t unix_time) {
    for (const auto& [path, content] : files) {
      if (path.starts_with("-")) {
        GitOrDie(dir_, {"rm", "-q", path.substr(1)});
      } else {
        testutil::WriteFileOrDie(std::filesystem::path(dir_) / path, content);
      }
    }
    GitOrDie(dir_, {"add", "-A"});
    std::string date = "@" + std::to_string(unix_time) + " +0000";
    GitOrDie(dir_, {"commit", "-q", "--allow-empty", "-m", subject},
             {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
    return GitOrDie(dir_, {"rev-parse", "HEAD"});
  }
  std::string Git(const std::vector<std::string>& args) { return GitOrDie(dir_, args); }

 private:
  std::string dir_;
};

}  // namespace wispen::gitlink::testing
