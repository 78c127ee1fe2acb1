// Note updates by compare-and-swap, concurrent writers, and the listing of
// linked commits.
#include "internal/gitlink/notes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/gitlink/note.h"
#include "internal/gitlink/testrepo_test.h"

namespace wispen::gitlink {
namespace {

class NotesTest : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_.emplace((TempDir() / "r").string());
    first_ = repo_->Commit("first", {{"a", "1"}}, 1767600000);
    git_ = Git{repo_->dir(), std::nullopt, {}};
  }
  std::string Note(const std::string& commit) {
    auto n = readNote(ctx_, kNotesRef, commit, git_);
    EXPECT_TRUE(n);
    return n ? *n : "";
  }
  std::string TxRefs() {
    return repo_->Git({"for-each-ref", "--format=%(refname)", std::string(kTxRefPrefix)});
  }

  context::Context ctx_ = context::Context::Background();
  std::optional<testing::TestRepo> repo_;
  std::string first_;
  Git git_;
};

TEST_F(NotesTest, AddLinksCreatesMergesAndRemoves) {
  EXPECT_EQ(Note(first_), "");
  auto added = AddLinks(ctx_, first_, {{"claude_code", "s1", ""}, {"BAD", "x", ""}}, git_);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(Note(first_), "wispen:claude_code/s1");
  std::string after_first = repo_->Git({"rev-parse", std::string(kNotesRef)});

  // Nothing new, or only trailing line feeds: no write, no swap.
  auto again = AddLinks(ctx_, first_, {{"claude_code", "s1", ""}}, git_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto same = UpdateNote(
      ctx_, first_, [](const std::string& old) { return old + "\n\n"; }, git_);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(repo_->Git({"rev-parse", std::string(kNotesRef)}), after_first);
  auto none = AddLinks(ctx_, first_, {{"", "x", ""}}, git_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(AddLinks(ctx_, first_, {{"codex", "s2", ""}}, git_));
  EXPECT_EQ(Note(first_), "wispen:claude_code/s1\nwispen:codex/s2");
  auto cleared = UpdateNote(
      ctx_, first_, [](const std::string&) { return " \n"; }, git_);
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(Note(first_), "");
  EXPECT_EQ(TxRefs(), "");
}

TEST_F(NotesTest, LosingEveryRaceFails) {
  ASSERT_TRUE(AddLinks(ctx_, first_, {{"a", "1", ""}}, git_));
  int swaps = 0;
  // Another writer moves the notes ref just before each swap.
  testutil::Override race{detail::swapNotesRef,
                          [&](const context::Context& ctx, const Git& git, std::string_view value,
                              std::string_view base) -> errors::Result<std::string> {
                            ++swaps;
                            repo_->Git({"notes", "--ref=" + std::string(kNotesRef), "add", "-f",
                                        "-m", "wispen:other/" + std::to_string(swaps), first_});
                            return git.Run(ctx, std::nullopt,
                                           {"update-ref", std::string(kNotesRef),
                                            std::string(value), std::string(base)});
                          }};
  auto r = AddLinks(ctx_, first_, {{"b", "2", ""}}, git_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update refs/notes/wispen: notes ref moved during update");
  EXPECT_TRUE(errors::Is(r.error(), ErrNotesRefMoved));
  EXPECT_EQ(swaps, 3);
  EXPECT_EQ(TxRefs(), "");
}

TEST_F(NotesTest, LostRaceIsRetriedOnTheNewValue) {
  int swaps = 0;
  testutil::Override race{detail::swapNotesRef,
                          [&](const context::Context& ctx, const Git& git, std::string_view value,
                              std::string_view base) -> errors::Result<std::string> {
                            if (++swaps == 1) {
                              // A concurrent first writer creates the notes ref.
                              repo_->Git({"notes", "--ref=" + std::string(kNotesRef), "add", "-m",
                                          "wispen:x/1", first_});
                            }
                            return git.Run(ctx, std::nullopt,
                                           {"update-ref", std::string(kNotesRef),
                                            std::string(value), std::string(base)});
                          }};
  auto r = AddLinks(ctx_, first_, {{"y", "2", ""}}, git_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(swaps, 2);
  EXPECT_EQ(Note(first_), "wispen:x/1\nwispen:y/2");
}

TEST_F(NotesTest, ConcurrentWritersLoseNoLink) {
  std::vector<std::string> commits;
  for (int i = 0; i < 5; ++i) {
    commits.push_back(
        repo_->Commit("c" + std::to_string(i), {{"f", std::to_string(i)}}, 1767600100 + i));
  }
  // Writers of this machine take turns, so under steady contention no
  // update fails, and what each wrote is in the note, whoever moved the ref
  // later. Three writers, so that two wait for the turn at once.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> written;  // commit, key
  auto writer = [&](const std::string& harness) {
    for (const std::string& c : commits) {
      auto r = AddLinks(ctx_, c, {{harness, "s", ""}}, git_);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(*r);
      std::lock_guard lock(mu);
      written.emplace_back(c, harness + "/s");
    }
  };
  std::thread a(writer, "one"), b(writer, "two"), c(writer, "three");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(written.size(), 3 * commits.size());
  for (const auto& [c, key] : written) {
    std::vector<std::string> keys;
    for (const Link& l : ParseNote(Note(c))) keys.push_back(l.Key());
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << c << " " << key;
  }
  EXPECT_EQ(TxRefs(), "");
}

TEST_F(NotesTest, WritersTakeTurnsThroughTheLockFile) {
  const std::string path = repo_->dir() + "/.git/" + std::string(kNotesLockFile);
  // Another writer holds the turn: the update waits for it.
  NotesTurn held = takeNotesTurn(ctx_, git_);
  ASSERT_TRUE(held.Held());
  ASSERT_TRUE(std::filesystem::exists(path));
  errors::Result<bool> r = false;
  std::thread waiter([&] { r = AddLinks(ctx_, first_, {{"a", "1", ""}}, git_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(repo_->Git({"for-each-ref", "--format=%(refname)", std::string(kNotesRef)}), "");
  held.Release();
  waiter.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Note(first_), "wispen:a/1");

  // A turn not had in time, or no lock file to be had, leaves the
  // compare-and-swap alone to decide.
  held = takeNotesTurn(ctx_, git_);
  ASSERT_TRUE(held.Held());
  testutil::Override quick{detail::notesTurnWait, std::chrono::milliseconds(50)};
  EXPECT_FALSE(takeNotesTurn(ctx_, git_).Held());
  // A linked worktree shares the notes ref, and so the turn.
  const std::string tree = (TempDir() / "tree").string();
  repo_->Git({"worktree", "add", "-q", "--detach", tree});
  EXPECT_FALSE(takeNotesTurn(ctx_, Git{tree, std::nullopt, {}}).Held());
  auto late = AddLinks(ctx_, first_, {{"b", "2", ""}}, git_);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(Note(first_), "wispen:a/1\nwispen:b/2");
  held.Release();
  auto ended = context::Context::WithCancel(ctx_);
  ended.Cancel();
  EXPECT_FALSE(takeNotesTurn(ended, git_).Held());
  EXPECT_FALSE(takeNotesTurn(ctx_, Git{(TempDir() / "none").string(), std::nullopt, {}}).Held());
  EXPECT_EQ(TxRefs(), "");
}

TEST_F(NotesTest, TransactionCleanupWait) {
  using std::chrono::milliseconds;
  EXPECT_EQ(txCleanupWait(ctx_), milliseconds(5000));
  auto past = context::Context::WithDeadline(ctx_, context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(txCleanupWait(past), milliseconds(1000));
  auto far = context::Context::WithTimeout(ctx_, std::chrono::hours(1));
  EXPECT_EQ(txCleanupWait(far), milliseconds(5000));
  auto token = txToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_EQ(token->size(), std::to_string(::getpid()).size() + 13);
  // A caller whose time is up still deletes its transaction ref.
  repo_->Git({"notes", "--ref=" + std::string(kNotesRef), "add", "-m", "wispen:x/1", first_});
  auto expired = AddLinks(past, first_, {{"y", "1", ""}}, git_);
  EXPECT_FALSE(expired);
  EXPECT_EQ(TxRefs(), "");
}

TEST_F(NotesTest, ListLinked) {
  auto empty = ListLinked(ctx_, "", 0, git_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::string second = repo_->Commit("second <b>", {{"b", "2"}}, 1767600600);
  std::string third = repo_->Commit("third", {{"c", "3"}}, 1767601200);
  AllowShareHost("share.test");
  ASSERT_TRUE(AddLinks(ctx_, first_, {{"claude_code", "s1", "https://share.test/t/1"}}, git_));
  ASSERT_TRUE(UpdateNote(
      ctx_, second, [](const std::string&) { return "foreign only\n"; }, git_));
  ASSERT_TRUE(AddLinks(ctx_, third, {{"codex", "s2", ""}, {"claude_code", "s1", ""}}, git_));
  auto listed = ListLinked(ctx_, "", 0, git_);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].SHA, third);
  EXPECT_EQ((*listed)[0].CommitTime.Text(), "2026-01-05T08:20:00Z");
  EXPECT_EQ((*listed)[0].Links,
            (std::vector<Link>{{"codex", "s2", ""}, {"claude_code", "s1", ""}}));
  EXPECT_EQ((*listed)[1].SHA, first_);
  EXPECT_EQ((*listed)[1].Links[0].URL, "https://share.test/t/1");
  auto limited = ListLinked(ctx_, "", 2, git_);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);

  // Notes that only a remote's tracking ref holds are listed too.
  repo_->Git({"update-ref", "refs/notes/wispen-remotes/origin", std::string(kNotesRef)});
  repo_->Git({"update-ref", "-d", std::string(kNotesRef)});
  auto tracked = ListLinked(ctx_, "", 0, git_);
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->size(), 2u);
  auto option = ListLinked(ctx_, "--output=x", 0, git_);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().Message(), "list linked commits: --output=x is not a revision");
}

}  // namespace
}  // namespace wispen::gitlink
