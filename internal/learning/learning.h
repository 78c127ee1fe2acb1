// The memory store of one machine: trace evaluations, memory candidates and
// approved memories in one SQLite file beside the runtime log, the project
// identity every record belongs to (read from git's own files, git is never
// run), the three filtered lists, and the review of candidates. Depends on
// lib/sqlite, lib/crypto and the learning records of pkg/morvellanobserve;
// the SQLite header stays inside the .cc files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/learning/learning_records.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::learning {

namespace mo = morvellanobserve;

// The schema text of records written without one, and of `Status`.
inline constexpr std::string_view kSchemaVersion = "wispen.learning.v1";
// The `user_version` of the database this program writes.
inline constexpr int kStoreSchema = 1;

// The two default applicability texts: with a known harness, without one.
inline constexpr std::string_view kApplicabilityAnyHarness =
    "When a future agent in this project hits a similar workflow, regardless of harness.";
inline constexpr std::string_view kApplicabilitySimilarTask =
    "When a future agent works on a similar task in this project.";

// The default endpoints of the two trace evaluators (full URLs posted to),
// build settings WISPEN_JEV_DEFAULT_ENDPOINT and WISPEN_SUBQ_DEFAULT_ENDPOINT.
std::string_view JevDefaultEndpoint();
std::string_view SubQDefaultEndpoint();

// ---- Shared helpers ----

// memory.db beside the runtime log: in the log's directory, or one level up
// when that directory is named exactly "logs". A blank path gives "memory.db".
std::string PathForRuntimeLog(std::string_view log_path);

// prefix "_" and 32 hexadecimal digits: the first 16 bytes of SHA-256 over
// the parts joined by NUL bytes.
std::string idFor(std::string_view prefix, const std::vector<std::string>& parts);
std::string EvaluationID(std::string_view project_id, std::string_view trace_id,
                         std::string_view rubric_hash);
// Over project id, kind, title, body and the evidence text (each entry's
// trace id and its event ids joined by ",", all pieces joined by "|").
std::string CandidateID(const mo::LearningCandidateV1& candidate);
std::string MemoryID(std::string_view project_id, std::string_view candidate_id,
                     std::string_view kind, std::string_view title);

// The current time (sys::Now) in UTC as RFC 3339 with at most nine fraction
// digits, trailing zeros dropped, and "Z".
std::string nowString();
// The file's size, or 0 when it cannot be read.
int64_t fileSize(const std::string& path);
// The first value that is not blank, trimmed; "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// ---- Filters and value lists ----

// The memory kinds, candidate states and evaluation statuses, in the order
// messages list them.
const std::vector<std::string>& MemoryKinds();
const std::vector<std::string>& CandidateStates();
const std::vector<std::string>& EvaluationStatuses();
// Exact comparison against MemoryKinds.
bool ValidMemoryKind(std::string_view kind);
// "unknown memory kind "<kind>" (want one of workflow, ...)".
Error unknownMemoryKind(std::string_view kind);

// The identity of every filter error (`errors::Is(err, ErrFilter)`), so
// callers can tell a bad filter from a failure of the store.
inline constexpr errors::Sentinel ErrFilter{"invalid memory filter"};

// A filter value outside its list: "<filter> must be one of <valid>, not "<value>"".
struct FilterError {
  std::string Filter;
  std::string Value;
  std::vector<std::string> Valid;
  std::string Message() const;
  // The error value, carrying ErrFilter.
  Error ToError() const;
};

// A FilterError when `value` is not empty and not one of `valid` (exact).
Status checkFilter(std::string_view name, std::string_view value,
                   const std::vector<std::string>& valid);

// The filter of the three lists; every field may be left empty.
struct ListQuery {
  std::string ProjectPath{};        // used only when ProjectID is blank
  std::string ProjectID{};          // trimmed; blank means every project
  std::string State{};              // evaluation status or candidate state
  std::string Kind{};               // candidates and memories
  std::string Text{};               // free text; every word must occur
  int64_t Limit = 0;                // 0 or less: 50; above 500: 500
  int64_t Page = 0;                 // 1 or less: the first page
  std::vector<std::string> Tags{};  // every one required (candidates, memories)
};

// ---- Store ----

// The memory store on one database path. Holds no open handle: every
// operation opens the file, does its work and closes it. Reads never create
// the file; a missing file reads as an empty store. A file whose schema is
// newer than this program's is refused by every operation and left unchanged.
class Store {
 public:
  Store() = default;
  explicit Store(std::string path) : db_path_(std::move(path)) {}

  // The database path ("memory.db" once an operation ran on an empty one).
  const std::string& Path() const { return db_path_; }

  // Counts and size; a missing file gives zero counts and creates nothing.
  Result<mo::LearningStatusV1> Status() const;
  // Inserts or replaces by id; a stored completed evaluation is never
  // replaced by one that is not completed (that is not an error).
  errors::Status PutEvaluation(mo::LearningEvaluationV1 evaluation) const;
  Result<std::optional<mo::LearningEvaluationV1>> GetEvaluation(std::string_view id) const;
  // Inserts unless the id exists; returns the stored row either way, so a
  // candidate derived again keeps its review.
  Result<mo::LearningCandidateV1> InsertCandidate(mo::LearningCandidateV1 candidate) const;
  Result<std::optional<mo::LearningCandidateV1>> GetCandidate(std::string_view id) const;
  // Superseded memories are returned too.
  Result<std::optional<mo::LearningMemoryV1>> GetMemory(std::string_view id) const;

  // Newest update first, one page. A bad filter value fails with a
  // FilterError before the file is opened.
  Result<std::vector<mo::LearningEvaluationV1>> ListEvaluations(ListQuery query) const;
  Result<std::vector<mo::LearningCandidateV1>> ListCandidates(ListQuery query) const;
  // Memories in effect only (superseded ones are never listed).
  Result<std::vector<mo::LearningMemoryV1>> ListMemories(ListQuery query) const;

  // The distinct (id, path) pairs of every stored record.
  Result<std::vector<mo::LearningProjectV1>> KnownProjects() const;
  // The id of the known project with the longest path that holds `path`,
  // else the id of the absolute path itself; "" for a blank path.
  Result<std::string> ProjectIDForPath(std::string_view path) const;
  // The query with ProjectID filled from ProjectPath (when ProjectID is
  // blank) and ProjectPath emptied.
  Result<ListQuery> scopeQuery(ListQuery query) const;

  // The connection text: the file URI with busy_timeout(5000) and
  // immediate transactions.
  std::string dsn() const;

 private:
  mutable std::string db_path_;
};

// A store on `path`; no input or output.
inline Store Open(std::string path) { return Store(std::move(path)); }

// ---- Project identity ----

// The project of a path (blank: the working directory): the repository top
// that holds it, its origin remote without user information, its branch.
// Fails only when the working directory or the absolute path cannot be had.
Result<mo::LearningProjectV1> ResolveProject(std::string_view path);
// The project of a trace: `path` when not blank, else the trace repository's
// path, else the working directory.
Result<mo::LearningProjectV1> ProjectForTrace(std::string_view path,
                                              const mo::TraceSummaryV1& trace);
// "sha256:" and the hex digest of the lower-cased remote URL, else path,
// else "unknown".
std::string ProjectID(const mo::LearningProjectV1& project);
// Whether `path` is `base` or lies below it, ignoring letter case.
bool pathWithin(std::string_view path, std::string_view base);
// The nearest directory (from `path` up) holding a .git entry, or "".
std::string findGitRoot(std::string_view path);
// The git directory and the common directory of a repository top; both ""
// when there is no .git entry to follow.
std::pair<std::string, std::string> gitDirs(std::string_view top);
// The branch HEAD names, or "" (detached or unreadable).
std::string readGitHeadBranch(std::string_view top);
// The value of `key` in `[section]` of the common directory's config, or "".
std::string readGitConfigValue(std::string_view top, std::string_view section,
                               std::string_view key);

// ---- Queries ----

bool matchesText(std::string_view query, const std::vector<std::string>& texts);
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags);
bool hasAllTags(const std::vector<std::string>& record_tags,
                const std::vector<std::string>& wanted);
std::vector<std::string> searchText(const mo::LearningMemoryV1& memory);
std::vector<std::string> searchText(const mo::LearningCandidateV1& candidate);
std::vector<std::string> searchText(const mo::LearningEvaluationV1& evaluation);
int64_t normalizeLimit(int64_t limit);
int64_t offset(int64_t limit, int64_t page);
// " WHERE col = ? AND ..." (or "") and its arguments; an empty column name
// means the list has no such column.
std::pair<std::string, std::vector<std::string>> queryWhere(std::string_view project_column,
                                                            std::string_view state_column,
                                                            std::string_view kind_column,
                                                            const ListQuery& query);

// ---- Candidates and review ----

// A person's text for a hand-written candidate or an approval; an empty
// field means no value given.
struct ApprovalEdits {
  std::string Title{};
  std::string Body{};
  std::string Applicability{};
  std::string Kind{};
  std::vector<std::string> Tags{};
};

// The reason of a question's answer, trimmed; "noul" in any case gives "".
std::string QuestionReason(const mo::LearningEvaluationQuestionV1& question);

// Whether a completed evaluation becomes a candidate; the reason is empty
// when it does.
std::pair<bool, std::string> PromotionDecision(const mo::LearningEvaluationV1& evaluation);
// The shortest fixed-point text (2 to 6 decimals) of `value` that still
// reads as below `threshold`, else its shortest round-trip text.
std::string formatBelow(double value, double threshold);
std::string candidateKind(const mo::LearningEvaluationV1& evaluation);
std::string candidateTitle(std::string_view kind, const mo::LearningEvaluationV1& evaluation);
std::string candidateBody(const mo::LearningEvaluationV1& evaluation);
// Edit tags (trimmed, blank and repeated ones dropped) when any, else the
// default tags unchanged.
std::vector<std::string> approvedTags(const std::vector<std::string>& edit_tags,
                                      const std::vector<std::string>& default_tags);

// The candidate of a promoted evaluation; nullopt when not promoted.
std::optional<mo::LearningCandidateV1> CandidateFromEvaluation(
    const mo::LearningEvaluationV1& evaluation);
// A hand-written candidate for a reviewed trace; refuses a missing trace id,
// kind, title or body.
Result<mo::LearningCandidateV1> CandidateFromTrace(const mo::LearningProjectV1& project,
                                                   const mo::TraceShowResultV1& trace,
                                                   const ApprovalEdits& edits);

// The approved candidate and its new memory.
struct Approval {
  mo::LearningCandidateV1 candidate;
  mo::LearningMemoryV1 memory;
};
// Each review is one immediate transaction: nothing is written on failure.
Result<Approval> ApproveCandidateWithEdits(const Store& store, std::string_view id,
                                           std::string_view reason, const ApprovalEdits& edits);
Result<mo::LearningCandidateV1> RejectCandidate(const Store& store, std::string_view id,
                                                std::string_view reason);
// Refuses a replacement of another project, and the candidate's own memory.
Result<mo::LearningCandidateV1> SupersedeCandidate(const Store& store, std::string_view id,
                                                   std::string_view replacement_id,
                                                   std::string_view reason);

}  // namespace wispen::learning
