// The learning records that approved project memory is built from and
// rendered out of: trace evaluations, candidates, memories, their evidence
// and project, and the status of the store that keeps them. Plain data with
// their JSON mapping (members in the order listed).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::morvellanobserve {

// The trace evidence of a candidate or memory.
struct LearningEvidenceV1 {
  std::string trace_id;                // "trace_id"
  std::vector<std::string> event_ids;  // "event_ids", omitted when empty
  std::string summary;                 // "summary", omitted when empty
  bool redacted = false;               // "redacted", omitted when false
  bool truncated = false;              // "truncated", omitted when false
  std::string content_hash;            // "content_hash", omitted when empty
};

// The project of a learning record.
struct LearningProjectV1 {
  std::string id;          // "id", always written
  std::string path;        // "path", omitted when empty
  std::string remote_url;  // "remote_url", omitted when empty
  std::string branch;      // "branch", omitted when empty
};

// A memory candidate.
struct LearningCandidateV1 {
  std::string schema_version;                // "schema_version"
  std::string id;                            // "id"
  std::string memory_id;                     // "memory_id", omitted when empty
  std::string state;                         // "state"
  std::string kind;                          // "kind"
  std::string title;                         // "title"
  std::string body;                          // "body"
  std::string applicability;                 // "applicability", omitted when empty
  std::vector<std::string> tags;             // "tags", omitted when empty
  LearningProjectV1 project;                 // "project"
  std::string source_evaluation_id;          // "source_evaluation_id", omitted when empty
  std::vector<LearningEvidenceV1> evidence;  // "evidence"
  std::string created_at;                    // "created_at"
  std::string updated_at;                    // "updated_at"
  std::string approved_at;                   // "approved_at", omitted when empty
  std::string rejected_at;                   // "rejected_at", omitted when empty
  std::string superseded_at;                 // "superseded_at", omitted when empty
  std::string superseded_by;                 // "superseded_by", omitted when empty
  std::string review_reason;                 // "review_reason", omitted when empty
};

// An approved memory.
struct LearningMemoryV1 {
  std::string schema_version;                // "schema_version"
  std::string id;                            // "id"
  std::string candidate_id;                  // "candidate_id"
  std::string kind;                          // "kind"
  std::string title;                         // "title"
  std::string body;                          // "body"
  std::string applicability;                 // "applicability", omitted when empty
  std::vector<std::string> tags;             // "tags", omitted when empty
  LearningProjectV1 project;                 // "project"
  std::vector<LearningEvidenceV1> evidence;  // "evidence"
  std::string created_at;                    // "created_at"
  std::string updated_at;                    // "updated_at"
  std::string superseded_by;                 // "superseded_by", omitted when empty
};

template <std::same_as<LearningEvidenceV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"trace_id", &R::trace_id},
                    json::Field{"event_ids", &R::event_ids, json::kOmitEmpty},
                    json::Field{"summary", &R::summary, json::kOmitEmpty},
                    json::Field{"redacted", &R::redacted, json::kOmitEmpty},
                    json::Field{"truncated", &R::truncated, json::kOmitEmpty},
                    json::Field{"content_hash", &R::content_hash, json::kOmitEmpty}};
}

template <std::same_as<LearningProjectV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"id", &R::id}, json::Field{"path", &R::path, json::kOmitEmpty},
                    json::Field{"remote_url", &R::remote_url, json::kOmitEmpty},
                    json::Field{"branch", &R::branch, json::kOmitEmpty}};
}

template <std::same_as<LearningCandidateV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"schema_version", &R::schema_version},
                    json::Field{"id", &R::id},
                    json::Field{"memory_id", &R::memory_id, json::kOmitEmpty},
                    json::Field{"state", &R::state},
                    json::Field{"kind", &R::kind},
                    json::Field{"title", &R::title},
                    json::Field{"body", &R::body},
                    json::Field{"applicability", &R::applicability, json::kOmitEmpty},
                    json::Field{"tags", &R::tags, json::kOmitEmpty},
                    json::Field{"project", &R::project},
                    json::Field{"source_evaluation_id", &R::source_evaluation_id, json::kOmitEmpty},
                    json::Field{"evidence", &R::evidence},
                    json::Field{"created_at", &R::created_at},
                    json::Field{"updated_at", &R::updated_at},
                    json::Field{"approved_at", &R::approved_at, json::kOmitEmpty},
                    json::Field{"rejected_at", &R::rejected_at, json::kOmitEmpty},
                    json::Field{"superseded_at", &R::superseded_at, json::kOmitEmpty},
                    json::Field{"superseded_by", &R::superseded_by, json::kOmitEmpty},
                    json::Field{"review_reason", &R::review_reason, json::kOmitEmpty}};
}

template <std::same_as<LearningMemoryV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"schema_version", &R::schema_version},
                    json::Field{"id", &R::id},
                    json::Field{"candidate_id", &R::candidate_id},
                    json::Field{"kind", &R::kind},
                    json::Field{"title", &R::title},
                    json::Field{"body", &R::body},
                    json::Field{"applicability", &R::applicability, json::kOmitEmpty},
                    json::Field{"tags", &R::tags, json::kOmitEmpty},
                    json::Field{"project", &R::project},
                    json::Field{"evidence", &R::evidence},
                    json::Field{"created_at", &R::created_at},
                    json::Field{"updated_at", &R::updated_at},
                    json::Field{"superseded_by", &R::superseded_by, json::kOmitEmpty}};
}

// One rubric question of an evaluation and its answer.
struct LearningEvaluationQuestionV1 {
  std::string id{};          // "id"
  std::string prompt{};      // "prompt"
  double probability = 0;  // "probability", always written (0 to 1 once normalised)
  double confidence = 0;   // "confidence", omitted when 0
  std::string reason{};      // "reason", omitted when empty
};

// Usage the evaluator reported for one call.
struct LearningEvaluationUsageV1 {
  int64_t input_tokens = 0;          // "input_tokens", omitted when 0
  int64_t output_tokens = 0;         // "output_tokens", omitted when 0
  double cost_usd = 0;               // "cost_usd", omitted when 0
  double credits_remaining_usd = 0;  // "credits_remaining_usd", omitted when 0
};

// The trace an evaluation looked at.
struct LearningTraceRefV1 {
  std::string id{};                                // "id"
  std::string title{};                             // "title", omitted when empty
  TraceHarnessV1 harness{};                        // "harness"
  std::optional<TraceSessionV1> session{};         // "session", omitted when absent
  std::optional<TraceRepositoryV1> repository{};   // "repository", omitted when absent
  std::vector<std::string> event_ids{};            // "event_ids", omitted when empty
};

// The record of one trace evaluation.
struct LearningEvaluationV1 {
  std::string schema_version{};                            // "schema_version"
  std::string id{};                                        // "id"
  std::string status{};                                    // "status": completed, failed, dry_run
  std::string created_at{};                                // "created_at"
  std::string updated_at{};                                // "updated_at"
  LearningProjectV1 project{};                             // "project"
  std::string rubric_version{};                            // "rubric_version"
  std::string rubric_hash{};                               // "rubric_hash"
  std::string evaluator{};                                 // "evaluator"
  std::string evaluator_model{};                           // "evaluator_model", omitted when empty
  bool dry_run = false;                                  // "dry_run", omitted when false
  LearningTraceRefV1 trace{};                              // "trace"
  std::vector<LearningEvaluationQuestionV1> questions{};   // "questions", omitted when empty
  double score = 0;                                      // "score", omitted when 0
  double cost_estimate_usd = 0;                          // "cost_estimate_usd", omitted when 0
  std::optional<LearningEvaluationUsageV1> usage{};        // "usage", omitted when absent
  std::string error{};                                     // "error", omitted when empty
};

// The status of the memory store; every member always written.
struct LearningStatusV1 {
  std::string schema_version{};     // "schema_version"
  std::string path{};               // "path"
  int64_t evaluations = 0;        // "evaluations"
  int64_t candidates = 0;         // "candidates"
  int64_t approved_memories = 0;  // "approved_memories"
  int64_t size_bytes = 0;         // "size_bytes"
};

constexpr auto JsonFields(json::Tag<LearningEvaluationQuestionV1>) {
  using R = LearningEvaluationQuestionV1;
  return json::List{json::Field{"id", &R::id}, json::Field{"prompt", &R::prompt},
                    json::Field{"probability", &R::probability},
                    json::Field{"confidence", &R::confidence, json::kOmitEmpty},
                    json::Field{"reason", &R::reason, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningEvaluationUsageV1>) {
  using R = LearningEvaluationUsageV1;
  return json::List{
      json::Field{"input_tokens", &R::input_tokens, json::kOmitEmpty},
      json::Field{"output_tokens", &R::output_tokens, json::kOmitEmpty},
      json::Field{"cost_usd", &R::cost_usd, json::kOmitEmpty},
      json::Field{"credits_remaining_usd", &R::credits_remaining_usd, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningTraceRefV1>) {
  using R = LearningTraceRefV1;
  return json::List{json::Field{"id", &R::id}, json::Field{"title", &R::title, json::kOmitEmpty},
                    json::Field{"harness", &R::harness},
                    json::Field{"session", &R::session, json::kOmitEmpty},
                    json::Field{"repository", &R::repository, json::kOmitEmpty},
                    json::Field{"event_ids", &R::event_ids, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningEvaluationV1>) {
  using R = LearningEvaluationV1;
  return json::List{json::Field{"schema_version", &R::schema_version},
                    json::Field{"id", &R::id},
                    json::Field{"status", &R::status},
                    json::Field{"created_at", &R::created_at},
                    json::Field{"updated_at", &R::updated_at},
                    json::Field{"project", &R::project},
                    json::Field{"rubric_version", &R::rubric_version},
                    json::Field{"rubric_hash", &R::rubric_hash},
                    json::Field{"evaluator", &R::evaluator},
                    json::Field{"evaluator_model", &R::evaluator_model, json::kOmitEmpty},
                    json::Field{"dry_run", &R::dry_run, json::kOmitEmpty},
                    json::Field{"trace", &R::trace},
                    json::Field{"questions", &R::questions, json::kOmitEmpty},
                    json::Field{"score", &R::score, json::kOmitEmpty},
                    json::Field{"cost_estimate_usd", &R::cost_estimate_usd, json::kOmitEmpty},
                    json::Field{"usage", &R::usage, json::kOmitEmpty},
                    json::Field{"error", &R::error, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningStatusV1>) {
  using R = LearningStatusV1;
  return json::List{json::Field{"schema_version", &R::schema_version},
                    json::Field{"path", &R::path},
                    json::Field{"evaluations", &R::evaluations},
                    json::Field{"candidates", &R::candidates},
                    json::Field{"approved_memories", &R::approved_memories},
                    json::Field{"size_bytes", &R::size_bytes}};
}

}  // namespace wispen::morvellanobserve
