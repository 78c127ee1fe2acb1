// Attributing a commit to the sessions that wrote its files: the window,
// ranking, the note's link limit, dry runs, the commit's context and the
// link events.
#include "internal/gitlink/attribution.h"

#include <gtest/gtest.h>

#include "internal/gitlink/note.h"
#include "internal/gitlink/notes.h"
#include "internal/gitlink/testrepo_test.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::gitlink {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

Commit At(int64_t commit, int64_t parent) {
  Commit c;
  c.CommitTime = Stamp::FromUnix(commit);
  if (parent != 0) c.ParentTime = Stamp::FromUnix(parent);
  return c;
}

TEST(AttributionWindowTest, Table) {
  const int64_t t = 1767600000;  // 2026-01-05T08:00:00Z
  struct Case {
    const char* name;
    std::chrono::nanoseconds min, max;
    Commit commit;
    std::string since;
  };
  const Case cases[] = {
      {"parent ten minutes earlier: the minimum lookback",
       {},
       {},
       At(t, t - 600),
       "2026-01-05T06:00:00Z"},
      {"parent three days older: the maximum lookback",
       {},
       {},
       At(t, t - 3 * 86400),
       "2026-01-04T08:00:00Z"},
      {"parent in between", {}, {}, At(t, t - 5 * 3600), "2026-01-05T03:00:00Z"},
      {"root commit", {}, {}, At(t, 0), "2026-01-04T08:00:00Z"},
      {"minimum above maximum", hours(30), hours(2), At(t, t - 600), "2026-01-04T02:00:00Z"},
      {"explicit lookbacks", minutes(30), hours(1), At(t, t - 7200), "2026-01-05T07:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [since, until] = Window(c.min, c.max, c.commit);
    EXPECT_EQ(since.Text(), c.since);
    EXPECT_EQ(until.Text(), "2026-01-05T08:01:00Z");
  }
}

TEST(AttributionRankTest, MoreFilesThenLaterThenKey) {
  Evidence ev;
  auto add = [&](const std::string& h, const std::string& s,
                 std::vector<std::pair<std::string, int64_t>> files) {
    SessionEvidence& e = ev[h + "/" + s];
    e.Link = {h, s, ""};
    for (auto& [p, t] : files) e.recordFile(p, Stamp::FromUnix(t));
  };
  add("b", "1", {{"x", 10}, {"y", 20}});
  add("a", "2", {{"x", 30}});
  add("a", "1", {{"x", 30}, {"z", 99}});
  add("c", "1", {{"y", 40}, {"x", 5}});
  add("d", "1", {{"other", 50}});
  auto ranked = rankCandidates(ev, {"y", "x", "w"}, {"c/1"});
  std::vector<std::string> keys;
  for (const auto& c : ranked) keys.push_back(c.Link.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"c/1", "b/1", "a/1", "a/2"}));
  EXPECT_EQ(ranked[0].Files, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ranked[0].LastWriteAt, Stamp::FromUnix(40));
  EXPECT_TRUE(ranked[0].AlreadyLinked);
  EXPECT_FALSE(ranked[1].AlreadyLinked);
}

TEST(AttributionRemoteTest, SanitizeRemoteURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" https://user:secret@git.example.com/org/repo.git?token=x#frag ",
       "https://git.example.com/org/repo.git"},
      {"https://git.example.com:8443/org/repo", "https://git.example.com:8443/org/repo"},
      {"git@github.example:org/repo.git", "github.example:org/repo.git"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"../relative/repo", "../relative/repo"},
      {"https://user:pa ss@exa\x01mple.com/repo", "https://exa\x01mple.com/repo"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeRemoteURL(c.in), c.want);
  }
}

class AttributeTest : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_.emplace((TempDir() / "r").string());
    repo_->Commit("base", {{"base.txt", "0"}}, 1767600000);
    sha_ = repo_->Commit("work", {{"a.txt", "1"}, {"b.txt", "2"}}, 1767600600);
    auto opened = OpenRepo(ctx_, repo_->dir(), std::nullopt, {});
    ASSERT_TRUE(opened);
    opts_.Repo = *opened;
    opts_.LogPath = (TempDir() / "runtime.jsonl").string();
    std::string log;
    for (int i = 1; i <= 3; ++i) {
      log += R"({"timestamp":"2026-01-05T08:0)" + std::to_string(i) +
             R"(:00Z","harness":{"name":"Claude Code"},"session":{"id":"s)" + std::to_string(i) +
             R"(","working_directory":")" + opts_.Repo.Root +
             R"("},"event":{"action":"file.modified"},"file":{"path":")" +
             (i == 3 ? "b.txt" : "a.txt") + "\"}}\n";
    }
    testutil::WriteFileOrDie(opts_.LogPath, log);
  }
  context::Context ctx_ = context::Context::Background();
  std::optional<testing::TestRepo> repo_;
  std::string sha_;
  LinkOptions opts_;
};

TEST_F(AttributeTest, LinksTheBestSessionsUpToTheLimit) {
  opts_.DryRun = true;
  auto dry = Attribute(ctx_, opts_);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->ChangedFiles, 2);
  ASSERT_EQ(dry->Added.size(), 3u);
  EXPECT_FALSE(dry->NoteUpdated);
  auto note = readNote(ctx_, kNotesRef, sha_, opts_.Repo.Git);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "");

  // A note with 30 links has room for the two best of three.
  std::string full;
  for (int i = 1; i <= 30; ++i) full += "wispen:x/" + std::to_string(i) + "\n";
  ASSERT_TRUE(UpdateNote(
      ctx_, sha_, [&](const std::string&) { return full; }, opts_.Repo.Git));
  opts_.DryRun = false;
  AllowShareHost("share.test");
  opts_.ShareURL = [](const std::string& h, const std::string& s, const std::string& current) {
    EXPECT_EQ(current, "");
    return s == "s3" ? "https://share.test/t/" + h : std::string("http://share.test/bad");
  };
  auto r = Attribute(ctx_, opts_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->NoteUpdated);
  ASSERT_EQ(r->Candidates.size(), 3u);
  EXPECT_EQ(r->Candidates[0].Link.Key(), "claude_code/s3");
  EXPECT_EQ(r->Added, (std::vector<Link>{{"claude_code", "s3", "https://share.test/t/claude_code"},
                                         {"claude_code", "s2", ""}}));
  note = readNote(ctx_, kNotesRef, sha_, opts_.Repo.Git);
  ASSERT_TRUE(note);
  EXPECT_TRUE(
      note->ends_with("wispen:x/30\nwispen:claude_code/s3 https://share.test/t/claude_code\n"
                      "wispen:claude_code/s2"));

  // The note is full now: candidates are listed, nothing is added.
  auto again = Attribute(ctx_, opts_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Candidates.size(), 3u);
  EXPECT_TRUE(again->Added.empty());
  EXPECT_FALSE(again->NoteUpdated);

  auto events = LinkEvents("main", "https://git.example/r", "1.2.3", *r);
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.event.action, "session.commit_linked");
  EXPECT_EQ(e.event.fidelity, "inferred");
  EXPECT_EQ(e.harness.name, "claude_code");
  EXPECT_EQ(e.session->id, "s3");
  EXPECT_EQ(e.session->working_directory, opts_.Repo.Root);
  EXPECT_EQ(e.branch, "main");
  EXPECT_EQ(e.vcs->ref->head->revision, sha_);
  EXPECT_EQ(e.vcs->ref->head->type, "branch");
  EXPECT_EQ(e.vcs->repository->url->full, "https://git.example/r");
  EXPECT_EQ(e.message, "commit " + sha_.substr(0, 12) +
                           " linked to this session: it wrote 1 of the 2 file(s) the commit "
                           "changes");
}

TEST_F(AttributeTest, CommitContext) {
  auto head = ResolveCommit(ctx_, opts_.Repo.Git, "");
  ASSERT_TRUE(head);
  repo_->Git({"remote", "add", "origin", "https://u:p@git.example/r.git?x=1"});
  EXPECT_EQ(ResolveCommitContext(ctx_, opts_.Repo, *head),
            std::make_pair(std::string("main"), std::string("https://git.example/r.git")));
  auto parent = ResolveCommit(ctx_, opts_.Repo.Git, "HEAD~1");
  ASSERT_TRUE(parent);
  EXPECT_EQ(ResolveCommitContext(ctx_, opts_.Repo, *parent).first, "");
  repo_->Git({"remote", "remove", "origin"});
  EXPECT_EQ(ResolveCommitContext(ctx_, opts_.Repo, *head).second, "");
  auto events = LinkEvents("", "", "v", Result{*parent, "/r", {}, {}, 1, {}, {{"a", "b", ""}}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].branch, "");
  EXPECT_EQ(events[0].vcs->ref->head->name, "");
  EXPECT_FALSE(events[0].vcs->repository.has_value());
  EXPECT_EQ(events[0].vcs->attribution->matched_files, 0);
}

}  // namespace
}  // namespace wispen::gitlink
