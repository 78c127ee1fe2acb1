// Memory candidates: the promotion rule, the two builders and the reviews,
// each one transaction, also with several processes on one store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/learning/learning.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::learning {
namespace {

namespace fs = std::filesystem;

mo::LearningEvaluationV1 Evaluation(std::string status, double task, double score,
                                    std::string title = "Fix flaky login test") {
  mo::LearningEvaluationV1 e;
  e.id = "eval_1";
  e.status = std::move(status);
  e.score = score;
  e.trace.id = "session:claude_code:s1";
  e.trace.title = std::move(title);
  e.trace.harness.name = "claude_code";
  e.trace.event_ids = {"e1", "e2"};
  e.project.id = "sha256:p";
  for (auto [id, p] : {std::pair{"task_success", task}, std::pair{"reusable_correction", 0.25},
                       std::pair{"evidence_supported", 1.0}}) {
    mo::LearningEvaluationQuestionV1 q;
    q.id = id;
    q.probability = p;
    e.questions.push_back(q);
  }
  return e;
}

TEST(Promotion, Decisions) {
  struct Case {
    mo::LearningEvaluationV1 e;
    bool want;
    std::string reason;
  } cases[] = {
      {Evaluation("failed", 1, 1), false, "evaluation status is failed, not completed"},
      {Evaluation("completed", 0.5, 0.6), true, ""},
      {Evaluation("completed", 0.4999, 0.9), false, "task_success 0.4999 is below 0.50"},
      {Evaluation("completed", 0.49, 0.9), false, "task_success 0.49 is below 0.50"},
      {Evaluation("completed", 0.9, 0.55), false, "score 0.55 is below 0.60"},
      {Evaluation("completed", 0.9, 0.59999999), false, "score 0.59999999 is below 0.60"},
  };
  for (const Case& c : cases) {
    auto [promoted, reason] = PromotionDecision(c.e);
    EXPECT_EQ(promoted, c.want) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  mo::LearningEvaluationV1 unanswered = Evaluation("completed", 1, 1);
  unanswered.questions.erase(unanswered.questions.begin());
  EXPECT_EQ(PromotionDecision(unanswered).second, "task_success was not answered");
  EXPECT_FALSE(CandidateFromEvaluation(unanswered));
}

TEST(Promotion, KindsAndTitles) {
  struct Case {
    std::string title, kind, candidate_title;
  } cases[] = {
      {"Update CONTRIBUTING conventions", "convention",
       "convention: Update CONTRIBUTING conventions"},
      {"Release process after failing test", "workflow",
       "workflow: Release process after failing test"},
      {"Beware the pitfall", "gotcha", "gotcha: Beware the pitfall"},
      {"Add a prefix", "debugging_pattern", "debugging pattern: Add a prefix"},
      {"Rename things", "correction", "correction: Rename things"},
      {"", "correction", "correction: session:claude_code:s1"},
  };
  for (const Case& c : cases) {
    mo::LearningEvaluationV1 e = Evaluation("completed", 1, 1, c.title);
    EXPECT_EQ(candidateKind(e), c.kind) << c.title;
    EXPECT_EQ(candidateTitle(c.kind, e), c.candidate_title);
  }
}

TEST(Promotion, CandidateFromEvaluation) {
  mo::LearningEvaluationV1 e = Evaluation("completed", 0.9, 0.8);
  e.questions[0].reason = "  NOUL ";
  e.questions[1].reason = "Retry with a clean cache.";
  auto c = CandidateFromEvaluation(e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, "debugging_pattern");
  EXPECT_EQ(c->body,
            "Reusable lesson extracted from a reviewed Wispen trace.\n\nEvaluator rationale:\n"
            "- reusable_correction: Retry with a clean cache.\n\nTrace: session:claude_code:s1\n"
            "Harness: claude_code\nObserved workflow: Fix flaky login test\n\nEvaluation signals:\n"
            "- task_success: 0.90\n- reusable_correction: 0.25\n- evidence_supported: 1.00");
  EXPECT_EQ(c->tags, (std::vector<std::string>{"wispen", "debugging_pattern", "claude_code"}));
  EXPECT_EQ(c->applicability, std::string(kApplicabilityAnyHarness));
  EXPECT_EQ(c->source_evaluation_id, "eval_1");
  ASSERT_EQ(c->evidence.size(), 1u);
  EXPECT_EQ(c->evidence[0].event_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(c->id, CandidateID(*c));

  e.questions[1].reason = "";
  e.trace.harness.name = "";
  e.trace.title = "";
  c = CandidateFromEvaluation(e);
  ASSERT_TRUE(c);
  EXPECT_EQ(
      c->body,
      "Wispen trace flagged for review by evaluation scores.\n\nThe evaluator returned scores "
      "with no rationale, so no lesson text was extracted. Review the source trace before "
      "approving.\n\nTrace: session:claude_code:s1\n\nEvaluation signals:\n"
      "- task_success: 0.90\n- reusable_correction: 0.25\n- evidence_supported: 1.00");
  EXPECT_EQ(c->applicability, std::string(kApplicabilitySimilarTask));
  EXPECT_EQ(c->tags, (std::vector<std::string>{"wispen", "correction"}));
}

TEST(Review, ApprovedTags) {
  const std::vector<std::string> defaults = {"wispen", "gotcha", " x "};
  struct Case {
    std::vector<std::string> edits, want;
  } cases[] = {
      {{" ", ""}, defaults},
      {{"a", " a ", "B"}, {"a", "B"}},
      {{"b", "B"}, {"b", "B"}},
  };
  for (const Case& c : cases) EXPECT_EQ(approvedTags(c.edits, defaults), c.want);
}

TEST(Review, HandWrittenCandidateChecks) {
  mo::TraceShowResultV1 trace;
  trace.trace.id = "t1";
  mo::LearningProjectV1 project;
  project.id = "sha256:p";
  struct Case {
    std::string trace_id;
    ApprovalEdits edits;
    std::string want;
  } cases[] = {
      {" ", {.Title = "t", .Body = "b", .Kind = "gotcha"}, "trace id is required"},
      {"t1",
       {.Title = "t", .Body = "b"},
       "--kind is required (want one of workflow, correction, debugging_pattern, gotcha, "
       "convention)"},
      {"t1",
       {.Title = "t", .Body = "b", .Kind = "Gotcha"},
       "unknown memory kind \"Gotcha\" (want one of workflow, correction, debugging_pattern, "
       "gotcha, convention)"},
      {"t1", {.Title = " ", .Body = "b", .Kind = "gotcha"}, "--title is required"},
      {"t1",
       {.Title = "t", .Body = " \n\t", .Kind = "gotcha"},
       "a body is required; pass --body or --body-file"},
  };
  for (const Case& c : cases) {
    trace.trace.id = c.trace_id;
    auto r = CandidateFromTrace(project, trace, c.edits);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

class ReviewStoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    store_ = Store((TempDir() / "memory.db").string());
  }
  mo::LearningCandidateV1 Insert(const std::string& title,
                                 const std::string& project = "sha256:p") {
    mo::TraceShowResultV1 trace;
    trace.trace.id = "session:claude_code:s1";
    trace.trace.title = "Fix flaky CI";
    trace.trace.harness.name = "claude_code";
    trace.events.resize(1);
    trace.events[0].id = "e1";
    mo::LearningProjectV1 p;
    p.id = project;
    p.path = "/p";
    auto c =
        CandidateFromTrace(p, trace, {.Title = title, .Body = "\n\n  lesson\n", .Kind = "gotcha"});
    EXPECT_TRUE(c);
    auto stored = store_.InsertCandidate(*c);
    EXPECT_TRUE(stored) << stored.error().Message();
    return *stored;
  }
  Store store_;
};

TEST_F(ReviewStoreTest, ApproveRejectAndSupersede) {
  mo::LearningCandidateV1 a = Insert("first");
  EXPECT_EQ(a.body, "\n\n  lesson");
  auto approved = ApproveCandidateWithEdits(store_, a.id, " good ", {});
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->memory.id, MemoryID("sha256:p", a.id, "gotcha", "first"));
  EXPECT_EQ(approved->memory.body, "lesson");
  EXPECT_EQ(approved->memory.tags, a.tags);
  EXPECT_EQ(approved->candidate.state, "approved");
  EXPECT_EQ(approved->candidate.memory_id, approved->memory.id);
  EXPECT_EQ(approved->candidate.review_reason, "good");
  EXPECT_EQ(approved->candidate.body, a.body) << "edits go only into the memory";

  auto twice = ApproveCandidateWithEdits(store_, a.id, "", {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "candidate " + a.id + " is approved, not candidate");
  auto bad_kind = ApproveCandidateWithEdits(store_, "candidate_none", "", {.Kind = "recipe"});
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().Message().substr(0, 30), "unknown memory kind \"recipe\" (");
  auto missing = RejectCandidate(store_, "candidate_none", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "candidate not found: candidate_none");

  mo::LearningCandidateV1 b = Insert("second");
  auto edited = ApproveCandidateWithEdits(
      store_, b.id, "", {.Title = " Better ", .Body = " new ", .Kind = "workflow", .Tags = {"x"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->memory.title, "Better");
  EXPECT_EQ(edited->memory.kind, "workflow");
  EXPECT_EQ(edited->memory.tags, (std::vector<std::string>{"x"}));

  // Another project's memory is refused and nothing changes.
  mo::LearningCandidateV1 foreign = Insert("foreign", "sha256:q");
  auto foreign_memory = ApproveCandidateWithEdits(store_, foreign.id, "", {});
  ASSERT_TRUE(foreign_memory);
  struct Refusal {
    std::string replacement, want;
  } refusals[] = {
      {" ", "replacement memory id is required"},
      {"memory_none", "replacement memory not found: memory_none"},
      {foreign_memory->memory.id, "replacement memory belongs to a different project"},
      {approved->memory.id, "replacement memory is this candidate's own memory"},
  };
  for (const Refusal& r : refusals) {
    auto st = SupersedeCandidate(store_, a.id, r.replacement, "");
    ASSERT_FALSE(st) << r.want;
    EXPECT_EQ(st.error().Message(), r.want);
  }
  auto unchanged = store_.GetCandidate(a.id);
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->state, "approved");

  auto superseded = SupersedeCandidate(store_, a.id, edited->memory.id, "newer");
  ASSERT_TRUE(superseded) << superseded.error().Message();
  EXPECT_EQ(superseded->state, "superseded");
  EXPECT_EQ(superseded->superseded_by, edited->memory.id);
  EXPECT_EQ(superseded->memory_id, approved->memory.id) << "kept";
  auto old = store_.GetMemory(approved->memory.id);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->superseded_by, edited->memory.id);
  auto in_effect = store_.ListMemories({.ProjectID = "sha256:p"});
  ASSERT_TRUE(in_effect);
  ASSERT_EQ(in_effect->size(), 1u);
  EXPECT_EQ(in_effect->front().id, edited->memory.id);

  mo::LearningCandidateV1 c = Insert("third");
  auto rejected = RejectCandidate(store_, c.id, "no");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->state, "rejected");
  auto again = SupersedeCandidate(store_, c.id, edited->memory.id, "");
  ASSERT_TRUE(again) << "any state can be superseded";
}

TEST_F(ReviewStoreTest, ConcurrentProcessesLeaveEveryCandidateInOneState) {
  constexpr int kPerWorker = 12;
  std::vector<std::string> ids;
  for (int i = 0; i < kPerWorker; ++i) ids.push_back(Insert("c" + std::to_string(i)).id);
  const std::string errors_path = (TempDir() / "errors").string();
  std::vector<pid_t> children;
  for (int worker = 0; worker < 4; ++worker) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string failures;
      for (int i = 0; i < kPerWorker; ++i) {
        const std::string& id = ids[(i + worker * 3) % kPerWorker];
        Status st;
        if (worker == 0 || worker == 1) {
          auto r = ApproveCandidateWithEdits(store_, id, "", {});
          if (!r) st = r.error();
        } else if (worker == 2) {
          auto r = RejectCandidate(store_, id, "");
          if (!r) st = r.error();
        } else {
          mo::LearningCandidateV1 fresh;
          fresh.kind = "gotcha";
          fresh.title = "new" + std::to_string(i);
          fresh.body = "b";
          fresh.project.id = "sha256:p";
          auto r = store_.InsertCandidate(fresh);
          if (!r) st = r.error();
        }
        if (!st && st.error().Message().find(", not candidate") == std::string::npos) {
          failures += st.error().Message() + "\n";
        }
      }
      if (!failures.empty()) (void)sys::WriteFile(errors_path + std::to_string(worker), failures);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int worker = 0; worker < 4; ++worker) {
    fs::path f = errors_path + std::to_string(worker);
    EXPECT_FALSE(fs::exists(f)) << testutil::ReadFileOrDie(f);
  }
  auto all = store_.ListCandidates({.Limit = 500});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(2 * kPerWorker));
  std::map<std::string, int> states;
  for (const auto& c : *all) ++states[c.state];
  EXPECT_EQ(states["approved"] + states["rejected"], kPerWorker);
  EXPECT_EQ(states["candidate"], kPerWorker);
  auto memories = store_.ListMemories({.Limit = 500});
  ASSERT_TRUE(memories);
  EXPECT_EQ(static_cast<int>(memories->size()), states["approved"]);
}

}  // namespace
}  // namespace wispen::learning
