// Hook-run accounting with a test clock, the budget event, formatMS and the
// overrun scan over a runtime log and its archives.
#include "internal/gitlink/budget.h"

#include <gtest/gtest.h>

#include "internal/gitlink/gitlink.h"
#include "lib/testutil/testutil.h"

namespace wispen::gitlink {
namespace {

namespace mo = morvellanobserve;
using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1767600000));  // 2026-01-05T08:00:00Z

TEST(FormatMSTest, Table) {
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {{0, "0s"},          {49, "0s"},       {50, "100ms"},     {900, "900ms"},
               {1000, "1s"},       {1250, "1.3s"},   {3240, "3.2s"},    {3000, "3s"},
               {3100, "3.1s"},     {62500, "1m2.5s"}, {3600100, "1h0m0.1s"}};
  for (const Case& c : cases) EXPECT_EQ(formatMS(c.ms), c.want) << c.ms;
}

TEST(HookRunTest, OverrunEventCutShortAndLate) {
  TimePoint now = kT0;
  HookRun run("post-commit", milliseconds(3000));
  run.Now = [&] { return now; };
  std::vector<std::string> phases;
  run.OnPhase = [&](const std::string& p) { phases.push_back(p); };
  auto ctx = context::Context::WithDeadline(context::Context::Background(),
                                            context::Clock::now() - milliseconds(1));
  auto started = run.Start(ctx);
  ASSERT_NE(SpawnCounter(started), nullptr);
  SpawnCounter(started)->fetch_add(5);
  // No phase yet: marking leaves no overrun.
  run.RanOut(false);
  EXPECT_FALSE(run.Overrun());
  run.Phase("open_repository");
  now += milliseconds(200);
  run.Phase("attribute");
  now += milliseconds(2900);
  EXPECT_FALSE(run.Check(context::Context::Background(), Error("x")));
  EXPECT_TRUE(run.Check(started, Error("deadline")));
  now += milliseconds(140);
  run.Phase("record_link_event");
  EXPECT_TRUE(run.Check(started, {}));
  EXPECT_EQ(phases, (std::vector<std::string>{"open_repository", "attribute", "record_link_event"}));
  auto e = run.Event("/repo", "1.2.3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->timestamp, "2026-01-05T08:00:03.240000000Z");
  EXPECT_EQ(e->event.action, "git.hook_budget_exceeded");
  EXPECT_EQ(e->event.category, "system");
  EXPECT_EQ(e->event.kind, "wispen_system");
  EXPECT_EQ(e->event.fidelity, "observed");
  EXPECT_EQ(e->severity, "low");
  EXPECT_EQ(e->harness.name, "wispen");
  EXPECT_EQ(e->endpoint.agent_version, "1.2.3");
  EXPECT_EQ(e->repository, "/repo");
  EXPECT_EQ(e->message,
            "post-commit hook ran out of time in attribute: 3.2s of its 3s budget, 5 git "
            "process(es); its work was cut short");
  ASSERT_TRUE(e->vcs && e->vcs->hook);
  EXPECT_EQ(e->vcs->hook->phase, "attribute");
  EXPECT_EQ(e->vcs->hook->budget_ms, 3000);
  EXPECT_EQ(e->vcs->hook->elapsed_ms, 3240);
  EXPECT_EQ(e->vcs->hook->phase_elapsed_ms, 2900);
  EXPECT_EQ(e->vcs->hook->git_spawns, 5);
  EXPECT_TRUE(e->vcs->hook->cut_short);
  BudgetOverrun found{e->timestamp, "/repo", *e->vcs->hook};
  EXPECT_EQ(found.Describe(), "post-commit in attribute, 3.2s of 3s, cut short");

  HookRun late("post-rewrite", milliseconds(3000));
  late.Now = [&] { return now; };
  late.Start(ctx);
  late.Phase("normalize_notes");
  EXPECT_TRUE(late.Check(ctx, {}));
  auto le = late.Event("", "v");
  ASSERT_TRUE(le);
  EXPECT_EQ(le->severity, "info");
  EXPECT_TRUE(le->message.ends_with("it finished late")) << le->message;

  HookRun fine("post-commit", milliseconds(3000));
  fine.Start(context::Context::Background());
  fine.Phase("attribute");
  EXPECT_FALSE(fine.Check(context::Context::Background(), {}));
  EXPECT_FALSE(fine.Event("", "v"));
}

class ScanTest : public testutil::TempHomeTest {};

std::string Overrun(const std::string& ts, const std::string& repo, bool cut, const std::string& phase) {
  std::string repo_member = repo.empty() ? "" : R"(,"repository":")" + repo + "\"";
  return R"({"timestamp":")" + ts +
         R"(","event":{"action":"git.hook_budget_exceeded"},"vcs":{"hook":{"name":"post-commit","phase":")" +
         phase + R"(","budget_ms":3000,"elapsed_ms":3100,"cut_short":)" + (cut ? "true" : "false") +
         "}}" + repo_member + "}\n";
}

TEST_F(ScanTest, CountsWindowRepositoryAndArchives) {
  const std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(
      log, Overrun("2026-01-05T08:00:00Z", "/a", true, "at-start") +
               Overrun("2026-01-04T07:59:59Z", "/a", true, "too-old") +
               Overrun("2026-01-06T00:00:00Z", "/b", false, "other-repo") +
               Overrun("2026-01-06T00:00:00Z", "", false, "no-repo") +
               R"({"timestamp":"2026-01-06T00:00:00Z","event":{"action":"git.hook_budget_exceeded"},"repository":"/a"})"
               "\n"
               "not json \"git.hook_budget_exceeded\"\n" +
               std::string(5 * 1024 * 1024, 'x') + "\"git.hook_budget_exceeded\"\n" +
               Overrun("2026-01-05T09:00:00Z", "/a", false, "latest-equal-first"));
  testutil::WriteFileOrDie(log + ".1", Overrun("2026-01-05T09:00:00Z", "/a", false, "latest-equal-last") +
                                           Overrun("2026-01-05T08:30:00Z", "/a", true, "archived"));
  testutil::WriteFileOrDie(log + ".6", Overrun("2026-01-05T10:00:00Z", "/a", true, "not-retained"));
  const TimePoint since = kT0;
  BudgetOverruns a = ScanBudgetOverruns(log, "/a", since);
  EXPECT_EQ(a.Since, "2026-01-05T08:00:00.000000000Z");
  EXPECT_EQ(a.Count, 4);
  EXPECT_EQ(a.CutShort, 2);
  ASSERT_TRUE(a.Last);
  EXPECT_EQ(a.Last->Hook.phase, "latest-equal-last");
  EXPECT_EQ(a.Last->Repository, "/a");
  BudgetOverruns all = ScanBudgetOverruns(log, "", since);
  EXPECT_EQ(all.Count, 6);
  EXPECT_EQ(ScanBudgetOverruns("", "", since).Count, 0);
  EXPECT_EQ(ScanBudgetOverruns(log + ".missing", "", since).Count, 0);
}

}  // namespace
}  // namespace wispen::gitlink
