// The memory view, the token report's scope options and token coverage.
#include <algorithm>
#include <charconv>
#include <span>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/inventory_views.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::endpoint::dashboard {

namespace mo = morvellanobserve;

constexpr auto JsonFields(json::Tag<MemoryResponse>) {
  return json::List{json::Field{"status", &MemoryResponse::status},
                    json::Field{"evaluations", &MemoryResponse::evaluations},
                    json::Field{"candidates", &MemoryResponse::candidates},
                    json::Field{"memories", &MemoryResponse::memories}};
}

namespace {

// A whole decimal integer, else nullopt.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kEvaluationStatuses[] = {"completed", "failed"};
constexpr std::string_view kCandidateStates[] = {"candidate", "approved", "rejected", "superseded"};

bool in(std::string_view value, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Error FilterError(std::string_view filter, const std::vector<std::string>& valid, std::string_view value) {
  std::string joined;
  for (size_t i = 0; i < valid.size(); ++i) {
    if (i) joined += ", ";
    joined += valid[i];
  }
  return Error::FromErrno(
      0, fmt::format("{} must be one of {}, not {:?}", filter, joined, std::string(value)), &ErrLearningFilter);
}

fs::path LearningStorePathForRuntimeLog(const fs::path& log_path) {
  if (log_path.empty()) return "memory.db";
  fs::path dir = log_path.parent_path();
  if (dir.filename() == "logs") dir = dir.parent_path();
  return dir / "memory.db";
}

Result<std::unique_ptr<LearningStore>> DefaultOpenLearningStore(const fs::path&) {
  return errors::New("the learning store is not available in this build");
}

MemoryListFilter parseMemoryQuery(std::string_view raw_query) {
  MemoryListFilter f;
  f.project_path = QueryValue(raw_query, "project");
  f.project_id = QueryValue(raw_query, "project_id");
  f.state = QueryValue(raw_query, "state");
  f.kind = QueryValue(raw_query, "kind");
  f.text = QueryValue(raw_query, "q");
  auto limit = parseInt(QueryValue(raw_query, "limit"));
  f.limit = limit && *limit >= 1 ? *limit : 50;
  auto page = parseInt(QueryValue(raw_query, "page"));
  f.page = page && *page >= 1 ? *page : 1;
  return f;
}

Result<MemoryResponse> ReadMemory(const fs::path& log_path, const MemoryListFilter& filter) {
  auto store = OpenLearningStore(LearningStorePathForRuntimeLog(log_path));
  if (!store) return store.error();
  MemoryResponse out;
  auto status = (*store)->Status();
  if (!status) return status.error();
  out.status = std::move(*status);

  // The one state filter means an evaluation status or a candidate state;
  // memories have neither. A value of neither vocabulary reaches every list
  // so the store refuses it.
  MemoryListFilter evaluations = filter, candidates = filter, memories = filter;
  if (!filter.state.empty()) {
    bool eval = in(filter.state, kEvaluationStatuses);
    bool cand = in(filter.state, kCandidateStates);
    if (eval || cand) {
      if (!eval) evaluations.state.clear();
      if (!cand) candidates.state.clear();
      memories.state.clear();
    }
  }
  auto evals = (*store)->ListEvaluations(evaluations);
  if (!evals) return evals.error();
  auto cands = (*store)->ListCandidates(candidates);
  if (!cands) return cands.error();
  auto mems = (*store)->ListMemories(memories);
  if (!mems) return mems.error();
  out.evaluations = std::move(*evals);
  out.candidates = std::move(*cands);
  out.memories = std::move(*mems);
  return out;
}

std::string EncodeMemoryResponse(const MemoryResponse& response) { return json::Marshal(response); }

tokens::AggregateOptions tokenOptions(std::string_view raw_query) {
  tokens::AggregateOptions o;
  o.SessionID = QueryValue(raw_query, "session");
  if (auto d = cli::ParseDuration(QueryValue(raw_query, "bucket")); d && d->count() > 0) o.Bucket = *d;
  if (auto top = parseInt(QueryValue(raw_query, "top")); top && *top > 0) o.Top = *top;
  return o;
}

tokens::CoverageReport buildTokenCoverage(const std::vector<Event>& events, std::string_view harness) {
  std::string filter = mo::NormalizeHarnessName(sys::TrimSpace(harness));
  std::vector<Event> kept;
  if (filter.empty()) {
    kept = events;
  } else {
    for (const auto& e : events) {
      if (EqualsFold(mo::NormalizeHarnessName(e.harness.name), filter)) kept.push_back(e);
    }
  }
  std::vector<tokens::InstalledConfig> configs;
  for (const auto& c : ScanInventoryConfigs()) {
    configs.push_back(tokens::InstalledConfig{c.runtime, c.path, c.config_kind, c.wispen_managed, c.exists});
  }
  std::vector<std::string> installed = tokens::InstalledRuntimes(configs);
  if (!filter.empty()) {
    std::erase_if(installed, [&](const std::string& name) {
      return !EqualsFold(mo::NormalizeHarnessName(name), filter);
    });
  }
  return tokens::Coverage(kept, installed);
}

}  // namespace wispen::endpoint::dashboard
