// The learning records that approved project memory is built from and
// rendered out of: candidates, memories and their evidence and project.
// Plain data with their JSON mapping (members in the order listed).
#pragma once

#include <concepts>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/mapping.h"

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
  return std::tuple{json::Field{"trace_id", &R::trace_id},
                    json::Field{"event_ids", &R::event_ids, json::kOmitEmpty},
                    json::Field{"summary", &R::summary, json::kOmitEmpty},
                    json::Field{"redacted", &R::redacted, json::kOmitEmpty},
                    json::Field{"truncated", &R::truncated, json::kOmitEmpty},
                    json::Field{"content_hash", &R::content_hash, json::kOmitEmpty}};
}

template <std::same_as<LearningProjectV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return std::tuple{json::Field{"id", &R::id}, json::Field{"path", &R::path, json::kOmitEmpty},
                    json::Field{"remote_url", &R::remote_url, json::kOmitEmpty},
                    json::Field{"branch", &R::branch, json::kOmitEmpty}};
}

template <std::same_as<LearningCandidateV1> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return std::tuple{json::Field{"schema_version", &R::schema_version},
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
  return std::tuple{json::Field{"schema_version", &R::schema_version},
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

}  // namespace wispen::morvellanobserve
