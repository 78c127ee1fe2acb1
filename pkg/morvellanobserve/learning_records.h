// The learning records that approved project memory is built from and
// rendered out of: candidates, memories and their evidence and project.
// Plain data; JSON members in the order listed.
#pragma once

#include <string>
#include <vector>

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

}  // namespace wispen::morvellanobserve
