// Project identity from git's own files, and known projects of the store.
#include <gtest/gtest.h>

#include <string>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "lib/crypto/crypto.h"
#include "lib/testutil/testutil.h"

namespace wispen::learning {
namespace {

namespace fs = std::filesystem;

// The id over a key, lower-cased as the id form does.
std::string IdOf(std::string key) {
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return "sha256:" + crypto::Sha256Hex(key);
}

class ProjectTest : public testutil::TempHomeTest {
 protected:
  // A repository at `top` with the given HEAD and config texts.
  void Repo(const fs::path& top, const std::string& head, const std::string& config) {
    testutil::WriteFileOrDie(top / ".git" / "HEAD", head);
    testutil::WriteFileOrDie(top / ".git" / "config", config);
  }
};

TEST_F(ProjectTest, RepositoryTopOriginAndBranch) {
  struct Case {
    std::string name, head, config, want_remote, want_branch, id_key;
  } cases[] = {
      {"origin", "ref: refs/heads/main\n",
       "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://Git.Example/Org/App.git\r\n",
       "https://Git.Example/Org/App.git", "main", "https://git.example/org/app.git"},
      {"user and password removed", "ref: refs/heads/feature/x\n",
       "[remote \"origin\"]\n  url=https://ann:s3cret@git.example/org/app.git\n",
       "https://git.example/org/app.git", "feature/x",
       "https://ann:s3cret@git.example/org/app.git"},
      {"scp form kept", "0123abcd\n", "[remote \"origin\"]\nurl = git@git.example:org/app.git\n",
       "git@git.example:org/app.git", "", "git@git.example:org/app.git"},
      {"two spaces in header", "ref: refs/heads/main", "[remote  \"origin\"]\nurl = https://x/y\n",
       "", "main", ""},
      {"capital key", "ref: refs/heads/main", "[remote \"origin\"]\nURL = https://x/y\n", "",
       "main", ""},
      {"other remote", "ref:  refs/heads/main", "[remote \"upstream\"]\nurl = https://x/y\n", "",
       "", ""},
  };
  for (const Case& c : cases) {
    fs::path top = TempDir() / c.name;
    Repo(top, c.head, c.config);
    fs::create_directories(top / "src" / "deep");
    testutil::WriteFileOrDie(top / "src" / "file.go", "x");
    for (fs::path inside : {top / "src" / "deep", top / "src" / "file.go", top}) {
      auto p = ResolveProject(inside.string());
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->path, top.string()) << c.name;
      EXPECT_EQ(p->remote_url, c.want_remote) << c.name;
      EXPECT_EQ(p->branch, c.want_branch) << c.name;
      std::string key = c.id_key.empty() ? top.string() : c.id_key;
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(p->id, IdOf(key)) << c.name;
    }
  }
}

TEST_F(ProjectTest, ClonesDifferingInLetterCaseShareTheId) {
  Repo(TempDir() / "one", "ref: refs/heads/main", "[remote \"origin\"]\nurl = https://h/Org/App\n");
  Repo(TempDir() / "two", "ref: refs/heads/dev", "[remote \"origin\"]\nurl = https://H/org/app\n");
  auto a = ResolveProject((TempDir() / "one").string());
  auto b = ResolveProject((TempDir() / "two").string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_NE(a->path, b->path);
}

TEST_F(ProjectTest, LinkedWorktreeReadsOwnHeadAndMainConfig) {
  fs::path main = TempDir() / "main";
  Repo(main, "ref: refs/heads/main\n", "[remote \"origin\"]\nurl = https://h/org/app\n");
  testutil::WriteFileOrDie(main / ".git" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/topic\n");
  testutil::WriteFileOrDie(main / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
  fs::path wt = TempDir() / "wt";
  testutil::WriteFileOrDie(wt / ".git", "gitdir: ../main/.git/worktrees/wt\n");
  auto dirs = gitDirs(wt.string());
  EXPECT_EQ(dirs.first, (main / ".git" / "worktrees" / "wt").string());
  EXPECT_EQ(dirs.second, (main / ".git").string());
  auto p = ResolveProject(wt.string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, wt.string());
  EXPECT_EQ(p->branch, "topic");
  EXPECT_EQ(p->remote_url, "https://h/org/app");
  EXPECT_EQ(p->id, IdOf("https://h/org/app"));

  testutil::WriteFileOrDie(wt / ".git", "not a pointer");
  EXPECT_EQ(gitDirs(wt.string()), (std::pair<std::string, std::string>{}));
  p = ResolveProject(wt.string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->remote_url, "");
  EXPECT_EQ(p->id, IdOf(wt.string()));
}

TEST_F(ProjectTest, OutsideAnyRepositoryAndTraces) {
  fs::path loose = TempDir() / "Loose" / "notes.txt";
  testutil::WriteFileOrDie(loose, "x");
  // The temporary folder may itself lie in a repository; only test when not.
  ASSERT_EQ(findGitRoot(loose.string()), "");
  auto p = ResolveProject(loose.string() + "/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, loose.string());
  std::string lowered = loose.string();
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(p->id, IdOf(lowered));

  mo::TraceSummaryV1 trace;
  trace.repository = mo::TraceRepositoryV1{.path = "  " + (TempDir() / "Loose").string() + " "};
  auto from_trace = ProjectForTrace("", trace);
  ASSERT_TRUE(from_trace);
  EXPECT_EQ(from_trace->path, (TempDir() / "Loose").string());
  auto explicit_wins = ProjectForTrace(loose.string(), trace);
  ASSERT_TRUE(explicit_wins);
  EXPECT_EQ(explicit_wins->path, loose.string());
  fs::current_path(TempDir());
  auto cwd = ProjectForTrace("", mo::TraceSummaryV1{});
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->path, TempDir().string());

  mo::LearningProjectV1 none;
  EXPECT_EQ(ProjectID(none), IdOf("unknown"));
}

TEST(PathWithin, CaseAndSiblings) {
  struct Case {
    std::string path, base;
    bool want;
  } cases[] = {
      {"/r/app", "/r/app", true},      {"/R/App/", "/r/app", true}, {"/r/app/src", "/r/app/", true},
      {"/r/app-old", "/r/app", false}, {"/r", "/r/app", false},     {"/r/APP/x", "/r/app", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathWithin(c.path, c.base), c.want) << c.path << " " << c.base;
}

TEST_F(ProjectTest, ProjectIDForPathPicksTheLongestKnownProject) {
  fs::path db = TempDir() / "memory.db";
  auto handle = detail::db(db.string());
  ASSERT_TRUE(handle);
  for (auto [id, path] : {std::pair{"sha256:r", "/r"}, std::pair{"sha256:pkg", "/r/pkg"},
                          std::pair{"sha256:none", ""}}) {
    mo::LearningMemoryV1 m;
    m.candidate_id = std::string("candidate_") + id;
    m.kind = "gotcha";
    m.title = id;
    m.project.id = id;
    m.project.path = path;
    ASSERT_TRUE(detail::putMemory(*handle, m));
  }
  mo::LearningCandidateV1 c;
  c.project.id = "sha256:pkg";
  c.project.path = "/r/pkg";
  ASSERT_TRUE(detail::putCandidate(*handle, c));
  Store store(db.string());
  auto known = store.KnownProjects();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 3u) << "the union keeps each pair once";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/r/pkg/src", "sha256:pkg"},
      {"/r/other", "sha256:r"},
      {"/R/PKG", "sha256:pkg"},
      {"/elsewhere", IdOf("/elsewhere")},
      {"  ", ""},
  };
  for (const Case& k : cases) {
    auto id = store.ProjectIDForPath(k.path);
    ASSERT_TRUE(id) << k.path;
    EXPECT_EQ(*id, k.want) << k.path;
  }
  ListQuery q;
  q.ProjectPath = "/r/pkg/src";
  auto scoped = store.scopeQuery(q);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->ProjectID, "sha256:pkg");
  EXPECT_EQ(scoped->ProjectPath, "");
  q.ProjectID = "sha256:given";
  scoped = store.scopeQuery(q);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->ProjectID, "sha256:given");
  auto list = store.ListMemories({.ProjectPath = "/r/pkg/src"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().title, "sha256:pkg");
}

}  // namespace
}  // namespace wispen::learning
