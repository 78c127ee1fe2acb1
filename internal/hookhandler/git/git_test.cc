#include "internal/hookhandler/git/git.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::git {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFileOrDie;

class GitTest : public testutil::TempHomeTest {};

TEST_F(GitTest, CurrentBranchFromTheRepositoryFiles) {
  struct Case {
    const char* name;
    const char* head;
    const char* want;
  };
  const Case cases[] = {
      {"branch", "ref: refs/heads/feature/x\n", "feature/x"},
      {"blank lines first", "\n\n  ref:   refs/heads/main  \n", "main"},
      {"detached head", "3f1c0b7a9d1e8f6b5c4d3e2f1a0b9c8d7e6f5a4b\n", ""},
      {"tag", "ref: refs/tags/v1\n", ""},
      {"space in the name", "ref: refs/heads/my branch\n", ""},
      {"control character", "ref: refs/heads/a\tb\n", ""},
      {"empty name", "ref: refs/heads/\n", ""},
  };
  for (const Case& c : cases) {
    const fs::path repo = TempDir() / c.name;
    WriteFileOrDie(repo / ".git" / "HEAD", c.head);
    fs::create_directories(repo / "src" / "deep");
    EXPECT_EQ(CurrentBranch((repo / "src" / "deep").string()), c.want) << c.name;
  }
}

TEST_F(GitTest, WorktreePointerAndMisses) {
  const fs::path main = TempDir() / "main";
  WriteFileOrDie(main / ".git" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/topic\n");
  const fs::path wt = TempDir() / "wt";
  WriteFileOrDie(wt / ".git", "\ngitdir: ../main/.git/worktrees/wt\n");
  EXPECT_EQ(CurrentBranch(wt.string()), "topic");
  // A pointer to a folder that is not there gives nothing.
  WriteFileOrDie(TempDir() / "bad" / ".git", "gitdir: nowhere\n");
  EXPECT_EQ(CurrentBranch((TempDir() / "bad").string()), "");
  WriteFileOrDie(TempDir() / "junk" / ".git", "not a pointer\n");
  EXPECT_EQ(CurrentBranch((TempDir() / "junk").string()), "");
  EXPECT_EQ(CurrentBranch((TempDir() / "missing").string()), "");
}

}  // namespace
}  // namespace wispen::hookhandler::git
