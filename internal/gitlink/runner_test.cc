// The git runner, opening repositories, resolving commits and their files,
// and repository-relative paths, over real git in temporary folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/gitlink/gitlink.h"
#include "internal/gitlink/gitlink_detail.h"
#include "internal/gitlink/testrepo_test.h"
#include "lib/sys/process.h"

namespace wispen::gitlink {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::TestRepo;

class RunnerTest : public GitTest {};

TEST(ErrorSummaryTest, PicksTheReasonLine) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"hint then fatal remote",
       NewGitError({"push", "origin"},
                   "hint: try again later\nfatal: remote: the server is read-only", 128),
       "the server is read-only"},
      {"error prefix and a To line",
       NewGitError({"push"}, "To /srv/x.git\n ! [rejected]\nerror: failed to push", 1),
       "! [rejected]"},
      {"only hints", NewGitError({"fetch"}, "hint: one\nhint: two", 128), "exit status 128"},
      {"empty message", NewGitError({"fetch"}, "", 2), "exit status 2"},
      {"not a git error", errors::New("plain failure"), "plain failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorSummary(c.err), c.want);
  }
  Error wrapped = errors::Wrap(NewGitError({"notes", "show"}, "fatal: bad", 1), "read note");
  EXPECT_TRUE(IsGitError(wrapped));
  EXPECT_EQ(wrapped.Message(), "read note: git notes show: fatal: bad");
  auto g = AsGitError(wrapped);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Args, "notes show");
  EXPECT_EQ(g->Message, "fatal: bad");
  EXPECT_EQ(g->Err, "exit status 1");
}

TEST_F(RunnerTest, NotARepositoryAndBareRepositories) {
  auto ctx = context::Context::Background();
  auto none = OpenRepo(ctx, "/", std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNotRepository));
  EXPECT_EQ(none.error().Message(), "not a git repository: /");

  // The working directory of the fixture lies in no repository.
  auto here = OpenRepo(ctx, "", std::nullopt, {});
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().Message(), "not a git repository: .");

  TestRepo bare((TempDir() / "bare.git").string(), true);
  auto b = OpenRepo(ctx, bare.dir(), std::nullopt, {});
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), ErrNotRepository));
  EXPECT_EQ(b.error().Message(), "not a git repository (no work tree): " + bare.dir());
}

TEST_F(RunnerTest, OpensWorkTreesFromSubfolders) {
  TestRepo repo((TempDir() / "r").string());
  fs::create_directories(TempDir() / "r" / "sub");
  auto ctx = context::Context::Background();
  auto r = OpenRepo(ctx, (TempDir() / "r" / "sub").string(), std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Root, (TempDir() / "r").string());
  EXPECT_EQ(r->GitDir, (TempDir() / "r" / ".git").string());
  EXPECT_EQ(r->CommonDir, (TempDir() / "r" / ".git").string());
  EXPECT_EQ(r->Git.Dir, r->Root);
}

TEST_F(RunnerTest, EnvironmentGivenOrInherited) {
  TestRepo repo((TempDir() / "r").string());
  auto ctx = context::Context::Background();
  // An alias that prints the environment git's child sees.
  const std::vector<std::string> env_args{"-c", "alias.showenv=!env", "showenv"};
  Git given{repo.dir(), std::vector<std::string>{}, {"WISPEN_PROBE=1", "GIT_CONFIG_NOSYSTEM=1"}};
  auto out = given.Run(ctx, std::nullopt, env_args);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->find("WISPEN_PROBE=1"), std::string::npos);
  EXPECT_EQ(out->find("HOME="), std::string::npos);

  Git inherited{repo.dir(), std::nullopt, {"WISPEN_PROBE=2"}};
  out = inherited.Run(ctx, std::nullopt, env_args);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("WISPEN_PROBE=2"), std::string::npos);
  EXPECT_NE(out->find("HOME=" + Home().string()), std::string::npos);
}

TEST_F(RunnerTest, ContextEndsTheWholeGroupAndCountsSpawns) {
  TestRepo repo((TempDir() / "r").string());
  Git git{repo.dir(), std::nullopt, {}};
  auto canceled = context::Context::WithCancel(context::Context::Background());
  canceled.Cancel();
  auto r = git.Run(canceled, std::nullopt, {"status"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled));
  EXPECT_FALSE(IsGitError(r.error()));

  // A child that leaves a grandchild holding the pipes: the deadline ends both.
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  auto ctx = WithSpawnCounter(
      context::Context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(300)),
      counter);
  r = git.Run(ctx, std::nullopt, {"-c", "alias.hang=!sleep 60 & sleep 60", "hang"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::ErrDeadlineExceeded));
  EXPECT_EQ(counter->load(), 1);
  auto counted = WithSpawnCounter(context::Context::Background(), counter);
  ASSERT_TRUE(git.Run(counted, std::nullopt, {"status", "--short"}));
  EXPECT_EQ(counter->load(), 2);
}

TEST_F(RunnerTest, ResolvesCommitsAndTheirFiles) {
  TestRepo repo((TempDir() / "r").string());
  auto ctx = context::Context::Background();
  std::string root = repo.Commit("first", {{"a.txt", "a\n"}, {"b.txt", "b\n"}}, 1767600000);
  std::string second = repo.Commit("second", {{"-a.txt", ""}, {"c.txt", "a\n"}}, 1767600600);
  Git git{repo.dir(), std::nullopt, {}};

  auto c = ResolveCommit(ctx, git, "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->SHA, second);
  EXPECT_EQ(c->Parents, std::vector<std::string>{root});
  EXPECT_EQ(c->CommitTime.Text(), "2026-01-05T08:10:00Z");
  EXPECT_EQ(c->ParentTime.Text(), "2026-01-05T08:00:00Z");
  EXPECT_EQ(c->Subject, "second");
  auto files = ChangedFiles(ctx, git, *c);
  ASSERT_TRUE(files);
  // The rename lists both paths.
  EXPECT_EQ(*files, (std::vector<std::string>{"a.txt", "c.txt"}));

  auto first = ResolveCommit(ctx, git, root);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Parents.empty());
  EXPECT_TRUE(first->ParentTime.IsZero());
  EXPECT_EQ(first->ParentTime.Text(), "0001-01-01T00:00:00Z");
  files = ChangedFiles(ctx, git, *first);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"a.txt", "b.txt"}));

  auto option = ResolveCommit(ctx, git, "--output=x");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().Message(), "resolve commit --output=x: not a revision");
  EXPECT_FALSE(fs::exists(TempDir() / "r" / "x^{commit}"));
  auto bad = ResolveCommit(ctx, git, "nosuch");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("resolve commit nosuch: git show -s"));

  // A merge lists the combined diff's paths.
  repo.Git({"checkout", "-q", "-b", "side", root});
  repo.Commit("side", {{"b.txt", "side\n"}}, 1767601200);
  repo.Git({"checkout", "-q", "main"});
  repo.Commit("main", {{"b.txt", "main\n"}}, 1767601800);
  // The merge conflicts on b.txt; the resolution is committed.
  sys::RunOptions merge;
  merge.argv = {"git", "-C", repo.dir(), "merge", "-q", "side"};
  merge.search_path = true;
  EXPECT_FALSE(sys::RunProgram(merge).Succeeded());
  std::string merged = repo.Commit("merge", {{"b.txt", "both\n"}}, 1767602400);
  auto m = ResolveCommit(ctx, git, merged);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Parents.size(), 2u);
  files = ChangedFiles(ctx, git, *m);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{"b.txt"});
}

TEST_F(RunnerTest, ParsesNameStatusOutput) {
  using detail::parseCombinedNameStatusZ;
  using detail::parseNameStatusZ;
  // The whole literal, its embedded NULs included (and not the terminator).
  auto z = []<size_t N>(const char (&text)[N]) { return std::string(text, N - 1); };
  EXPECT_EQ(parseNameStatusZ(std::string("M\0a\0R087\0old\0new\0M\0a\0\0", 20)),
            (std::vector<std::string>{"a", "old", "new"}));
  EXPECT_EQ(parseNameStatusZ(z("A\0x\0C100\0x\0y\0")), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parseCombinedNameStatusZ(z("MM\0a\0M\0b\0MM\0a\0")),
            (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(RunnerTest, RelPathTable) {
  TestRepo repo((TempDir() / "r").string());
  fs::create_directories(TempDir() / "r" / "dir");
  testutil::WriteFileOrDie(TempDir() / "r" / "dir" / "f.txt", "x");
  fs::create_directory_symlink(TempDir() / "r", TempDir() / "link");
  fs::create_directories(TempDir() / "elsewhere");
  fs::create_directory_symlink(TempDir() / "r" / "dir", TempDir() / "elsewhere" / "d");
  auto opened = OpenRepo(context::Context::Background(), repo.dir(), std::nullopt, {});
  ASSERT_TRUE(opened);
  const std::string root = opened->Root;
  struct Case {
    std::string path, wd;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {root + "/dir/f.txt", "", "dir/f.txt"},
      {"file://" + root + "/dir/f.txt", "", "dir/f.txt"},
      {"file:relative", "", std::nullopt},
      {"dir/f.txt", root, "dir/f.txt"},
      {"../dir/f.txt", root + "/dir", "dir/f.txt"},
      {"../../r/dir/f.txt", root + "/dir", "dir/f.txt"},
      {"dir/f.txt", "", std::nullopt},
      {"dir/f.txt", "relative/wd", std::nullopt},
      {root + "/.git/config", "", std::nullopt},
      {".git", root, std::nullopt},
      {root, "", std::nullopt},
      {root + "/..", "", std::nullopt},
      {"/etc/passwd", "", std::nullopt},
      {(TempDir() / "link" / "dir" / "f.txt").string(), "", "dir/f.txt"},
      // Deleted (never existing) file under a linked directory.
      {(TempDir() / "elsewhere" / "d" / "gone.txt").string(), "", "dir/gone.txt"},
      {(TempDir() / "elsewhere" / "d" / "new" / "deep.txt").string(), "", "dir/new/deep.txt"},
      {"", root, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.wd);
    EXPECT_EQ(opened->RelPath(c.path, c.wd), c.want);
  }
}

TEST(GitPathTest, CleanJoinRel) {
  EXPECT_EQ(path::Clean(""), ".");
  EXPECT_EQ(path::Clean("/a//b/./c/../"), "/a/b");
  EXPECT_EQ(path::Clean("/../x"), "/x");
  EXPECT_EQ(path::Clean("a/../../b"), "../b");
  EXPECT_EQ(path::Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(path::Rel("/a/b", "/a/x"), "../x");
  EXPECT_EQ(path::Rel("/a", "/a"), ".");
  EXPECT_EQ(path::Rel("/", "/a"), "a");
  EXPECT_EQ(path::Rel("a", "/a"), std::nullopt);
  EXPECT_EQ(path::Dir("/a/b"), "/a");
  EXPECT_EQ(path::Dir("b"), ".");
  EXPECT_EQ(path::Base("/a/b/"), "b");
}

}  // namespace
}  // namespace wispen::gitlink
