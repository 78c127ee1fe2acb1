// JSON field lists of the evaluation and skill records, and the evaluator's
// request form; included only by the files that encode or decode them.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "internal/learning/evaluate.h"
#include "lib/json/mapping.h"

namespace wispen::learning {

constexpr auto JsonFields(json::Tag<ProjectedEvent>) {
  using R = ProjectedEvent;
  return json::List{json::Field{"number", &R::Number},
                    json::Field{"type", &R::Type},
                    json::Field{"action", &R::Action},
                    json::Field{"title", &R::Title, json::kOmitEmpty},
                    json::Field{"summary", &R::Summary, json::kOmitEmpty},
                    json::Field{"content", &R::Content, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Projection>) {
  using R = Projection;
  return json::List{json::Field{"trace_id", &R::TraceID},
                    json::Field{"title", &R::Title, json::kOmitEmpty},
                    json::Field{"harness", &R::Harness, json::kOmitEmpty},
                    json::Field{"repository", &R::Repository, json::kOmitEmpty},
                    json::Field{"events", &R::Events}};
}

constexpr auto JsonFields(json::Tag<EvaluationPreview>) {
  using R = EvaluationPreview;
  return json::List{json::Field{"trace_id", &R::TraceID},
                    json::Field{"title", &R::Title, json::kOmitEmpty},
                    json::Field{"event_count", &R::EventCount},
                    json::Field{"estimated_calls", &R::EstimatedCalls},
                    json::Field{"estimated_cost_usd", &R::EstimatedCostUSD},
                    json::Field{"reason", &R::Reason, json::kOmitEmpty},
                    json::Field{"project", &R::Project}};
}

constexpr auto JsonFields(json::Tag<JevAnswer>) {
  using R = JevAnswer;
  return json::List{json::Field{"type", &R::Type, json::kOmitEmpty},
                    json::Field{"choice", &R::Choice, json::kOmitEmpty},
                    json::Field{"probabilities", &R::Probabilities, json::kOmitEmpty},
                    json::Field{"noul", &R::Noul, json::kOmitEmpty},
                    json::Field{"probability", &R::Probability, json::kOmitEmpty},
                    json::Field{"score", &R::Score, json::kOmitEmpty},
                    json::Field{"confidence", &R::Confidence, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<JevResponse>) {
  using R = JevResponse;
  return json::List{json::Field{"model", &R::Model, json::kOmitEmpty},
                    json::Field{"answers", &R::Answers, json::kOmitEmpty},
                    json::Field{"usage", &R::Usage, json::kOmitEmpty},
                    json::Field{"questions", &R::Questions, json::kOmitEmpty},
                    json::Field{"results", &R::Results, json::kOmitEmpty},
                    json::Field{"score", &R::Score, json::kOmitEmpty},
                    json::Field{"cost_estimate_usd", &R::CostEstimateUSD, json::kOmitEmpty}};
}

// One question of the request.
struct JevQuestion {
  std::string Type{};
  std::string Instructions{};
  std::map<std::string, std::string> Criteria{};
};

constexpr auto JsonFields(json::Tag<JevQuestion>) {
  using R = JevQuestion;
  return json::List{json::Field{"type", &R::Type}, json::Field{"instructions", &R::Instructions},
                    json::Field{"criteria", &R::Criteria, json::kOmitEmpty}};
}

// The request's state map. Its three keys are fixed, so it is a record whose
// members are declared in byte order of their keys: the bytes are those of
// the map.
struct JevState {
  std::string RubricHash{};
  std::string RubricVersion{};
  Projection Trace{};
};

constexpr auto JsonFields(json::Tag<JevState>) {
  using R = JevState;
  return json::List{json::Field{"rubric_hash", &R::RubricHash},
                    json::Field{"rubric_version", &R::RubricVersion},
                    json::Field{"trace", &R::Trace}};
}

struct JevRequest {
  std::string Model{};
  JevState State{};
  std::map<std::string, JevQuestion> Questions{};
};

constexpr auto JsonFields(json::Tag<JevRequest>) {
  using R = JevRequest;
  return json::List{json::Field{"model", &R::Model, json::kOmitEmpty},
                    json::Field{"state", &R::State}, json::Field{"questions", &R::Questions}};
}

constexpr auto JsonFields(json::Tag<SkillInstallResult>) {
  using R = SkillInstallResult;
  return json::List{json::Field{"path", &R::Path}, json::Field{"slug", &R::Slug},
                    json::Field{"written", &R::Written},
                    json::Field{"content", &R::Content, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<InstalledSkill>) {
  using R = InstalledSkill;
  return json::List{
      json::Field{"path", &R::Path},
      json::Field{"slug", &R::Slug},
      json::Field{"memory_id", &R::MemoryID},
      json::Field{"candidate_id", &R::CandidateID, json::kOmitEmpty},
      json::Field{"status", &R::Status},
      json::Field{"superseded_by", &R::SupersededBy, json::kOmitEmpty},
      json::Field{"expected_slug", &R::ExpectedSlug, json::kOmitEmpty},
      json::Field{"replacement_candidate_id", &R::ReplacementCandidateID, json::kOmitEmpty},
      json::Field{"replacement_slug", &R::ReplacementSlug, json::kOmitEmpty}};
}

}  // namespace wispen::learning
