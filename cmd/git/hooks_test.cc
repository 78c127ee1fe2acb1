// `git setup|remove|status`, the hook entry points, `notes push|fetch` and
// sharing linked sessions on push: the built wispen run by real git hooks in
// temporary repositories with bare local remotes, and the command tree run
// in process against the loopback fake cloud.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/git/git.h"
#include "cmd/git/share.h"
#include "cmd/handoff/handoff.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/gitlink/hooks.h"
#include "internal/gitlink/testrepo_test.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
const std::string kDate = "@1767600600 +0000";

struct Ran {
  bool ok = false;
  std::string out, err;
};

Ran RunArgv(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {},
            std::optional<std::string> input = std::nullopt) {
  sys::RunOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  // The extra entries replace inherited ones of the same name.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra_env) {
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  o.env = std::move(env);
  if (input) o.input = *input;
  o.stderr_to = sys::RunOptions::Stderr::kCapture;
  sys::RunResult r = sys::RunProgram(o);
  return {r.Succeeded(), r.output, r.error_output};
}

std::string LogLine(const std::string& harness, const std::string& sid, const std::string& wd,
                    const std::string& rest, const std::string& ts = "2026-01-05T08:05:00Z") {
  return fmt::format(
      R"({{"timestamp":"{}","harness":{{"name":"{}"}},"session":{{"id":"{}","working_directory":"{}"}},{}}})",
      ts, harness, sid, wd, rest) +
         "\n";
}

class GitHooksTest : public gitlink::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    SetEnv("GIT_AUTHOR_DATE", kDate);
    SetEnv("GIT_COMMITTER_DATE", kDate);
    SetEnv("WISPEN_GIT_HOOKS", std::nullopt);
    SetEnv("WISPEN_HOOK_STDIN", std::nullopt);
    SetEnv("WISPEN_API_KEY", std::nullopt);
    SetEnv("WISPEN_AUTH_URL", std::nullopt);
    SetEnv("WISPEN_API_URL", std::nullopt);
    SetEnv("WISPEN_SHARE_SECRET_SCAN", "0");
    repo_.emplace((TempDir() / "repo").string());
    root_ = repo_->dir();
    log_ = (UserBaseDir() / "logs" / "runtime.jsonl").string();
    hooks_ = root_ + "/.git/hooks";
  }

  Ran Wispen(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), kWispen);
    return RunArgv(std::move(args), env);
  }
  Ran Git(std::vector<std::string> args, const std::vector<std::string>& env = {},
          const std::string& dir = "") {
    args.insert(args.begin(), {"git", "-C", dir.empty() ? root_ : dir});
    return RunArgv(std::move(args), env);
  }
  // The log that makes claude_code session s1 the writer of b.txt.
  void WriteWriterLog(const std::string& root) {
    testutil::WriteFileOrDie(
        log_, LogLine("claude_code", "s1", root,
                      R"("event":{"action":"file.modified"},"file":{"path":"b.txt"})"));
  }
  std::string Note(const std::string& rev, const std::string& dir = "") {
    Ran r = Git({"notes", "--ref=refs/notes/wispen", "show", rev}, {}, dir);
    return r.ok ? r.out : "";
  }
  std::string Head(const std::string& dir = "") {
    return gitlink::testing::GitOrDie(dir.empty() ? root_ : dir, {"rev-parse", "HEAD"});
  }
  void Commit(const std::string& file, const std::string& content, const std::string& subject,
              const std::vector<std::string>& env = {}, const std::string& dir = "") {
    const std::string d = dir.empty() ? root_ : dir;
    testutil::WriteFileOrDie(fs::path(d) / file, content);
    ASSERT_TRUE(Git({"add", "-A"}, {}, d).ok);
    Ran r = Git({"commit", "-q", "-m", subject}, env, d);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  // The command tree in process.
  Ran Run(std::vector<std::string> args) {
    auto root = std::make_unique<cli::Command>("wispen");
    root->AddCommand(NewGitCommand());
    root->silence_errors = true;
    cli::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.insert(args.begin(), "git");
    Ran r;
    Status st = root->Execute(args);
    r.ok = bool(st);
    r.out = out.str();
    r.err = st ? err.str() : st.error().Message();
    return r;
  }

  std::optional<gitlink::testing::TestRepo> repo_;
  std::string root_, log_, hooks_;
};

TEST_F(GitHooksTest, SetupLinksCommitsAndRemoveRestores) {
  WriteWriterLog(root_);
  Ran r = Wispen({"git", "setup", "-C", root_});
  ASSERT_TRUE(r.ok) << r.err;
  const std::string closing =
      "New commits in this repository are linked to the agent sessions that wrote them.\n"
      "See them with `wispen git notes`; link an older commit with `wispen git link <commit>`.\n";
  EXPECT_EQ(r.out, "created   " + hooks_ + "/post-commit (calls wispen-post-commit)\n"
                   "created   " + hooks_ + "/post-rewrite (calls wispen-post-rewrite)\n"
                   "set       notes.rewriteRef = refs/notes/wispen\n" + closing);
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/post-commit"),
            "#!/bin/sh\n" + gitlink::detail::hookBlock("post-commit"));
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/wispen-post-commit"),
            gitlink::detail::hookScript("post-commit", kWispen));
  r = Wispen({"git", "setup", "-C", root_});
  EXPECT_EQ(r.out, "unchanged " + hooks_ + "/post-commit (calls wispen-post-commit)\n"
                   "unchanged " + hooks_ + "/post-rewrite (calls wispen-post-rewrite)\n" + closing);

  Commit("b.txt", "b", "first");
  EXPECT_EQ(Note("HEAD"), "wispen:claude_code/s1\n");
  const std::string first = Head();
  Commit("b.txt", "b2", "off", {"WISPEN_GIT_HOOKS=0"});
  EXPECT_EQ(Note("HEAD"), "");
  Commit("b.txt", "b3", "false is not off", {"WISPEN_GIT_HOOKS=false"});
  EXPECT_EQ(Note("HEAD"), "wispen:claude_code/s1\n");
  // An amend carries the note to the rewritten commit.
  ASSERT_TRUE(Git({"commit", "-q", "--amend", "-m", "amended"}, {"WISPEN_GIT_HOOKS=0"}).ok);
  EXPECT_EQ(Note("HEAD"), "wispen:claude_code/s1\n");
  EXPECT_NE(testutil::ReadFileOrDie(log_).find("\"session.commit_linked\""), std::string::npos);

  r = Wispen({"git", "status", "-C", root_});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "repository  " + root_ + "\nhooks       " + hooks_ +
                       "\npost-commit installed\npost-rewrite installed\nrewriteRef  set\n"
                       "sharing     off (`wispen git setup --share-notes` turns it on)\n"
                       "sessions    off (`wispen git setup --share-sessions` turns it on)\n"
                       "overruns    none in the last 7 days\n");

  r = Wispen({"git", "remove", "-C", root_});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "removed   " + hooks_ + "/post-commit\nremoved   " + hooks_ +
                       "/post-rewrite\nunset     notes.rewriteRef = refs/notes/wispen\n"
                       "Links already written stay in refs/notes/wispen.\n");
  EXPECT_FALSE(fs::exists(hooks_ + "/post-commit"));
  EXPECT_EQ(Note(first), "wispen:claude_code/s1\n");
}

TEST_F(GitHooksTest, UserHookKeepsWorkingAndComesBackByteForByte) {
  WriteWriterLog(root_);
  const std::string user = "#!/bin/sh\necho user\n";
  testutil::WriteFileOrDie(hooks_ + "/post-commit", user);
  fs::permissions(hooks_ + "/post-commit", fs::perms(0755));
  Ran r = Wispen({"git", "setup", "-C", root_});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.out.starts_with("added     " + hooks_ + "/post-commit (calls wispen-post-commit)\n"))
      << r.out;
  testutil::WriteFileOrDie(fs::path(root_) / "b.txt", "b");
  ASSERT_TRUE(Git({"add", "-A"}).ok);
  r = Git({"commit", "-q", "-m", "first"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out + r.err, "user\n");
  EXPECT_EQ(Note("HEAD"), "wispen:claude_code/s1\n");
  r = Wispen({"git", "remove", "-C", root_});
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/post-commit"), user);
}

TEST_F(GitHooksTest, ReplaysStayUnlinked) {
  WriteWriterLog(root_);
  Commit("a.txt", "a", "base");
  ASSERT_TRUE(Git({"checkout", "-q", "-b", "side"}).ok);
  Commit("b.txt", "side", "side change");
  ASSERT_TRUE(Git({"checkout", "-q", "main"}).ok);
  ASSERT_TRUE(Wispen({"git", "setup", "-C", root_}).ok);
  ASSERT_TRUE(Git({"cherry-pick", "side"}).ok);
  EXPECT_EQ(Note("HEAD"), "");
  ASSERT_TRUE(Git({"revert", "--no-edit", "HEAD"}).ok);
  EXPECT_EQ(Note("HEAD"), "");
  Ran r = Git({"rebase", "-q", "-i", "--force-rebase", "HEAD~2"}, {"GIT_SEQUENCE_EDITOR=true"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(Note("HEAD"), "");
  EXPECT_EQ(Note("HEAD~1"), "");
  // An ordinary commit afterwards is linked again.
  Commit("b.txt", "again", "plain");
  EXPECT_EQ(Note("HEAD"), "wispen:claude_code/s1\n");
}

TEST_F(GitHooksTest, BudgetOverrunIsRecordedAndReported) {
  WriteWriterLog(root_);
  Commit("b.txt", "b", "first", {"WISPEN_GIT_HOOKS=0"});
  Ran r = Wispen({"git", "status", "-C", root_});
  EXPECT_TRUE(r.out.ends_with("overruns    none in the last 7 days\n")) << r.out;
  // A git that takes 6 s to list a commit's files.
  const fs::path wrap = TempDir() / "slowgit";
  Ran real = RunArgv({"sh", "-c", "command -v git"});
  std::string real_git(sys::TrimSpace(real.out));
  testutil::WriteFileOrDie(wrap / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = diff-tree ] && "
                                         "sleep 6; done\nexec " +
                                             real_git + " \"$@\"\n");
  fs::permissions(wrap / "git", fs::perms(0755));
  const std::string path = "PATH=" + wrap.string() + ":" + sys::GetenvOr("PATH");
  const auto t0 = std::chrono::steady_clock::now();
  r = Wispen({"git", "hook", "post-commit", "-C", root_}, {path});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  std::vector<std::string> events;
  std::istringstream lines(testutil::ReadFileOrDie(log_));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("git.hook_budget_exceeded") != std::string::npos) events.push_back(line);
  }
  ASSERT_EQ(events.size(), 1u);
  auto e = morvellanobserve::UnmarshalEvent(events[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->severity, "low");
  EXPECT_EQ(e->event.kind, "wispen_system");
  EXPECT_EQ(e->repository, root_);
  ASSERT_TRUE(e->vcs && e->vcs->hook);
  EXPECT_EQ(e->vcs->hook->phase, "attribute");
  EXPECT_TRUE(e->vcs->hook->cut_short);
  EXPECT_TRUE(e->message.starts_with("post-commit hook ran out of time in attribute: 3")) << e->message;
  EXPECT_TRUE(e->message.find(" of its 3s budget, ") != std::string::npos) << e->message;
  EXPECT_TRUE(e->message.ends_with(" git process(es); its work was cut short")) << e->message;
  const std::string describe = gitlink::BudgetOverrun{e->timestamp, root_, *e->vcs->hook}.Describe();

  r = Wispen({"git", "status", "-C", root_});
  EXPECT_TRUE(r.out.ends_with("overruns    1 hook run(s) ran out of time in the last 7 days, 1 cut "
                              "short; last " +
                              e->timestamp + ": " + describe + "\n"))
      << r.out;
  auto at = sys::ParseRFC3339(e->timestamp);
  ASSERT_TRUE(at);
  auto check = gitHookBudgetCheck(log_, *at + std::chrono::hours(1));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Name, "git_hook_budget");
  EXPECT_EQ(check->Target, root_);
  EXPECT_EQ(check->Status, "warn");
  EXPECT_EQ(check->Severity, "low");
  EXPECT_EQ(check->Evidence, "git_hook_cut_short");
  EXPECT_TRUE(check->Action.starts_with("run `wispen git status` in the repository"));
  EXPECT_FALSE(gitHookBudgetCheck(log_, *at + std::chrono::hours(24 * 8)));
  // The doctor lists it among its checks.
  r = Wispen({"endpoint", "doctor", "--json", "--log-path", log_});
  EXPECT_NE(
      r.out.find("{\"name\":\"git_hook_budget\",\"target\":\"" + root_ + "\",\"status\":\"warn\""),
      std::string::npos)
      << r.out;
}

TEST_F(GitHooksTest, BudgetCheckOfARunThatFinishedLate) {
  const std::string log = (TempDir() / "other.jsonl").string();
  testutil::WriteFileOrDie(
      log, R"({"timestamp":"2026-01-05T08:00:00Z","event":{"action":"git.hook_budget_exceeded"},)"
           R"("repository":"/r","vcs":{"hook":{"name":"post-rewrite","phase":"normalize_notes",)"
           R"("budget_ms":3000,"elapsed_ms":3050}}})"
           "\n");
  auto check = gitHookBudgetCheck(log, *sys::ParseRFC3339("2026-01-06T00:00:00Z"));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, "ok");
  EXPECT_EQ(check->Severity, "info");
  EXPECT_EQ(check->Evidence, "git_hook_finished_late");
  EXPECT_EQ(check->Action, "");
  EXPECT_EQ(check->Message,
            "1 hook run(s) ran out of time in the last 7 days, 0 cut short; last "
            "2026-01-05T08:00:00Z: post-rewrite in normalize_notes, 3.1s of 3s, finished late");
}

TEST_F(GitHooksTest, SetupRefusals) {
  testutil::WriteFileOrDie(hooks_ + "/post-rewrite", "#!/usr/bin/env python3\n");
  Ran r = Run({"setup", "-C", root_});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, hooks_ + "/post-rewrite: existing hook is not a shell script "
                            "(#!/usr/bin/env python3); Wispen only edits shell hooks, so nothing "
                            "was installed. Call Wispen from that post-rewrite hook instead:\n\n"
                            "    wispen git hook post-rewrite \"$@\" || true");
  EXPECT_FALSE(fs::exists(hooks_ + "/post-commit"));
  fs::remove(hooks_ + "/post-rewrite");

  testutil::WriteFileOrDie(hooks_ + "/pre-push", "#!/bin/fish\n");
  r = Run({"setup", "-C", root_, "--share-notes"});
  EXPECT_TRUE(r.err.ends_with("Call Wispen from that pre-push hook instead:\n\n"
                              "    wispen git hook pre-push \"$@\" || true\n\nor run `wispen git "
                              "setup` without --share-notes to link commits without sharing them"))
      << r.err;
  fs::remove(hooks_ + "/pre-push");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--share-sessions", "--share-notes=false"},
       "--share-sessions shares sessions from the pre-push hook that --share-notes installs; it "
       "cannot be combined with --share-notes=false"},
      {{"--share-sessions", "--share-visibility", " Bogus"},
       "--share-visibility must be public, direct or private, not \" Bogus\""},
      {{"--share-sessions", "--share-visibility", "PUBLIC"},
       "public sharing lists every session linked to a pushed commit in Discover; pass --yes to "
       "set it up without a terminal to confirm"},
  };
  testutil::Override terminal{gitStdinTerminal, [] { return false; }};
  for (const Case& c : cases) {
    std::vector<std::string> args{"setup", "-C", root_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Run(args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(hooks_ + "/post-commit"));
  }
  {
    // A CI environment refuses the question whatever the terminal: the
    // question is asked only outside one.
    for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI",
                             "BUILDKITE", "JENKINS_URL", "TEAMCITY_VERSION"}) {
      SetEnv(name, std::nullopt);
    }
    testutil::Override tty{gitStdinTerminal, [] { return true; }};
    std::istringstream answer("n\n");
    testutil::Override in{gitAnswerInput, [&]() -> std::istream& { return answer; }};
    r = Run({"setup", "-C", root_, "--share-sessions", "--share-visibility", "public"});
    EXPECT_EQ(r.err, "nothing was changed");
    EXPECT_FALSE(fs::exists(hooks_ + "/post-commit"));
  }

  repo_->Git({"config", "core.hooksPath", ".husky"});
  r = Run({"setup", "-C", root_});
  EXPECT_EQ(r.err, "core.hooksPath is set to .husky; git runs this repository's hooks from " +
                       root_ + "/.husky, which a hook manager usually owns.\nAdd this line to its "
                               "post-commit hook:\n\n    wispen git hook post-commit || true\n\nor "
                               "run `wispen git setup --hooks-path` to install into that directory "
                               "anyway");
  r = Run({"status", "-C", root_});
  EXPECT_NE(r.out.find("            (core.hooksPath = .husky)\n"), std::string::npos) << r.out;
}

TEST_F(GitHooksTest, SessionSharingSettingsOnAndOff) {
  gitlink::testing::TestRepo bare((TempDir() / "remote.git").string(), true);
  repo_->Git({"remote", "add", "origin", bare.dir()});
  Ran r = Run({"setup", "-C", root_, "--share-sessions", "--yes", "--share-visibility", "public"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("created   " + hooks_ + "/pre-push (calls wispen-pre-push)\n"
                       "set       wispen.shareSessions = true, wispen.shareVisibility = public\n"
                       "set       notes.rewriteRef = refs/notes/wispen\n"
                       "set       remote.origin.fetch += "
                       "+refs/notes/wispen:refs/notes/wispen-remotes/origin\n"
                       "Commit links are shared: each `git push` also pushes refs/notes/wispen to "
                       "the same remote, and `git fetch` brings teammates' links.\n"
                       "Each `git push` also shares the agent sessions linked to the pushed commits "
                       "to " + std::string(gitlink::ShareHost()) + " (public), using"),
            std::string::npos)
      << r.out;
  r = Run({"status", "-C", root_, "--json"});
  EXPECT_NE(r.out.find("\"share_sessions\": true,\n  \"share_visibility\": \"public\",\n  "
                       "\"installed\": true,\n  \"budget_overruns\": {\n    \"since\": "),
            std::string::npos)
      << r.out;
  r = Run({"setup", "-C", root_, "--share-notes=false", "--json"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("\"fetch_removed\": [\n    \"origin\"\n  ],\n  \"share_sessions\": \"off\"\n}"),
            std::string::npos)
      << r.out;
  r = Run({"remove", "-C", root_});
  EXPECT_EQ(r.out, "removed   " + hooks_ + "/post-commit\nremoved   " + hooks_ +
                       "/post-rewrite\nunset     notes.rewriteRef = refs/notes/wispen\n"
                       "Links already written stay in refs/notes/wispen.\n");
}

TEST_F(GitHooksTest, NotesTravelWithPushes) {
  gitlink::testing::TestRepo bare((TempDir() / "remote.git").string(), true);
  repo_->Git({"remote", "add", "origin", bare.dir()});
  WriteWriterLog(root_);
  Ran r = Wispen({"git", "setup", "-C", root_, "--share-notes"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.out.find("set       remote.origin.fetch += "
                       "+refs/notes/wispen:refs/notes/wispen-remotes/origin\n"),
            std::string::npos);
  Commit("b.txt", "b", "first");
  r = Git({"push", "-q", "origin", "main"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string local = repo_->Git({"rev-parse", "refs/notes/wispen"});
  EXPECT_EQ(gitlink::testing::GitOrDie(bare.dir(), {"rev-parse", "refs/notes/wispen"}), local);
  EXPECT_EQ(repo_->Git({"rev-parse", "refs/notes/wispen-remotes/origin"}), local);

  // A clone adds a link of its own; notes push merges the remote's in.
  const std::string clone = (TempDir() / "clone").string();
  ASSERT_TRUE(RunArgv({"git", "clone", "-q", bare.dir(), clone}).ok);
  r = Wispen({"git", "notes", "fetch", "-C", clone, "--json"});
  EXPECT_EQ(r.out, "{\n  \"found\": true,\n  \"ref\": \"refs/notes/wispen-remotes/origin\",\n  "
                   "\"remote\": \"origin\"\n}\n");
  const std::string sha = Head();
  Commit("c.txt", "c", "second", {"WISPEN_GIT_HOOKS=0"});
  ASSERT_TRUE(Git({"push", "-q", "origin", "main"}, {"WISPEN_GIT_HOOKS=0"}).ok);
  ASSERT_TRUE(Git({"pull", "-q", "--ff-only"}, {}, clone).ok);
  ASSERT_TRUE(Git({"notes", "--ref=refs/notes/wispen", "add", "-m", "wispen:codex/c9", "HEAD"}, {},
                  clone)
                  .ok);
  // The first clone adds a link the clone does not have yet.
  ASSERT_TRUE(Git({"notes", "--ref=refs/notes/wispen", "add", "-f", "-m",
                   "wispen:claude_code/s1\nwispen:codex/c1", sha})
                  .ok);
  ASSERT_TRUE(Wispen({"git", "notes", "push", "-C", root_}).ok);
  r = Wispen({"git", "notes", "push", "-C", clone, "--json"});
  EXPECT_EQ(r.out, "{\n  \"remote\": \"origin\",\n  \"merged\": true,\n  \"pushed\": true\n}\n");
  EXPECT_EQ(Note(sha, clone), "wispen:claude_code/s1\nwispen:codex/c1\n");

  // A remote that refuses the notes ref: a warning, and the push goes on.
  testutil::WriteFileOrDie(fs::path(bare.dir()) / "hooks" / "pre-receive",
                           "#!/bin/sh\nwhile read o n ref; do case \"$ref\" in refs/notes/*) echo "
                           "\"no notes here\" >&2; exit 1;; esac; done\nexit 0\n");
  fs::permissions(fs::path(bare.dir()) / "hooks" / "pre-receive", fs::perms(0755));
  Commit("b.txt", "b2", "third");
  r = Git({"push", "-q", "origin", "main"});
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_NE(r.err.find("wispen: commit links were not shared with origin: "), std::string::npos)
      << r.err;
  EXPECT_EQ(gitlink::testing::GitOrDie(bare.dir(), {"rev-parse", "main"}), Head());
  r = Wispen({"git", "notes", "fetch", "-C", clone, "upstream"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.err.starts_with("Error: fetch links from upstream: ")) << r.err;
}

TEST_F(GitHooksTest, EmptyRemoteAndReadHookStdin) {
  gitlink::testing::TestRepo bare((TempDir() / "remote.git").string(), true);
  repo_->Git({"remote", "add", "origin", bare.dir()});
  repo_->Git({"config", "branch.main.remote", "."});
  Ran r = Run({"notes", "fetch", "-C", root_});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "origin has no commit links yet.\n");
  r = Run({"notes", "push", "-C", root_});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "No commit links here to share.\n");
  std::istringstream big(std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(readHookStdin(&big).size(), 1024u * 1024u);
  std::istringstream small("  a b \n");
  EXPECT_EQ(readHookStdin(&small), "a b");
  EXPECT_EQ(readHookStdin(nullptr), "");
}

TEST_F(GitHooksTest, PostRewriteNormalisesEachNewCommit) {
  Commit("a.txt", "1", "one", {"WISPEN_GIT_HOOKS=0"});
  const std::string a = Head();
  Commit("a.txt", "2", "two", {"WISPEN_GIT_HOOKS=0"});
  const std::string b = Head();
  for (const std::string& sha : {a, b}) {
    ASSERT_TRUE(Git({"notes", "--ref=refs/notes/wispen", "add", "-m",
                     "wispen:codex/x\n\nwispen:codex/x\nfree text", sha})
                    .ok);
  }
  std::istringstream in("old " + a + "\nonlyone\nold " + b + " extra\n");
  testutil::Override input{gitHookInput, [&]() -> std::istream& { return in; }};
  Ran r = Run({"hook", "post-rewrite", "-C", root_, "rebase"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Note(a), "wispen:codex/x\nfree text\n");
  EXPECT_EQ(Note(b), "wispen:codex/x\nfree text\n");
  // Not a repository: still success, nothing written.
  r = Run({"hook", "post-commit", "-C", (TempDir() / "none").string()});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(fs::exists(log_));
}

// Sharing on push against the fake cloud.
class GitShareOnPushTest : public GitHooksTest {
 protected:
  void SetUp() override {
    GitHooksTest::SetUp();
    bare_.emplace((TempDir() / "remote.git").string(), true);
    repo_->Git({"remote", "add", "origin", bare_->dir()});
    repo_->Git({"config", "wispen.shareSessions", "true"});
    SetEnv("WISPEN_HOOK_STDIN", "1");
    Commit("a.txt", "a", "work", {"WISPEN_GIT_HOOKS=0"});
    sha_ = Head();
  }
  void SignIn() {
    testutil::WriteFileOrDie(Home() / ".wispen" / "auth" / "session.json",
                             account::cloudfake::SessionJSON(cloud_.BaseURL(), {"traces:write"}));
  }
  static std::string Id(int i) { return fmt::format("s-{:06d}", i); }
  // Sessions 1..n in the log, linked here, and named in the commit's note.
  void Sessions(int n, bool linked_here = true) {
    std::string log, note;
    for (int i = 1; i <= n; ++i) {
      log += LogLine("qwen", Id(i), root_, R"("event":{"action":"prompt.submitted"},"prompt":{"text":"go"})",
                     "2025-01-02T03:00:00Z");
      if (linked_here) {
        log += fmt::format(
            R"({{"timestamp":"2026-01-05T08:10:00Z","event":{{"action":"session.commit_linked"}},"harness":{{"name":"qwen_code"}},"session":{{"id":"{}"}},"repository":"{}"}})",
            Id(i), root_) + "\n";
      }
      note += "wispen:qwen_code/" + Id(i) + "\n";
      const std::string path = "/v1/traces/qwen_code:" + Id(i);
      cloud_.ScriptOnce(path, {404, R"({"detail":"no such trace"})"});
      cloud_.Script(path, {200, fmt::format(R"({{"id":"t{0}","external_id":"qwen_code:{1}","url":"https://{2}/t/{0}","visibility":"direct","event_count":0,"created":true}})",
                                            i, Id(i), gitlink::ShareHost())});
      cloud_.Script(path + "/events/batch", {200, R"({"upserted":1,"event_count":1})"});
    }
    std::string old = testutil::ReadFileOrDie(log_);
    testutil::WriteFileOrDie(log_, old + log);
    ASSERT_TRUE(Git({"notes", "--ref=refs/notes/wispen", "add", "-f", "-m", note, sha_}).ok);
  }
  Ran PrePush() {
    std::istringstream in("refs/heads/main " + sha_ + " refs/heads/main " + std::string(40, '0') +
                          "\n");
    testutil::Override input{gitHookInput, [&]() -> std::istream& { return in; }};
    testutil::Override sources{handoffSources,
                               [](const handoff::StoreDirs&) { return handoff::SourceList{}; }};
    Ran r = Run({"hook", "pre-push", "-C", root_, "origin", bare_->dir()});
    EXPECT_TRUE(gitShareWaitTasks(std::chrono::seconds(10)));
    return r;
  }
  size_t Puts() {
    size_t n = 0;
    for (const auto& r : cloud_.Requests()) n += r.method == "PUT";
    return n;
  }
  size_t URLs(const std::string& note) {
    size_t n = 0;
    for (size_t i = note.find("https://"); i != std::string::npos; i = note.find("https://", i + 1)) {
      ++n;
    }
    return n;
  }

  void TearDown() override {
    gitShareWaitTasks(std::chrono::seconds(10));
    GitHooksTest::TearDown();
  }

  account::cloudfake::FakeCloud cloud_;
  std::optional<gitlink::testing::TestRepo> bare_;
  std::string sha_;
};

TEST_F(GitShareOnPushTest, TenNowTheRestNextPush) {
  testutil::WriteFileOrDie(log_, "");
  SignIn();
  Sessions(12);
  Ran r = PrePush();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Puts(), 10u);
  std::string note = Note(sha_);
  EXPECT_EQ(URLs(note), 10u) << note;
  EXPECT_NE(note.find("wispen:qwen_code/s-000001 https://" + std::string(gitlink::ShareHost()) +
                      "/t/1\n"),
            std::string::npos)
      << note;
  // The notes went to the remote with the URLs.
  EXPECT_EQ(gitlink::testing::GitOrDie(bare_->dir(), {"rev-parse", "refs/notes/wispen"}),
            repo_->Git({"rev-parse", "refs/notes/wispen"}));
  r = PrePush();
  EXPECT_EQ(Puts(), 12u);
  EXPECT_EQ(URLs(Note(sha_)), 12u);
}

TEST_F(GitShareOnPushTest, KnownURLsWithoutUploadAndRemoteOnlyLinksStayBare) {
  const std::string host(gitlink::ShareHost());
  testutil::WriteFileOrDie(
      log_, LogLine("qwen", Id(1), root_,
                    R"("event":{"action":"session.shared"},"raw":{"shared_url":"https://)" + host +
                        R"(/t/known"})"));
  Sessions(1);
  // Session 2 is in the log and the note, but only a remote's notes linked it.
  std::string log = testutil::ReadFileOrDie(log_);
  log += LogLine("qwen", Id(2), root_, R"("event":{"action":"prompt.submitted"},"prompt":{"text":"x"})");
  testutil::WriteFileOrDie(log_, log);
  ASSERT_TRUE(Git({"notes", "--ref=refs/notes/wispen", "append", "-m", "wispen:qwen_code/" + Id(2),
                   sha_})
                  .ok);
  // Not signed in: no upload and no warning, the known URL is still written.
  Ran r = PrePush();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Puts(), 0u);
  EXPECT_EQ(Note(sha_), "wispen:qwen_code/s-000001 https://" + host +
                            "/t/known\n\nwispen:qwen_code/s-000002\n");
  SignIn();
  r = PrePush();
  EXPECT_EQ(Puts(), 0u);
  EXPECT_EQ(cloud_.RequestsTo("/v1/traces/qwen_code:" + Id(2)).size(), 0u);
}

TEST_F(GitShareOnPushTest, SlowCloudLeavesTimeForTheNotesPush) {
  testutil::WriteFileOrDie(log_, "");
  SignIn();
  Sessions(3);
  for (int i = 1; i <= 3; ++i) {
    const std::string path = "/v1/traces/qwen_code:" + Id(i);
    cloud_.Script(path, {200,
                         fmt::format(R"({{"id":"t{0}","url":"https://{1}/t/{0}","visibility":"direct","event_count":0}})",
                                     i, gitlink::ShareHost()),
                         {}, "application/json", std::chrono::milliseconds(5000)});
  }
  const auto t0 = std::chrono::steady_clock::now();
  Ran r = PrePush();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.ok);
  // Three 5 s uploads one after another take 15 s; the run stops at its
  // 10 s budget. The bound leaves room for a loaded machine's start-up.
  EXPECT_LT(took, std::chrono::milliseconds(14000));
  EXPECT_NE(r.err.find("wispen: linked sessions were not all shared: ran out of time before every "
                       "linked session was shared; the next push shares the rest\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(gitlink::testing::GitOrDie(bare_->dir(), {"rev-parse", "refs/notes/wispen"}),
            repo_->Git({"rev-parse", "refs/notes/wispen"}));
}

TEST_F(GitShareOnPushTest, NoticeWithoutHookInput) {
  SetEnv("WISPEN_HOOK_STDIN", std::nullopt);
  testutil::WriteFileOrDie(log_, "");
  Ran r = PrePush();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err,
            "wispen: sessions are shared on push only through the hook `wispen git setup` "
            "installs; this push shares commit links only\n");
}

}  // namespace
}  // namespace wispen::cmd
