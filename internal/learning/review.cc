// Memory candidates: the promotion rule, candidates built from an evaluation
// or written by hand, and the three reviews, each one immediate transaction.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::learning {

namespace {

using detail::joinComma;

std::optional<double> questionProbability(const mo::LearningEvaluationV1& e, std::string_view id) {
  for (const auto& q : e.questions) {
    if (q.id == id) return q.probability;
  }
  return std::nullopt;
}

std::string candidateApplicability(std::string_view harness) {
  return std::string(sys::TrimSpace(harness).empty() ? kApplicabilitySimilarTask
                                                     : kApplicabilityAnyHarness);
}

std::vector<std::string> defaultTags(std::string_view kind, std::string_view harness) {
  std::vector<std::string> tags = {"wispen", std::string(kind)};
  if (!harness.empty()) tags.emplace_back(harness);
  return tags;
}

// Trailing spaces, tabs, carriage returns and line feeds removed; leading
// white space kept.
std::string trimBodyEnd(std::string_view body) {
  size_t end = body.size();
  while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\t' || body[end - 1] == '\r' ||
                     body[end - 1] == '\n')) {
    --end;
  }
  return std::string(body.substr(0, end));
}

using detail::trimmed;

}  // namespace

std::string QuestionReason(const mo::LearningEvaluationQuestionV1& question) {
  std::string reason = trimmed(question.reason);
  if (sys::EqualFold(reason, "noul")) return "";
  return reason;
}

std::string formatBelow(double value, double threshold) {
  for (int decimals = 2; decimals <= 6; ++decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (std::strtod(text.c_str(), nullptr) < threshold) return text;
  }
  return fmt::format("{}", value);
}

std::pair<bool, std::string> PromotionDecision(const mo::LearningEvaluationV1& e) {
  if (e.status != "completed") {
    return {false, fmt::format("evaluation status is {}, not {}", e.status, "completed")};
  }
  std::optional<double> task = questionProbability(e, "task_success");
  if (!task) return {false, "task_success was not answered"};
  if (*task < 0.5) {
    return {false,
            fmt::format("{} {} is below {:.2f}", "task_success", formatBelow(*task, 0.5), 0.5)};
  }
  if (e.score < 0.6) {
    return {false, fmt::format("score {} is below {:.2f}", formatBelow(e.score, 0.6), 0.6)};
  }
  return {true, ""};
}

std::string candidateKind(const mo::LearningEvaluationV1& e) {
  std::string title = unicode::ToLower(e.trace.title);
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (title.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"convention", "standard"})) return "convention";
  if (has({"gotcha", "pitfall"})) return "gotcha";
  if (has({"workflow", "process"})) return "workflow";
  if (has({"fix", "debug", "fail"})) return "debugging_pattern";
  return "correction";
}

std::string candidateTitle(std::string_view kind, const mo::LearningEvaluationV1& e) {
  std::string k(kind);
  for (char& c : k) {
    if (c == '_') c = ' ';
  }
  std::string subject = trimmed(e.trace.title);
  if (subject.empty()) subject = e.trace.id;
  return trimmed(k) + ": " + subject;
}

std::string candidateBody(const mo::LearningEvaluationV1& e) {
  std::vector<std::string> reasons;
  for (const auto& q : e.questions) {
    std::string reason = QuestionReason(q);
    if (!reason.empty()) reasons.push_back(fmt::format("- {}: {}", q.id, reason));
  }
  std::vector<std::string> lines;
  if (!reasons.empty()) {
    lines = {"Reusable lesson extracted from a reviewed Wispen trace.", "", "Evaluator rationale:"};
    lines.insert(lines.end(), reasons.begin(), reasons.end());
  } else {
    lines = {"Wispen trace flagged for review by evaluation scores.", "",
             "The evaluator returned scores with no rationale, so no lesson text was extracted. "
             "Review the source trace before approving."};
  }
  lines.emplace_back("");
  lines.push_back("Trace: " + e.trace.id);
  if (!e.trace.harness.name.empty()) lines.push_back("Harness: " + e.trace.harness.name);
  if (!e.trace.title.empty()) lines.push_back("Observed workflow: " + e.trace.title);
  lines.emplace_back("");
  lines.emplace_back("Evaluation signals:");
  for (const auto& q : e.questions)
    lines.push_back(fmt::format("- {}: {:.2f}", q.id, q.probability));
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += "\n";
    body += lines[i];
  }
  return body;
}

std::vector<std::string> approvedTags(const std::vector<std::string>& edit_tags,
                                      const std::vector<std::string>& default_tags) {
  std::vector<std::string> out;
  for (const std::string& tag : edit_tags) {
    std::string t = trimmed(tag);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  if (!out.empty()) return out;
  return default_tags;
}

std::optional<mo::LearningCandidateV1> CandidateFromEvaluation(const mo::LearningEvaluationV1& e) {
  if (!PromotionDecision(e).first) return std::nullopt;
  mo::LearningCandidateV1 c;
  c.schema_version = std::string(kSchemaVersion);
  c.state = "candidate";
  c.kind = candidateKind(e);
  c.title = candidateTitle(c.kind, e);
  c.body = candidateBody(e);
  c.applicability = candidateApplicability(e.trace.harness.name);
  c.tags = defaultTags(c.kind, e.trace.harness.name);
  c.project = e.project;
  c.source_evaluation_id = e.id;
  mo::LearningEvidenceV1 evidence;
  evidence.trace_id = e.trace.id;
  evidence.event_ids = e.trace.event_ids;
  evidence.summary = trimmed(e.trace.title);
  c.evidence.push_back(std::move(evidence));
  c.id = CandidateID(c);
  return c;
}

Result<mo::LearningCandidateV1> CandidateFromTrace(const mo::LearningProjectV1& project,
                                                   const mo::TraceShowResultV1& trace,
                                                   const ApprovalEdits& edits) {
  std::string trace_id = trimmed(trace.trace.id);
  if (trace_id.empty()) return Error(std::string("trace id is required"));
  std::string kind = trimmed(edits.Kind);
  if (kind.empty()) {
    return errors::Errorf("--kind is required (want one of {})", joinComma(MemoryKinds()));
  }
  if (!ValidMemoryKind(kind)) return unknownMemoryKind(kind);
  std::string title = trimmed(edits.Title);
  if (title.empty()) return Error(std::string("--title is required"));
  std::string body = trimBodyEnd(edits.Body);
  if (sys::TrimSpace(body).empty()) {
    return Error(std::string("a body is required; pass --body or --body-file"));
  }
  mo::LearningCandidateV1 c;
  c.schema_version = std::string(kSchemaVersion);
  c.state = "candidate";
  c.kind = kind;
  c.title = title;
  c.body = body;
  c.applicability = trimmed(edits.Applicability);
  if (c.applicability.empty()) c.applicability = std::string(kApplicabilityAnyHarness);
  c.tags = approvedTags(edits.Tags, defaultTags(kind, trace.trace.harness.name));
  c.project = project;
  mo::LearningEvidenceV1 evidence;
  evidence.trace_id = trace_id;
  for (const mo::TraceEventV1& ev : trace.events) evidence.event_ids.push_back(ev.id);
  evidence.summary = trimmed(trace.trace.title);
  c.evidence.push_back(std::move(evidence));
  c.id = CandidateID(c);
  return c;
}

namespace {

// The write handle and its immediate transaction of one review.
struct ReviewTx {
  sqlite::Database db;
  std::optional<detail::Tx> tx;
};

Result<std::unique_ptr<ReviewTx>> beginReview(const Store& store) {
  std::string path = store.Path().empty() ? std::string("memory.db") : store.Path();
  auto handle = detail::db(path);
  if (!handle) return handle.error();
  auto review = std::make_unique<ReviewTx>();
  review->db = std::move(*handle);
  auto tx = detail::Tx::Begin(review->db);
  if (!tx) return tx.error();
  review->tx.emplace(std::move(*tx));
  return review;
}

// The candidate under review, which must still await it.
Result<mo::LearningCandidateV1> openCandidate(sqlite::Database& db, std::string_view id) {
  auto c = detail::getCandidate(db, id);
  if (!c) return c.error();
  if (!*c) return errors::Errorf("candidate not found: {}", id);
  if ((*c)->state != "candidate") {
    return errors::Errorf("candidate {} is {}, not candidate", id, (*c)->state);
  }
  return std::move(**c);
}

}  // namespace

Result<Approval> ApproveCandidateWithEdits(const Store& store, std::string_view id,
                                           std::string_view reason, const ApprovalEdits& edits) {
  std::string edit_kind = trimmed(edits.Kind);
  if (!edit_kind.empty() && !ValidMemoryKind(edit_kind)) return unknownMemoryKind(edit_kind);
  auto review = beginReview(store);
  if (!review) return review.error();
  auto candidate = openCandidate((*review)->db, id);
  if (!candidate) return candidate.error();
  mo::LearningCandidateV1 c = std::move(*candidate);
  std::string now = nowString();
  mo::LearningMemoryV1 m;
  m.schema_version = std::string(kSchemaVersion);
  m.candidate_id = c.id;
  m.kind = firstNonEmpty({edits.Kind, c.kind});
  m.title = firstNonEmpty({edits.Title, c.title});
  m.body = firstNonEmpty({edits.Body, c.body});
  m.applicability = firstNonEmpty({edits.Applicability, c.applicability});
  m.tags = approvedTags(edits.Tags, c.tags);
  m.project = c.project;
  m.evidence = c.evidence;
  m.created_at = now;
  m.updated_at = now;
  m.id = MemoryID(m.project.id, m.candidate_id, m.kind, m.title);
  c.state = "approved";
  c.memory_id = m.id;
  c.approved_at = now;
  c.review_reason = trimmed(reason);
  if (auto st = detail::putMemory((*review)->db, m); !st) return st.error();
  if (auto st = detail::putCandidate((*review)->db, c); !st) return st.error();
  if (auto st = (*review)->tx->Commit(); !st) return st.error();
  return Approval{std::move(c), std::move(m)};
}

Result<mo::LearningCandidateV1> RejectCandidate(const Store& store, std::string_view id,
                                                std::string_view reason) {
  auto review = beginReview(store);
  if (!review) return review.error();
  auto candidate = openCandidate((*review)->db, id);
  if (!candidate) return candidate.error();
  mo::LearningCandidateV1 c = std::move(*candidate);
  c.state = "rejected";
  c.rejected_at = nowString();
  c.review_reason = trimmed(reason);
  if (auto st = detail::putCandidate((*review)->db, c); !st) return st.error();
  if (auto st = (*review)->tx->Commit(); !st) return st.error();
  return c;
}

Result<mo::LearningCandidateV1> SupersedeCandidate(const Store& store, std::string_view id,
                                                   std::string_view replacement_id,
                                                   std::string_view reason) {
  std::string replacement = trimmed(replacement_id);
  if (replacement.empty()) return Error(std::string("replacement memory id is required"));
  auto review = beginReview(store);
  if (!review) return review.error();
  sqlite::Database& db = (*review)->db;
  auto memory = detail::getMemory(db, replacement);
  if (!memory) return memory.error();
  if (!*memory) return errors::Errorf("replacement memory not found: {}", replacement);
  auto found = detail::getCandidate(db, id);
  if (!found) return found.error();
  if (!*found) return errors::Errorf("candidate not found: {}", id);
  mo::LearningCandidateV1 c = std::move(**found);
  if (c.project.id != (*memory)->project.id) {
    return Error(std::string("replacement memory belongs to a different project"));
  }
  // Its own memory would be marked superseded by itself and drop out of
  // every list with no successor.
  if (!c.memory_id.empty() && c.memory_id == (*memory)->id) {
    return Error(std::string("replacement memory is this candidate's own memory"));
  }
  std::string now = nowString();
  c.state = "superseded";
  c.superseded_at = now;
  c.superseded_by = (*memory)->id;
  c.review_reason = trimmed(reason);
  if (auto st = detail::putCandidate(db, c); !st) return st.error();
  if (!c.memory_id.empty()) {
    auto own = detail::getMemory(db, c.memory_id);
    if (!own) return own.error();
    if (*own) {
      mo::LearningMemoryV1 m = std::move(**own);
      m.superseded_by = (*memory)->id;
      m.updated_at = now;
      if (auto st = detail::putMemory(db, m); !st) return st.error();
    }
  }
  if (auto st = (*review)->tx->Commit(); !st) return st.error();
  return c;
}

}  // namespace wispen::learning
