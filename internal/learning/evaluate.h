// Trace evaluation and memory skills. A recorded trace is projected into a
// compact, cleaned and redacted form and posted once to an outside trace
// evaluator (Jev or SubQ) with a fixed three-question rubric; the answer
// becomes an evaluation record. Approved memory is written into a project as
// an Agent Skill file and the installed skills are checked against the store.
// Nothing here runs unless a person asks: hooks and collectors never call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/learning/learning.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/learning/learning_records.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::learning {

// ---- Evaluation ----

inline constexpr std::string_view kRubricVersion = "wispen.learning.rubric.v1";
// The per-trace estimate used when none (or a value not above 0) is set.
inline constexpr double kDefaultCostPerTraceUSD = 0.00035;
// At most this many answer bytes are read.
inline constexpr uint64_t kMaxEvaluatorAnswerBytes = 2u << 20;
// The cap of every projected text, in bytes.
inline constexpr int kProjectionTextBytes = 1200;

// Settings of one run. Passed by value; blank fields take the provider's
// defaults when used.
struct EvaluatorOptions {
  std::string Provider{};   // "jev" or "subq" (any case, blank: jev)
  std::string Endpoint{};   // full URL posted to; blank: the provider's default
  std::string APIKey{};     // bearer key; empty sends no Authorization header
  std::string Model{};      // blank: the provider's default model
  double CostPerTraceUSD = 0;                 // 0 or less: 0.00035
  std::chrono::nanoseconds Timeout{0};        // 0 or less: 10 seconds
};

// One trace to evaluate.
struct EvaluationInput {
  mo::LearningProjectV1 Project{};
  mo::TraceShowResultV1 Trace{};
  bool DryRun = false;
};

// One event as the evaluator sees it.
struct ProjectedEvent {
  int64_t Number = 0;
  std::string Type{};
  std::string Action{};
  std::string Title{};    // cleaned; omitted when empty
  std::string Summary{};  // cleaned; omitted when empty
  std::string Content{};  // cleaned content text, else command text; omitted when empty
};

struct ProjectedQuestion {
  std::string ID{};
  std::string Prompt{};
};

// What the evaluator is shown of a trace.
struct Projection {
  std::string TraceID{};
  std::string Title{};
  std::string Harness{};
  std::string Repository{};
  // nullopt (written as null) when the trace has no events.
  std::optional<std::vector<ProjectedEvent>> Events{};
  // The rubric's questions; never written to JSON.
  std::vector<ProjectedQuestion> Questions{};
};

// One line of a dry run.
struct EvaluationPreview {
  std::string TraceID{};
  std::string Title{};
  int64_t EventCount = 0;  // the trace's total event count
  int64_t EstimatedCalls = 1;
  double EstimatedCostUSD = 0;
  std::string Reason{};
  mo::LearningProjectV1 Project{};
};

// The rubric's three questions in order, with zero answers.
const std::vector<mo::LearningEvaluationQuestionV1>& Rubric();
// "sha256:" and the hex SHA-256 of the rubric's compact JSON.
std::string RubricHash();

// Trimmed and lower-cased; blank gives "jev".
std::string NormalizeProvider(std::string_view name);
// The default endpoint and model of the provider; anything but jev and subq
// fails with "unknown evaluator "<name>" (want one of jev, subq)".
Result<std::pair<std::string, std::string>> ProviderDefaults(std::string_view name);
// "SubQ" for subq, "Jev" otherwise.
std::string providerLabel(std::string_view name);
std::string defaultEndpoint(const EvaluatorOptions& options);
std::string modelName(const EvaluatorOptions& options);
// Normalised provider, ":", the endpoint (or the default one).
std::string evaluatorName(const EvaluatorOptions& options);
double costPerTrace(const EvaluatorOptions& options);

// Trimmed; empty stays empty; otherwise redacted and cut to 1200 bytes.
std::string cleanText(std::string_view text);
// At most 81 entries: above 80 events, the first 40, a marker, the last 40.
Projection BuildProjection(const mo::TraceShowResultV1& trace);
// The compact JSON request body posted for a projection.
std::string EncodeEvaluatorRequest(const EvaluatorOptions& options, const Projection& projection);

// One answer of the evaluator's answers map.
struct JevAnswer {
  std::string Type{};
  std::string Choice{};
  std::map<std::string, double> Probabilities{};
  std::optional<double> Noul{};
  std::optional<double> Probability{};
  std::optional<double> Score{};
  double Confidence = 0;
};

// The evaluator's answer; every member optional, keys matched in any case.
struct JevResponse {
  std::string Model{};
  std::map<std::string, JevAnswer> Answers{};
  std::optional<mo::LearningEvaluationUsageV1> Usage{};
  std::vector<mo::LearningEvaluationQuestionV1> Questions{};
  std::vector<mo::LearningEvaluationQuestionV1> Results{};
  std::optional<double> Score{};
  std::optional<double> CostEstimateUSD{};
};

// Decodes an answer body (keys in any letter case, unknown keys ignored).
Result<JevResponse> DecodeEvaluatorAnswer(std::string_view body);

// The question list of an answers map: one entry per rubric id present,
// probability from noul, else probability, else score.
std::vector<mo::LearningEvaluationQuestionV1> questionsFromJevAnswers(
    const std::map<std::string, JevAnswer>& answers);
// Always the three rubric questions, probabilities clamped to 0..1, reasons
// on one line, cleaned.
std::vector<mo::LearningEvaluationQuestionV1> normalizeQuestionResults(
    const std::vector<mo::LearningEvaluationQuestionV1>& results);
// The mean probability; 0 for an empty list.
double evaluationScore(const std::vector<mo::LearningEvaluationQuestionV1>& questions);

// Refuses an endpoint the key and trace must not travel to: anything but
// https, except plain http to a loopback host.
Status checkEvaluatorEndpoint(std::string_view label, std::string_view endpoint);
// An error answer's body fit to store and print: every occurrence of the
// key replaced by "[REDACTED]", then one line of at most 300 code points.
std::string evaluatorErrorBody(std::string_view body, std::string_view api_key);

// Evaluates one trace: one request at most, never retried. The record is
// returned on every path (status completed, failed or dry_run) so that the
// caller can store it; the error is the failure, if any.
std::pair<mo::LearningEvaluationV1, Status> Evaluate(const context::Context& ctx,
                                                     EvaluatorOptions options,
                                                     const EvaluationInput& input);
// The expected call and cost of one input; no network, nothing written.
EvaluationPreview Preview(const EvaluationInput& input, const EvaluatorOptions& options);

// ---- Skills ----

// A skill written (or, for a preview, only rendered).
struct SkillInstallResult {
  std::string Path{};
  std::string Slug{};
  bool Written = false;
  std::string Content{};
};

// A memory skill found in a project.
struct InstalledSkill {
  std::string Path{};
  std::string Slug{};
  std::string MemoryID{};
  std::string CandidateID{};
  std::string Status{};  // current, stale, superseded or missing
  std::string SupersededBy{};
  std::string ExpectedSlug{};
  std::string ReplacementCandidateID{};
  std::string ReplacementSlug{};
};

std::string SkillSlug(const mo::LearningMemoryV1& memory);
std::string RenderSkill(const mo::LearningCandidateV1& candidate,
                        const mo::LearningMemoryV1& memory);
// ".agents/skills/<slug>/SKILL.md".
std::string LearningSkillPath(std::string_view slug);

// The approved candidate and its memory in effect. Errors: "candidate not
// found: <id>", "approved memory not found: <memory id>" (missing or
// superseded), "candidate <id> is not approved".
Result<std::pair<mo::LearningCandidateV1, mo::LearningMemoryV1>> CandidateMemoryForSkill(
    const Store& store, std::string_view candidate_id);
// Writes the skill file under the root (blank: the memory's, then the
// candidate's project path). Without force an existing file fails with
// "skill already exists: <path> (use --force to overwrite)". Never writes
// through a symbolic link: ".agents", "skills", the slug folder or SKILL.md
// being one fails with "refusing to write a skill through a symbolic link:
// <path>". The file is written whole to a temporary file beside it (0644)
// and renamed over SKILL.md.
Result<SkillInstallResult> InstallSkill(std::string_view root, bool force,
                                        const mo::LearningCandidateV1& candidate,
                                        const mo::LearningMemoryV1& memory);
// The memory skills under root/.agents/skills in name order; empty (not an
// error) when the folder does not exist. Stops at the first store or read
// failure.
Result<std::vector<InstalledSkill>> ListInstalledSkills(const Store& store, std::string_view root);
// Follows superseded_by from `memory`; not found when a link is missing or
// the chain loops.
Result<std::optional<mo::LearningMemoryV1>> memoryInEffect(const Store& store,
                                                           const mo::LearningMemoryV1& memory);
// The memory id and candidate id of a skill file's front matter ("" each
// when absent or not text).
std::pair<std::string, std::string> skillProvenance(std::string_view bytes);

}  // namespace wispen::learning
