// Sharing the link notes with bare remotes on disk: fetch and merge, push,
// tracking refs, fetch refspecs, the session-sharing settings, and which
// commits a push sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/gitlink/note.h"
#include "internal/gitlink/notes.h"
#include "internal/gitlink/testrepo_test.h"

namespace wispen::gitlink {
namespace {

class SharingTest : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    remote_.emplace((TempDir() / "remote.git").string(), true);
    local_.emplace((TempDir() / "local").string());
    first_ = local_->Commit("first", {{"a", "1"}}, 1767600000);
    local_->Git({"remote", "add", "origin", remote_->dir()});
    local_->Git({"push", "-q", "origin", "main"});
    auto opened = OpenRepo(ctx_, local_->dir(), std::nullopt, {});
    ASSERT_TRUE(opened);
    repo_ = *opened;
  }
  std::string Refs(const std::string& dir, const std::string& prefix) {
    return testing::GitOrDie(dir, {"for-each-ref", "--format=%(refname)", prefix});
  }

  context::Context ctx_ = context::Context::Background();
  std::optional<testing::TestRepo> remote_, local_;
  std::string first_;
  Repo repo_;
};

TEST_F(SharingTest, NothingOnEitherSide) {
  auto r = PushNotes(ctx_, "origin", repo_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Remote, "origin");
  EXPECT_FALSE(r->Merged);
  EXPECT_FALSE(r->Pushed);
  EXPECT_EQ(Refs(remote_->dir(), "refs/notes/"), "");
}

TEST_F(SharingTest, RemoteLinksAreMergedBeforeThePush) {
  // A teammate's clone links the commit and pushes its notes.
  testing::TestRepo other((TempDir() / "other").string());
  other.Git({"remote", "add", "origin", remote_->dir()});
  other.Git({"fetch", "-q", "origin", "main"});
  other.Git({"notes", "--ref=refs/notes/wispen", "add", "-m", "wispen:codex/theirs", first_});
  other.Git({"push", "-q", "origin", "refs/notes/wispen:refs/notes/wispen"});

  ASSERT_TRUE(AddLinks(ctx_, first_, {{"claude_code", "ours", ""}}, repo_.Git));
  auto r = PushNotes(ctx_, "origin", repo_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Merged);
  EXPECT_TRUE(r->Pushed);
  auto note = readNote(ctx_, kNotesRef, first_, repo_.Git);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "wispen:claude_code/ours\nwispen:codex/theirs");
  std::string local_ref = local_->Git({"rev-parse", "refs/notes/wispen"});
  EXPECT_EQ(local_->Git({"rev-parse", "refs/notes/wispen-remotes/origin"}), local_ref);
  EXPECT_EQ(testing::GitOrDie(remote_->dir(), {"rev-parse", "refs/notes/wispen"}), local_ref);
  EXPECT_EQ(Refs(local_->dir(), "refs/notes/wispen-tx/"), "");

  // A push to a URL fetches into a temporary ref that is gone afterwards.
  testing::TestRepo url_remote((TempDir() / "url.git").string(), true);
  auto u = PushNotes(ctx_, url_remote.dir(), repo_);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_FALSE(u->Merged);
  EXPECT_TRUE(u->Pushed);
  EXPECT_EQ(Refs(local_->dir(), "refs/notes/wispen-incoming/"), "");
  EXPECT_EQ(Refs(local_->dir(), "refs/notes/wispen-remotes/"), "refs/notes/wispen-remotes/origin");

  // Without a local ref the remote's notes are taken as they are.
  local_->Git({"update-ref", "-d", "refs/notes/wispen"});
  auto merged = MergeNotesFrom(ctx_, "refs/notes/wispen-remotes/origin", repo_);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(*merged);
  EXPECT_EQ(local_->Git({"rev-parse", "refs/notes/wispen"}), local_ref);
}

TEST_F(SharingTest, FailedPushStillTellsWhatWasDone) {
  // The teammate's links reach the remote, which then refuses every push.
  testing::TestRepo other((TempDir() / "other").string());
  other.Git({"remote", "add", "origin", remote_->dir()});
  other.Git({"fetch", "-q", "origin", "main"});
  other.Git({"notes", "--ref=refs/notes/wispen", "add", "-m", "wispen:codex/theirs", first_});
  other.Git({"push", "-q", "origin", "refs/notes/wispen:refs/notes/wispen"});
  const auto hook = std::filesystem::path(remote_->dir()) / "hooks" / "pre-receive";
  std::filesystem::create_directories(hook.parent_path());
  std::ofstream(hook) << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

  ASSERT_TRUE(AddLinks(ctx_, first_, {{"claude_code", "ours", ""}}, repo_.Git));
  PushResult done;
  auto r = PushNotes(ctx_, "origin", repo_, done);
  ASSERT_FALSE(r);
  EXPECT_EQ(done.Remote, "origin");
  EXPECT_TRUE(done.Merged);
  EXPECT_FALSE(done.Pushed);

  // A rev-list that fails on a later line leaves the commits of the earlier ones.
  const std::string second = local_->Commit("second", {{"b", "2"}}, 1767600100);
  const std::string zeros(40, '0');
  std::string input = "refs/heads/main " + second + " refs/heads/main " + first_ + "\n" +
                      "refs/heads/lost " + std::string(40, 'e') + " refs/heads/lost " + zeros +
                      "\n";
  std::vector<std::string> so_far;
  auto listed = PushedCommits(ctx_, "origin", input, 0, repo_, so_far);
  ASSERT_FALSE(listed);
  EXPECT_EQ(so_far, std::vector<std::string>{second});
}

TEST_F(SharingTest, FetchRefspecsAndShareSettings) {
  auto added = ConfigureFetch(ctx_, {"origin"}, repo_);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, std::vector<std::string>{"origin"});
  added = ConfigureFetch(ctx_, {"origin"}, repo_);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty());
  EXPECT_EQ(local_->Git({"config", "--get-all", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*\n+refs/notes/wispen:refs/notes/wispen-remotes/"
            "origin");
  auto removed = UnconfigureFetch(ctx_, repo_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<std::string>{"origin"});
  EXPECT_EQ(local_->Git({"config", "--get-all", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*");

  EXPECT_EQ(ShareSessionsConfig(ctx_, repo_), std::make_pair(false, std::string()));
  ASSERT_TRUE(SetShareSessions(ctx_, false, "", repo_));
  ASSERT_TRUE(SetShareSessions(ctx_, true, "team", repo_));
  EXPECT_EQ(ShareSessionsConfig(ctx_, repo_), std::make_pair(true, std::string("team")));
  ASSERT_TRUE(SetShareSessions(ctx_, true, "", repo_));
  EXPECT_EQ(ShareSessionsConfig(ctx_, repo_), std::make_pair(true, std::string()));
  local_->Git({"config", "wispen.shareSessions", "yes"});
  EXPECT_TRUE(ShareSessionsConfig(ctx_, repo_).first);
  ASSERT_TRUE(SetShareSessions(ctx_, false, "", repo_));
  EXPECT_FALSE(ShareSessionsConfig(ctx_, repo_).first);
}

TEST_F(SharingTest, PushedCommits) {
  std::vector<std::string> mine;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(
        local_->Commit("c" + std::to_string(i), {{"f", std::to_string(i)}}, 1767600100 + i));
  }
  const std::string zeros(40, '0');
  const std::string head = mine.back();
  std::string input = "refs/heads/main " + head + " refs/heads/main " + first_ + "\n" +
                      "refs/heads/gone " + zeros + " refs/heads/gone " + first_ + "\n" +
                      "refs/heads/up " + std::string(head).replace(0, 1, "A") + " refs/heads/up " +
                      zeros + "\n" + "refs/heads/short abc refs/heads/x " + zeros + "\n" +
                      "refs/heads/again " + head + " refs/heads/again " + first_ + "\n";
  auto all = PushedCommits(ctx_, "origin", input, 0, repo_);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{mine[3], mine[2], mine[1], mine[0]}));
  auto three = PushedCommits(ctx_, "origin", input, 3, repo_);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);

  // A new branch: to a named remote, what none of its branches has; to a URL, nothing.
  std::string fresh = "refs/heads/new " + head + " refs/heads/new " + zeros + "\n";
  auto named = PushedCommits(ctx_, "origin", fresh, 0, repo_);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->size(), 4u);
  auto url = PushedCommits(ctx_, remote_->dir(), fresh, 0, repo_);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->empty());
}

}  // namespace
}  // namespace wispen::gitlink
