// Trace evaluation: the pinned rubric, the projection and its caps, the exact
// request, the answer rules, and the exchange with a loopback evaluator
// (statuses, redirects, the https rule and the error body's clipping).
#include "internal/learning/evaluate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/intelapi/fake_intel.h"
#include "internal/learning/evaluate_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::learning {
namespace {

using intelapi::FakeIntel;

mo::TraceShowResultV1 Trace(int events) {
  mo::TraceShowResultV1 t;
  t.trace.id = "session:claude_code:s1";
  t.trace.title = "Fix flaky CI";
  t.trace.harness.name = "claude_code";
  for (int i = 1; i <= events; ++i) {
    mo::TraceEventV1 e;
    e.id = "e" + std::to_string(i);
    e.number = i;
    e.type = "prompt";
    e.action = "prompt.submitted";
    e.summary = "step " + std::to_string(i);
    t.events.push_back(e);
  }
  t.range.total_events = events;
  return t;
}

bool Unanswered(const std::vector<mo::LearningEvaluationQuestionV1>& qs) {
  if (qs.size() != Rubric().size()) return false;
  for (size_t i = 0; i < qs.size(); ++i) {
    if (qs[i].id != Rubric()[i].id || qs[i].probability != 0 || !qs[i].reason.empty()) return false;
  }
  return true;
}

EvaluationInput Input(int events = 2) {
  EvaluationInput in;
  in.Project.id = "sha256:p";
  in.Project.path = "/w/p";
  in.Trace = Trace(events);
  return in;
}

class EvaluateTest : public ::testing::Test {
 protected:
  EvaluatorOptions Options() {
    EvaluatorOptions o;
    o.Endpoint = fake_.Base() + "/v1/systemone";
    o.APIKey = "k1";
    o.Timeout = std::chrono::seconds(5);
    return o;
  }
  std::pair<mo::LearningEvaluationV1, Status> Run(const EvaluationInput& in) {
    return Evaluate(context::Context::Background(), Options(), in);
  }

  testutil::Override<sys::Clock> clock_{sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767607200));
  }};
  FakeIntel fake_;
};

TEST(Rubric, HashIsPinned) {
  EXPECT_EQ(RubricHash(),
            "sha256:c5994abb2076e677728ad5380ae738d0370eb9a6c2f6ac882814fe97dc436d97");
  EXPECT_EQ(Rubric().size(), 3u);
  EXPECT_EQ(EvaluationID("sha256:p", "t", RubricHash()),
            idFor("eval", {"sha256:p", "t", RubricHash()}));
}

TEST(Providers, NamesAndDefaults) {
  EvaluatorOptions o;
  o.Provider = "  SubQ ";
  EXPECT_EQ(NormalizeProvider(o.Provider), "subq");
  EXPECT_EQ(providerLabel(o.Provider), "SubQ");
  EXPECT_EQ(evaluatorName(o), "subq:" + std::string(SubQDefaultEndpoint()));
  EXPECT_EQ(modelName(o), "subq-snap-preview");
  o.Provider = "";
  o.Model = "  pinned ";
  EXPECT_EQ(evaluatorName(o), "jev:" + std::string(JevDefaultEndpoint()));
  EXPECT_EQ(modelName(o), "pinned");
  EXPECT_EQ(costPerTrace(o), 0.00035);
  auto bad = ProviderDefaults("foo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(unknown evaluator "foo" (want one of jev, subq))");
  EXPECT_TRUE(std::string(JevDefaultEndpoint()).starts_with("https://"));
  EXPECT_TRUE(std::string(SubQDefaultEndpoint()).ends_with("/v1/systemone"));
}

TEST(Projection, MarkerAndCaps) {
  struct Case {
    int events;
    size_t entries;
    std::string marker;  // summary at position 40, "" for none
  } cases[] = {
      {80, 80, ""},
      {81, 81, "1 events omitted from the middle of this trace"},
      {200, 81, "120 events omitted from the middle of this trace"},
  };
  for (const Case& c : cases) {
    Projection p = BuildProjection(Trace(c.events));
    ASSERT_TRUE(p.Events.has_value());
    ASSERT_EQ(p.Events->size(), c.entries) << c.events;
    const ProjectedEvent& at40 = (*p.Events)[40];
    if (c.marker.empty()) {
      EXPECT_EQ(at40.Number, 41);
    } else {
      EXPECT_EQ(at40.Number, 0);
      EXPECT_EQ(at40.Type, "omitted");
      EXPECT_EQ(at40.Summary, c.marker);
      EXPECT_EQ((*p.Events)[39].Number, 40);
      EXPECT_EQ((*p.Events)[41].Number, c.events - 39);
      EXPECT_EQ(p.Events->back().Number, c.events);
    }
  }
  EXPECT_EQ(json::Marshal(BuildProjection(Trace(0))),
            R"({"trace_id":"session:claude_code:s1","title":"Fix flaky CI",)"
            R"("harness":"claude_code","events":null})");

  mo::TraceShowResultV1 t = Trace(3);
  t.trace.repository = mo::TraceRepositoryV1{"", "main", "", "  /w/p "};
  t.events[0].content = mo::TraceContentV1{};
  t.events[0].content->text = "  \n ";
  t.events[0].command = mo::TraceCommandV1{};
  t.events[0].command->command = "make test";
  t.events[1].summary = "";
  t.events[2].title = "password=hunter2 " + std::string(2000, 'x');
  Projection p = BuildProjection(t);
  EXPECT_EQ(p.Repository, "/w/p");
  EXPECT_EQ((*p.Events)[0].Content, "make test");
  EXPECT_EQ(json::Marshal((*p.Events)[1]), R"({"number":2,"type":"prompt","action":"prompt.submitted"})");
  const std::string& title = (*p.Events)[2].Title;
  EXPECT_LE(title.size(), 1200u);
  EXPECT_TRUE(title.starts_with("password=[REDACTED] xxx")) << title.substr(0, 40);
  EXPECT_TRUE(title.ends_with("...[truncated]"));
}

TEST(Request, ExactBytes) {
  EvaluatorOptions o;
  mo::TraceShowResultV1 t = Trace(1);
  t.trace.title = "a<b";
  const std::string q1 = "Did the trace complete the user's engineering task successfully?";
  const std::string crit =
      R"("criteria":{"false":"The trace does not satisfy this criterion.","true":"The trace satisfies this criterion."}})";
  EXPECT_EQ(
      EncodeEvaluatorRequest(o, BuildProjection(t)),
      R"({"model":"jev-latest","state":{"rubric_hash":")" + RubricHash() +
          R"(","rubric_version":"wispen.learning.rubric.v1","trace":{"trace_id":"session:claude_code:s1","title":"a\u003cb","harness":"claude_code","events":[{"number":1,"type":"prompt","action":"prompt.submitted","summary":"step 1"}]}},)"
          R"("questions":{"evidence_supported":{"type":"noul","instructions":"Is the reusable lesson supported by concrete events in the trace?",)" +
          crit +
          R"(,"reusable_correction":{"type":"noul","instructions":"Does the trace contain a correction or debugging pattern that future agents should reuse?",)" +
          crit + R"(,"task_success":{"type":"noul","instructions":")" + q1 + "\"," + crit + "}}");
}

TEST(Answers, Normalisation) {
  std::vector<mo::LearningEvaluationQuestionV1> in = {
      {"task_success", "", 1.7, 0.4, "  NOUL "},
      {"reusable_correction", "", -0.2, 0, "first\n  line\r\nsecond"},
      {"foreign", "", 1, 0, ""},
      {"task_success", "", 1.7, 0.5, " Noul"},
  };
  auto out = normalizeQuestionResults(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].probability, 1);
  EXPECT_EQ(out[0].confidence, 0.5);
  EXPECT_EQ(out[0].reason, "");
  EXPECT_EQ(out[0].prompt, Rubric()[0].prompt);
  EXPECT_EQ(out[1].probability, 0);
  EXPECT_EQ(out[1].reason, "first line second");
  EXPECT_EQ(out[2].id, "evidence_supported");
  EXPECT_EQ(out[2].probability, 0);
  EXPECT_EQ(evaluationScore({}), 0);
}

TEST_F(EvaluateTest, AnswerForms) {
  struct Case {
    std::string body;
    std::vector<double> probabilities;
    double score, cost;
    std::string model;
  } cases[] = {
      {R"({"model":"jev-x","answers":{"task_success":{"noul":0.9,"probability":0.1},"bogus":{"noul":1}},"usage":{"cost_usd":0.002},"cost_estimate_usd":0.001})",
       {0.9, 0, 0}, 0.3, 0.001, "jev-x"},
      {R"({"ANSWERS":{"task_success":{"Probability":0.5,"score":0.1}},"Score":0.6,"Usage":{"cost_usd":0.002}})",
       {0.5, 0, 0}, 0.6, 0.002, "jev-latest"},
      {R"({"answers":{"evidence_supported":{"score":0.3}},"score":3})", {0, 0, 0.3}, 3, 0.00035,
       "jev-latest"},
      {R"({"answers":{"x":{"noul":1}},"results":[{"id":"reusable_correction","probability":0.6}]})",
       {0, 0.6, 0}, 0.2, 0.00035, "jev-latest"},
      {R"({"questions":[{"id":"task_success","probability":0.95}],"results":[{"id":"reusable_correction","probability":1}]})",
       {0.95, 0, 0}, 0.95 / 3, 0.00035, "jev-latest"},
  };
  for (const Case& c : cases) {
    fake_.Answer(200, c.body);
    auto [e, st] = Run(Input());
    ASSERT_TRUE(st) << c.body << ": " << st.error().Message();
    EXPECT_EQ(e.status, "completed");
    ASSERT_EQ(e.questions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(e.questions[i].probability, c.probabilities[i]) << c.body;
    EXPECT_DOUBLE_EQ(e.score, c.score) << c.body;
    EXPECT_DOUBLE_EQ(e.cost_estimate_usd, c.cost) << c.body;
    EXPECT_EQ(e.evaluator_model, c.model);
  }
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/systemone");
  EXPECT_EQ(seen[0].authorization, "Bearer k1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, EncodeEvaluatorRequest(Options(), BuildProjection(Input().Trace)));
}

TEST_F(EvaluateTest, TheRecord) {
  fake_.Answer(200, R"({"answers":{"task_success":{"noul":1}}})");
  EvaluationInput in = Input(3);
  auto [e, st] = Run(in);
  ASSERT_TRUE(st);
  EXPECT_EQ(e.schema_version, "wispen.learning.v1");
  EXPECT_EQ(e.id, EvaluationID("sha256:p", "session:claude_code:s1", RubricHash()));
  EXPECT_EQ(e.created_at, "2026-01-05T10:00:00Z");
  EXPECT_EQ(e.updated_at, e.created_at);
  EXPECT_EQ(e.evaluator, "jev:" + Options().Endpoint);
  EXPECT_EQ(e.rubric_version, "wispen.learning.rubric.v1");
  EXPECT_EQ(e.trace.event_ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(e.project.path, "/w/p");
  EXPECT_EQ(e.error, "");

  // A dry run sends nothing and keeps zero answers.
  in.DryRun = true;
  auto [d, dst] = Run(in);
  ASSERT_TRUE(dst);
  EXPECT_EQ(d.status, "dry_run");
  EXPECT_TRUE(d.dry_run);
  EXPECT_TRUE(Unanswered(d.questions));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(fake_.Requests().size(), 1u);

  EvaluationPreview p = Preview(in, EvaluatorOptions{.Provider = "subq"});
  EXPECT_EQ(json::Marshal(p),
            R"({"trace_id":"session:claude_code:s1","title":"Fix flaky CI","event_count":3,)"
            R"("estimated_calls":1,"estimated_cost_usd":0.00035,"reason":"explicit evaluation )"
            R"(command; hooks and collectors do not call SubQ","project":{"id":"sha256:p","path":"/w/p"}})");
}

TEST_F(EvaluateTest, Failures) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  } cases[] = {
      {401, "bad key\n", {}, "Jev endpoint returned 401 Unauthorized: bad key"},
      {302, "moved", {{"Location", "/elsewhere"}}, "Jev endpoint returned 302 Found: moved"},
      {500, "upstream said: key k1 is wrong\u2028k1",
       {},
       "Jev endpoint returned 500 Internal Server Error: upstream said: key [REDACTED] is wrong "
       "[REDACTED]"},
      {200, "{}", {}, "Jev response did not include answers, questions, or results"},
      {200, R"({"answers":{"task_success":{"noul":0.9}})", {}, ""},  // cut: decoding fails
  };
  for (const Case& c : cases) {
    fake_.Answer(c.status, c.body, c.headers);
    auto [e, st] = Run(Input());
    ASSERT_FALSE(st) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.error, st.error().Message());
    EXPECT_EQ(e.score, 0);
    EXPECT_EQ(e.cost_estimate_usd, 0.00035);
    EXPECT_TRUE(Unanswered(e.questions));
  }
  // The redirect was not followed: one request per case.
  EXPECT_EQ(fake_.Requests().size(), std::size(cases));

  // Plain http off loopback is refused before anything is sent.
  EvaluatorOptions o = Options();
  o.Endpoint = "http://evaluator.invalid/v1/systemone";
  auto [e, st] = Evaluate(context::Context::Background(), o, Input());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Jev endpoint \"http://evaluator.invalid/v1/systemone\" must use https (plain http is "
            "allowed only for loopback hosts)");
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(fake_.Requests().size(), std::size(cases));
}

TEST(ErrorBody, Clipped) {
  EXPECT_EQ(evaluatorErrorBody("bad key", ""), "bad key");
  EXPECT_EQ(evaluatorErrorBody("a\x1b[31m\u202eb\tc", ""), "a [31m b c");
  std::string long_body(400, 'z');
  std::string clipped = evaluatorErrorBody(long_body, "");
  EXPECT_EQ(clipped, std::string(299, 'z') + "\u2026");
  // The key is replaced before the cut, so no part of it survives at the edge.
  EXPECT_EQ(evaluatorErrorBody(std::string(295, 'z') + "secret-key", "secret-key"),
            std::string(295, 'z') + "[RED\u2026");
}

}  // namespace
}  // namespace wispen::learning
