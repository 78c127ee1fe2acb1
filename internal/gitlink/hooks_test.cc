// The hook blocks and scripts: their text, insertion and removal, the
// shebang test, install/remove/status over real repositories, and the
// installed blocks run by dash and bash with a stand-in executable.
#include "internal/gitlink/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/gitlink/notes.h"
#include "internal/gitlink/testrepo_test.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::gitlink {
namespace {

namespace fs = std::filesystem;

uint32_t Mode(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(HookTextTest, ScriptHasNineLinesAndQuotesThePath) {
  const std::string script = detail::hookScript("post-commit", "/opt/it's here/wispen");
  EXPECT_EQ(script,
            "#!/bin/sh\n"
            "# Wispen post-commit hook: links the new commit to the agent sessions that wrote "
            "it.\n"
            "# Installed by: wispen git setup    Removed by: wispen git remove\n"
            "# Reads the local runtime log and writes a git note; never touches the network or "
            "fails the commit.\n"
            "[ \"${WISPEN_GIT_HOOKS:-1}\" = \"0\" ] && exit 0\n"
            "wispen_bin='/opt/it'\\''s here/wispen'\n"
            "[ -n \"$wispen_bin\" ] && [ -x \"$wispen_bin\" ] || wispen_bin=\"$(command -v "
            "wispen 2>/dev/null)\" || exit 0\n"
            "\"$wispen_bin\" git hook post-commit </dev/null >/dev/null 2>&1\n"
            "exit 0\n");
  EXPECT_NE(detail::hookScript("pre-push", "").find("wispen_bin=''\n"), std::string::npos);
  EXPECT_NE(detail::hookScript("pre-push", "x").find(
                "# Pushes only Wispen's notes ref, only to this push's remote, and never fails "
                "the push. With --share-sessions it also shares the linked sessions to " +
                std::string(ShareHost()) + ".\n[ "),
            std::string::npos);
  EXPECT_NE(detail::hookScript("pre-push", "x").find(
                "\n\"$wispen_bin\" git hook pre-push \"$@\" >/dev/null\nexit 0\n"),
            std::string::npos);
  EXPECT_NE(detail::hookScript("post-rewrite", "x")
                .find("\"$wispen_bin\" git hook post-rewrite \"$@\" >/dev/null 2>&1\n"),
            std::string::npos);
  EXPECT_EQ(detail::hookBlock("post-commit"),
            "# >>> wispen git hooks (do not edit)\n"
            "if [ -x \"$(git rev-parse --git-path hooks)/wispen-post-commit\" ]; then\n"
            "  \"$(git rev-parse --git-path hooks)/wispen-post-commit\" \"$@\"\n"
            "fi\n"
            "# <<< wispen git hooks\n");
  const std::string rewrite = detail::hookBlock("post-rewrite");
  EXPECT_NE(rewrite.find("    WISPEN_HOOK_STDIN=1 \"$wispen_hook\" \"$@\" <\"$wispen_stdin\"\n"
                         "    exec 0<\"$wispen_stdin\"\n"),
            std::string::npos);
  EXPECT_EQ(std::count(rewrite.begin(), rewrite.end(), '\n'), 17);
  const std::string push = detail::hookBlock("pre-push");
  EXPECT_EQ(std::count(push.begin(), push.end(), '\n'), 21);
  EXPECT_NE(push.find("wispen_hook=\"$(git rev-parse --git-path hooks)/wispen-pre-push\"\n"),
            std::string::npos);
}

TEST(HookTextTest, InsertAndRemoveBlock) {
  const std::string b = "# >>> wispen git hooks (do not edit)\nX\n# <<< wispen git hooks\n";
  struct Case {
    std::string content, inserted;
  } cases[] = {
      {"", "#!/bin/sh\n" + b},
      {"echo hi\n", "#!/bin/sh\n" + b + "echo hi\n"},
      {"#!/bin/bash\necho hi\n", "#!/bin/bash\n" + b + "echo hi\n"},
      {"#!/bin/sh", "#!/bin/sh\n" + b},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::insertBlock(c.content, b), c.inserted) << c.content;
  }
  EXPECT_EQ(detail::removeBlock("#!/bin/bash\n" + b + "echo hi\n"), "#!/bin/bash\necho hi\n");
  EXPECT_EQ(detail::removeBlock("a\n\n" + b), "a\n\n");
  // An unmatched begin marker is left alone.
  const std::string open = "#!/bin/sh\n# >>> wispen git hooks (do not edit)\necho x\n";
  EXPECT_EQ(detail::removeBlock(open), open);
  EXPECT_TRUE(detail::blockOutdated(open, "post-commit"));
  EXPECT_FALSE(detail::blockOutdated("#!/bin/sh\n", "post-commit"));
  EXPECT_FALSE(detail::blockOutdated("#!/bin/sh\n" + detail::hookBlock("post-commit"),
                                     "post-commit"));
  EXPECT_TRUE(detail::blockOutdated("#!/bin/sh\n" + b, "post-commit"));
  EXPECT_TRUE(detail::onlyShebang("#!/bin/sh\n\n  \n"));
  EXPECT_FALSE(detail::onlyShebang("#!/bin/sh\necho\n"));
}

TEST(HookTextTest, ShellShebangs) {
  struct Case {
    std::string line;
    bool shell;
  } cases[] = {
      {"#!/bin/sh", true},
      {"#! /bin/sh", true},
      {"#!/usr/bin/env -S bash -e", true},
      {"#!/usr/bin/env bash", true},
      {"#!/usr/local/bin/zsh", true},
      {"#!/bin/dash -e", true},
      {"#!/usr/bin/env python3", false},
      {"#!/bin/fish", false},
      {"#!/bin/shell", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::shellShebang(c.line), c.shell) << c.line;
}

class HooksTest : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_.emplace((TempDir() / "r").string());
    repo_->Commit("first", {{"a", "1"}}, 1767600000);
    auto opened = OpenRepo(ctx_, repo_->dir(), std::nullopt, {});
    ASSERT_TRUE(opened) << opened.error().Message();
    r_ = *opened;
    hooks_ = r_.Root + "/.git/hooks";
    fs::remove_all(hooks_);
    // The stand-in executable records its arguments and input.
    exe_ = (TempDir() / "bin dir" / "wis'pen").string();
    calls_ = (TempDir() / "calls").string();
    testutil::WriteFileOrDie(exe_, "#!/bin/sh\n{ echo \"args:$*\"; echo \"stdin:$WISPEN_HOOK_STDIN\"; "
                                   "cat; } >>\"" + calls_ + "\"\n");
    fs::permissions(exe_, fs::perms(0755));
  }
  InstallResult Install(std::optional<bool> share = std::nullopt) {
    InstallResult res;
    Status st = InstallHooks(ctx_, exe_, false, share, r_, res);
    EXPECT_TRUE(st) << st.error().Message();
    return res;
  }
  std::string Calls() {
    auto text = sys::ReadFile(calls_);
    return text ? *text : "";
  }
  // A command line that runs `argv` in the work tree.
  std::vector<std::string> InDir(std::vector<std::string> argv) {
    std::vector<std::string> out{"sh", "-c", "cd \"$1\" || exit 1; shift; exec \"$@\"", "sh",
                                 r_.Root};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Runs the hook file with `shell`, in the work tree, with `input`.
  std::string RunHook(const std::string& shell, const std::string& hook, const std::string& input,
                      const std::vector<std::string>& args = {}) {
    sys::RunOptions o;
    o.argv = InDir({shell, hooks_ + "/" + hook});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = true;
    o.input = input;
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    sys::RunResult res = sys::RunProgram(o);
    EXPECT_TRUE(res.Succeeded()) << res.error_output;
    return res.output;
  }

  context::Context ctx_ = context::Context::Background();
  std::optional<testing::TestRepo> repo_;
  Repo r_;
  std::string hooks_, exe_, calls_;
};

TEST_F(HooksTest, InstallTwiceThenRemoveRestoresUserHook) {
  const std::string user = "#!/bin/sh\necho user\n";
  ASSERT_TRUE(sys::MkdirAll(hooks_, 0755));
  testutil::WriteFileOrDie(hooks_ + "/post-commit", user);
  fs::permissions(hooks_ + "/post-commit", fs::perms(0700));
  InstallResult res = Install();
  EXPECT_EQ(res.Hooks.Dir, hooks_);
  ASSERT_EQ(res.Reports.size(), 2u);
  EXPECT_EQ(res.Reports[0].Action, "added");
  EXPECT_EQ(res.Reports[1].Action, "created");
  EXPECT_EQ(res.Reports[1].Script, hooks_ + "/wispen-post-rewrite");
  EXPECT_TRUE(res.RewriteRefSet);
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/post-commit"),
            "#!/bin/sh\n" + detail::hookBlock("post-commit") + "echo user\n");
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/wispen-post-commit"),
            detail::hookScript("post-commit", exe_));
  for (const char* f : {"post-commit", "post-rewrite", "wispen-post-commit", "wispen-post-rewrite"}) {
    EXPECT_EQ(Mode(hooks_ + "/" + f), 0755u) << f;
  }
  EXPECT_EQ(r_.Git.Run(ctx_, std::nullopt, {"config", "--get", "notes.rewriteRef"}).value_or(""),
            "refs/notes/wispen");

  fs::permissions(hooks_ + "/post-commit", fs::perms(0700));
  res = Install();
  EXPECT_EQ(res.Reports[0].Action, "unchanged");
  EXPECT_EQ(res.Reports[1].Action, "unchanged");
  EXPECT_FALSE(res.RewriteRefSet);
  EXPECT_EQ(Mode(hooks_ + "/post-commit"), 0755u);

  HooksStatus st;
  ASSERT_TRUE(HookStatus(ctx_, r_, st));
  EXPECT_TRUE(st.Installed());
  EXPECT_EQ(st.States.size(), 2u);
  EXPECT_TRUE(st.RewriteRef);
  EXPECT_FALSE(st.Sharing);

  // Another value of notes.rewriteRef survives removal.
  repo_->Git({"config", "--add", "notes.rewriteRef", "refs/notes/commits"});
  RemoveResult rm;
  ASSERT_TRUE(RemoveHooks(ctx_, r_, rm));
  ASSERT_EQ(rm.Reports.size(), 2u);
  EXPECT_EQ(rm.Reports[0].Action, "removed");
  EXPECT_TRUE(rm.RewriteRefRemoved);
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/post-commit"), user);
  EXPECT_FALSE(fs::exists(hooks_ + "/post-rewrite"));
  EXPECT_FALSE(fs::exists(hooks_ + "/wispen-post-commit"));
  EXPECT_EQ(repo_->Git({"config", "--get-all", "notes.rewriteRef"}), "refs/notes/commits");
  ASSERT_TRUE(HookStatus(ctx_, r_, st));
  EXPECT_FALSE(st.Installed());
}

TEST_F(HooksTest, OutdatedAndMovedBlocksAreRewritten) {
  ASSERT_TRUE(sys::MkdirAll(hooks_, 0755));
  const std::string old_block = "# >>> wispen git hooks (do not edit)\nold\n# <<< wispen git hooks\n";
  testutil::WriteFileOrDie(hooks_ + "/post-commit", "#!/bin/sh\necho a\n" + old_block + "echo b\n");
  testutil::WriteFileOrDie(hooks_ + "/post-rewrite",
                           "#!/bin/sh\n# >>> wispen git hooks (do not edit)\necho tail\n");
  HooksStatus st;
  ASSERT_TRUE(HookStatus(ctx_, r_, st));
  EXPECT_TRUE(st.States[0].Outdated);
  EXPECT_TRUE(st.States[0].BlockPresent);
  EXPECT_FALSE(st.States[0].ScriptExists);
  InstallResult res = Install();
  EXPECT_EQ(res.Reports[0].Action, "updated");
  EXPECT_EQ(res.Reports[1].Action, "updated");
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/post-commit"),
            "#!/bin/sh\n" + detail::hookBlock("post-commit") + "echo a\necho b\n");
  EXPECT_EQ(testutil::ReadFileOrDie(hooks_ + "/post-rewrite"),
            "#!/bin/sh\n" + detail::hookBlock("post-rewrite") +
                "# >>> wispen git hooks (do not edit)\necho tail\n");
}

TEST_F(HooksTest, RefusalsWriteNothing) {
  ASSERT_TRUE(sys::MkdirAll(hooks_, 0755));
  testutil::WriteFileOrDie(hooks_ + "/post-rewrite", "#!/usr/bin/env python3\nprint(1)\n");
  InstallResult res;
  Status st = InstallHooks(ctx_, exe_, false, std::nullopt, r_, res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotShellHook));
  EXPECT_EQ(st.error().Message(), hooks_ + "/post-rewrite: existing hook is not a shell script "
                                           "(#!/usr/bin/env python3)");
  ASSERT_TRUE(res.Foreign);
  EXPECT_EQ(res.Foreign->Hook, "post-rewrite");
  EXPECT_FALSE(fs::exists(hooks_ + "/post-commit"));
  EXPECT_FALSE(fs::exists(hooks_ + "/wispen-post-commit"));

  // A foreign pre-push is skipped while sharing is not chosen.
  fs::remove(hooks_ + "/post-rewrite");
  testutil::WriteFileOrDie(hooks_ + "/pre-push", "#!/usr/bin/env python3\n");
  testutil::WriteFileOrDie(hooks_ + "/wispen-pre-push", "#!/bin/sh\n");
  res = Install();
  EXPECT_EQ(res.Reports.size(), 2u);
  ASSERT_FALSE(InstallHooks(ctx_, exe_, false, true, r_, res));
  EXPECT_EQ(res.Foreign->Hook, "pre-push");

  repo_->Git({"config", "core.hooksPath", ".husky"});
  st = InstallHooks(ctx_, exe_, false, std::nullopt, r_, res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrHooksPathSet));
  EXPECT_EQ(st.error().Message(), "core.hooksPath is set to .husky");
  EXPECT_EQ(res.Hooks.Dir, r_.Root + "/.husky");
  EXPECT_FALSE(fs::exists(r_.Root + "/.husky"));
  ASSERT_TRUE(InstallHooks(ctx_, exe_, true, std::nullopt, r_, res));
  EXPECT_TRUE(fs::exists(r_.Root + "/.husky/wispen-post-commit"));
}

TEST_F(HooksTest, ShareNotesInstallsPrePushAndFalseTakesItOut) {
  testing::TestRepo bare((TempDir() / "remote.git").string(), true);
  repo_->Git({"remote", "add", "origin", bare.dir()});
  InstallResult res = Install(true);
  ASSERT_EQ(res.Reports.size(), 3u);
  EXPECT_EQ(res.Reports[2].Hook, "pre-push");
  EXPECT_EQ(res.FetchAdded, std::vector<std::string>{"origin"});
  HooksStatus st;
  ASSERT_TRUE(HookStatus(ctx_, r_, st));
  EXPECT_TRUE(st.Sharing);
  EXPECT_EQ(st.States.size(), 3u);
  EXPECT_EQ(st.FetchRemotes, std::vector<std::string>{"origin"});
  // A later plain setup keeps the pre-push hook.
  res = Install();
  EXPECT_EQ(res.Reports.size(), 3u);
  res = Install(false);
  ASSERT_EQ(res.Reports.size(), 3u);
  EXPECT_EQ(res.Reports[2].Action, "removed");
  EXPECT_EQ(res.FetchRemoved, std::vector<std::string>{"origin"});
  EXPECT_FALSE(fs::exists(hooks_ + "/pre-push"));
}

TEST_F(HooksTest, BlocksRunUnderDashAndBash) {
  ASSERT_TRUE(sys::MkdirAll(hooks_, 0755));
  testutil::WriteFileOrDie(hooks_ + "/post-rewrite", "#!/bin/sh\necho \"user:$(cat)\"\n");
  Install();
  for (const std::string shell : {"sh", "bash"}) {
    fs::remove(calls_);
    EXPECT_EQ(RunHook(shell, "post-commit", "ignored"), "") << shell;
    EXPECT_EQ(Calls(), "args:git hook post-commit\nstdin:\n") << shell;
    fs::remove(calls_);
    // The script reads git's input, and the user's lines after the block
    // still read it too.
    EXPECT_EQ(RunHook(shell, "post-rewrite", "a b\n", {"amend"}), "user:a b\n") << shell;
    EXPECT_EQ(Calls(), "args:git hook post-rewrite amend\nstdin:1\na b\n") << shell;
  }
  // Turned off for one command, and no executable at all: still success.
  fs::remove(calls_);
  sys::RunOptions o;
  o.argv = InDir({"sh", hooks_ + "/post-commit"});
  o.search_path = true;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "WISPEN_GIT_HOOKS=0"};
  EXPECT_TRUE(sys::RunProgram(o).Succeeded());
  EXPECT_EQ(Calls(), "");
  fs::remove(exe_);
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  EXPECT_TRUE(sys::RunProgram(o).Succeeded());
}

TEST_F(HooksTest, ReplayInProgress) {
  EXPECT_FALSE(ReplayInProgress(ctx_, r_));
  repo_->Commit("second", {{"a", "2"}}, 1767600100);
  repo_->Git({"revert", "--no-edit", "HEAD"});
  EXPECT_TRUE(ReplayInProgress(ctx_, r_));
  repo_->Git({"commit", "-q", "--allow-empty", "-m", "Revert the idea\n\nno reference here"});
  EXPECT_FALSE(ReplayInProgress(ctx_, r_));
  repo_->Git({"commit", "-q", "--allow-empty", "-m",
              "Revert \"x\"\n\nThis reverts commit 0123abc."});
  EXPECT_TRUE(ReplayInProgress(ctx_, r_));
  repo_->Git({"commit", "-q", "--allow-empty", "-m", "plain"});
  EXPECT_FALSE(ReplayInProgress(ctx_, r_));
  fs::create_directories(r_.GitDir + "/rebase-merge");
  EXPECT_TRUE(ReplayInProgress(ctx_, r_));
}

}  // namespace
}  // namespace wispen::gitlink
