// The three lists of the store, their filters and the value lists.
#include <functional>
#include <set>

#include "internal/learning/learning.h"
#include "internal/learning/learning_detail.h"
#include "lib/json/mapping.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"

namespace wispen::learning {

namespace {

using detail::joinComma;

}  // namespace

const std::vector<std::string>& MemoryKinds() {
  static const std::vector<std::string> kinds = {"workflow", "correction", "debugging_pattern",
                                                 "gotcha", "convention"};
  return kinds;
}

const std::vector<std::string>& CandidateStates() {
  static const std::vector<std::string> states = {"candidate", "approved", "rejected",
                                                  "superseded"};
  return states;
}

const std::vector<std::string>& EvaluationStatuses() {
  static const std::vector<std::string> statuses = {"completed", "failed"};
  return statuses;
}

bool ValidMemoryKind(std::string_view kind) {
  for (const std::string& k : MemoryKinds()) {
    if (k == kind) return true;
  }
  return false;
}

Error unknownMemoryKind(std::string_view kind) {
  return errors::Errorf("unknown memory kind {} (want one of {})", textquote::Quote(kind),
                        joinComma(MemoryKinds()));
}

std::string FilterError::Message() const {
  return fmt::format("{} must be one of {}, not {}", Filter, joinComma(Valid),
                     textquote::Quote(Value));
}

Error FilterError::ToError() const { return Error::FromErrno(0, Message(), &ErrFilter); }

Status checkFilter(std::string_view name, std::string_view value,
                   const std::vector<std::string>& valid) {
  if (value.empty()) return {};
  for (const std::string& v : valid) {
    if (v == value) return {};
  }
  return FilterError{std::string(name), std::string(value), valid}.ToError();
}

int64_t normalizeLimit(int64_t limit) {
  if (limit <= 0) return 50;
  if (limit > 500) return 500;
  return limit;
}

int64_t offset(int64_t limit, int64_t page) {
  if (page <= 1) return 0;
  return normalizeLimit(limit) * (page - 1);
}

std::pair<std::string, std::vector<std::string>> queryWhere(std::string_view project_column,
                                                            std::string_view state_column,
                                                            std::string_view kind_column,
                                                            const ListQuery& query) {
  std::vector<std::string> conditions;
  std::vector<std::string> args;
  std::string_view project = sys::TrimSpace(query.ProjectID);
  if (!project_column.empty() && !project.empty()) {
    conditions.push_back(std::string(project_column) + " = ?");
    args.emplace_back(project);
  }
  if (!state_column.empty() && !query.State.empty()) {
    conditions.push_back(std::string(state_column) + " = ?");
    args.push_back(query.State);
  }
  if (!kind_column.empty() && !query.Kind.empty()) {
    conditions.push_back(std::string(kind_column) + " = ?");
    args.push_back(query.Kind);
  }
  if (conditions.empty()) return {"", {}};
  std::string where = " WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) where += " AND ";
    where += conditions[i];
  }
  return {where, args};
}

bool matchesText(std::string_view query, const std::vector<std::string>& texts) {
  std::string q = unicode::ToLower(query);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i]))) ++i;
    size_t start = i;
    while (i < q.size() && !std::isspace(static_cast<unsigned char>(q[i]))) ++i;
    if (i > start) words.push_back(q.substr(start, i - start));
  }
  if (words.empty()) return true;
  std::string joined;
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) joined += "\n";
    joined += texts[k];
  }
  std::string haystack = unicode::ToLower(joined);
  for (const std::string& w : words) {
    if (haystack.find(w) == std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& t : tags) {
    std::string n = unicode::ToLower(sys::TrimSpace(t));
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

bool hasAllTags(const std::vector<std::string>& record_tags,
                const std::vector<std::string>& wanted) {
  std::set<std::string> have;
  for (const std::string& t : record_tags) have.insert(unicode::ToLower(sys::TrimSpace(t)));
  for (const std::string& w : wanted) {
    if (!have.contains(w)) return false;
  }
  return true;
}

namespace {

template <class R>
std::vector<std::string> recordSearchText(const R& r) {
  std::vector<std::string> out = {r.id, r.title, r.body, r.kind};
  if (r.applicability != kApplicabilitySimilarTask && r.applicability != kApplicabilityAnyHarness) {
    out.push_back(r.applicability);
  }
  for (const std::string& t : r.tags) {
    if (t == "wispen" || t == r.kind) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<std::string> searchText(const mo::LearningMemoryV1& memory) {
  return recordSearchText(memory);
}

std::vector<std::string> searchText(const mo::LearningCandidateV1& candidate) {
  std::vector<std::string> out = recordSearchText(candidate);
  out.push_back(candidate.state);
  return out;
}

std::vector<std::string> searchText(const mo::LearningEvaluationV1& e) {
  return {e.id, e.trace.id, e.trace.title, e.evaluator, e.status};
}

namespace {

// The one list routine behind the three lists: SQL pages a plain list; a
// text or tag search reads in order and pages among the matching records.
template <class R>
Result<std::vector<R>> listJSON(const Store& store, std::string statement,
                                std::vector<std::string> args,
                                const std::function<std::vector<std::string>(const R&)>& text_of,
                                const std::function<std::vector<std::string>(const R&)>* tags_of,
                                const ListQuery& query) {
  std::string path = store.Path().empty() ? std::string("memory.db") : store.Path();
  auto handle = detail::readDB(path);
  if (!handle) return handle.error();
  std::vector<R> out;
  if (!*handle) return out;
  const int64_t page_size = normalizeLimit(query.Limit);
  const int64_t skip = offset(query.Limit, query.Page);
  const std::vector<std::string> wanted = normalizeTags(query.Tags);
  const bool tag_filter = tags_of != nullptr && !wanted.empty();
  const bool in_memory = !sys::TrimSpace(query.Text).empty() || tag_filter;
  statement += " ORDER BY updated_at DESC";
  std::vector<sqlite::Value> values(args.begin(), args.end());
  if (!in_memory) {
    statement += " LIMIT ? OFFSET ?";
    values.emplace_back(page_size);
    values.emplace_back(skip);
  }
  auto prepared = (*handle)->Prepare(statement);
  if (!prepared) return prepared.error();
  if (auto st = prepared->BindAll(values); !st) return st.error();
  int64_t matched = 0;
  for (;;) {
    auto more = prepared->Step();
    if (!more) return more.error();
    if (!*more) break;
    R record;
    if (auto st = json::Unmarshal(prepared->Text(0), record); !st) return st.error();
    if (in_memory) {
      if (!matchesText(query.Text, text_of(record))) continue;
      if (tag_filter && !hasAllTags((*tags_of)(record), wanted)) continue;
      if (matched++ < skip) continue;
      out.push_back(std::move(record));
      if (static_cast<int64_t>(out.size()) >= page_size) break;
    } else {
      out.push_back(std::move(record));
    }
  }
  return out;
}

template <class R>
std::vector<std::string> tagsOf(const R& r) {
  return r.tags;
}

}  // namespace

Result<std::vector<mo::LearningEvaluationV1>> Store::ListEvaluations(ListQuery query) const {
  if (auto st = checkFilter("status", query.State, EvaluationStatuses()); !st) return st.error();
  auto scoped = scopeQuery(std::move(query));
  if (!scoped) return scoped.error();
  auto [where, args] = queryWhere("project_id", "status", "", *scoped);
  std::function<std::vector<std::string>(const mo::LearningEvaluationV1&)> text =
      [](const mo::LearningEvaluationV1& e) { return searchText(e); };
  return listJSON<mo::LearningEvaluationV1>(
      *this, "SELECT evaluation_json FROM evaluations" + where, args, text, nullptr, *scoped);
}

Result<std::vector<mo::LearningCandidateV1>> Store::ListCandidates(ListQuery query) const {
  if (auto st = checkFilter("state", query.State, CandidateStates()); !st) return st.error();
  if (auto st = checkFilter("kind", query.Kind, MemoryKinds()); !st) return st.error();
  auto scoped = scopeQuery(std::move(query));
  if (!scoped) return scoped.error();
  auto [where, args] = queryWhere("project_id", "state", "kind", *scoped);
  std::function<std::vector<std::string>(const mo::LearningCandidateV1&)> text =
      [](const mo::LearningCandidateV1& c) { return searchText(c); };
  std::function<std::vector<std::string>(const mo::LearningCandidateV1&)> tags =
      tagsOf<mo::LearningCandidateV1>;
  return listJSON<mo::LearningCandidateV1>(*this, "SELECT candidate_json FROM candidates" + where,
                                           args, text, &tags, *scoped);
}

Result<std::vector<mo::LearningMemoryV1>> Store::ListMemories(ListQuery query) const {
  if (auto st = checkFilter("kind", query.Kind, MemoryKinds()); !st) return st.error();
  auto scoped = scopeQuery(std::move(query));
  if (!scoped) return scoped.error();
  auto [where, args] = queryWhere("project_id", "", "kind", *scoped);
  where += where.empty() ? " WHERE (superseded_by IS NULL OR superseded_by = '')"
                         : " AND (superseded_by IS NULL OR superseded_by = '')";
  std::function<std::vector<std::string>(const mo::LearningMemoryV1&)> text =
      [](const mo::LearningMemoryV1& m) { return searchText(m); };
  std::function<std::vector<std::string>(const mo::LearningMemoryV1&)> tags =
      tagsOf<mo::LearningMemoryV1>;
  return listJSON<mo::LearningMemoryV1>(*this, "SELECT memory_json FROM memories" + where, args,
                                        text, &tags, *scoped);
}

}  // namespace wispen::learning
