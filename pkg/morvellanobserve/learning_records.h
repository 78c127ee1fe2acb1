// The learning records that approved project memory is built from and
// rendered out of: candidates, memories and their evidence and project.
// Plain data with their JSON mapping (members in the order listed).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/mapping.h"

namespace wispen::morvellanobserve {

// The trace evidence of a candidate or memory.
struct LearningEvidenceV1 {
  std::string TraceID;                // "trace_id"
  std::vector<std::string> EventIDs;  // "event_ids", omitted when empty
  std::string Summary;                // "summary", omitted when empty
  bool Redacted = false;              // "redacted", omitted when false
  bool Truncated = false;             // "truncated", omitted when false
  std::string ContentHash;            // "content_hash", omitted when empty
};

// The project of a learning record.
struct LearningProjectV1 {
  std::string ID;         // "id", always written
  std::string Path;       // "path", omitted when empty
  std::string RemoteURL;  // "remote_url", omitted when empty
  std::string Branch;     // "branch", omitted when empty
};

// A memory candidate.
struct LearningCandidateV1 {
  std::string SchemaVersion;               // "schema_version"
  std::string ID;                          // "id"
  std::string MemoryID;                    // "memory_id", omitted when empty
  std::string State;                       // "state"
  std::string Kind;                        // "kind"
  std::string Title;                       // "title"
  std::string Body;                        // "body"
  std::string Applicability;               // "applicability", omitted when empty
  std::vector<std::string> Tags;           // "tags", omitted when empty
  LearningProjectV1 Project;               // "project"
  std::string SourceEvaluationID;          // "source_evaluation_id", omitted when empty
  std::vector<LearningEvidenceV1> Evidence;  // "evidence"
  std::string CreatedAt;                   // "created_at"
  std::string UpdatedAt;                   // "updated_at"
  std::string ApprovedAt;                  // "approved_at", omitted when empty
  std::string RejectedAt;                  // "rejected_at", omitted when empty
  std::string SupersededAt;                // "superseded_at", omitted when empty
  std::string SupersededBy;                // "superseded_by", omitted when empty
  std::string ReviewReason;                // "review_reason", omitted when empty
};

// An approved memory.
struct LearningMemoryV1 {
  std::string SchemaVersion;               // "schema_version"
  std::string ID;                          // "id"
  std::string CandidateID;                 // "candidate_id"
  std::string Kind;                        // "kind"
  std::string Title;                       // "title"
  std::string Body;                        // "body"
  std::string Applicability;               // "applicability", omitted when empty
  std::vector<std::string> Tags;           // "tags", omitted when empty
  LearningProjectV1 Project;               // "project"
  std::vector<LearningEvidenceV1> Evidence;  // "evidence"
  std::string CreatedAt;                   // "created_at"
  std::string UpdatedAt;                   // "updated_at"
  std::string SupersededBy;                // "superseded_by", omitted when empty
};

constexpr auto JsonFields(json::Tag<LearningEvidenceV1>) {
  using R = LearningEvidenceV1;
  return std::tuple{json::Field{"trace_id", &R::TraceID},
                    json::Field{"event_ids", &R::EventIDs, json::kOmitEmpty},
                    json::Field{"summary", &R::Summary, json::kOmitEmpty},
                    json::Field{"redacted", &R::Redacted, json::kOmitEmpty},
                    json::Field{"truncated", &R::Truncated, json::kOmitEmpty},
                    json::Field{"content_hash", &R::ContentHash, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningProjectV1>) {
  using R = LearningProjectV1;
  return std::tuple{json::Field{"id", &R::ID},
                    json::Field{"path", &R::Path, json::kOmitEmpty},
                    json::Field{"remote_url", &R::RemoteURL, json::kOmitEmpty},
                    json::Field{"branch", &R::Branch, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningCandidateV1>) {
  using R = LearningCandidateV1;
  return std::tuple{json::Field{"schema_version", &R::SchemaVersion},
                    json::Field{"id", &R::ID},
                    json::Field{"memory_id", &R::MemoryID, json::kOmitEmpty},
                    json::Field{"state", &R::State},
                    json::Field{"kind", &R::Kind},
                    json::Field{"title", &R::Title},
                    json::Field{"body", &R::Body},
                    json::Field{"applicability", &R::Applicability, json::kOmitEmpty},
                    json::Field{"tags", &R::Tags, json::kOmitEmpty},
                    json::Field{"project", &R::Project},
                    json::Field{"source_evaluation_id", &R::SourceEvaluationID, json::kOmitEmpty},
                    json::Field{"evidence", &R::Evidence},
                    json::Field{"created_at", &R::CreatedAt},
                    json::Field{"updated_at", &R::UpdatedAt},
                    json::Field{"approved_at", &R::ApprovedAt, json::kOmitEmpty},
                    json::Field{"rejected_at", &R::RejectedAt, json::kOmitEmpty},
                    json::Field{"superseded_at", &R::SupersededAt, json::kOmitEmpty},
                    json::Field{"superseded_by", &R::SupersededBy, json::kOmitEmpty},
                    json::Field{"review_reason", &R::ReviewReason, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<LearningMemoryV1>) {
  using R = LearningMemoryV1;
  return std::tuple{json::Field{"schema_version", &R::SchemaVersion},
                    json::Field{"id", &R::ID},
                    json::Field{"candidate_id", &R::CandidateID},
                    json::Field{"kind", &R::Kind},
                    json::Field{"title", &R::Title},
                    json::Field{"body", &R::Body},
                    json::Field{"applicability", &R::Applicability, json::kOmitEmpty},
                    json::Field{"tags", &R::Tags, json::kOmitEmpty},
                    json::Field{"project", &R::Project},
                    json::Field{"evidence", &R::Evidence},
                    json::Field{"created_at", &R::CreatedAt},
                    json::Field{"updated_at", &R::UpdatedAt},
                    json::Field{"superseded_by", &R::SupersededBy, json::kOmitEmpty}};
}

}  // namespace wispen::morvellanobserve
