// The inventory, memory and token pages' views: the hook status of every
// hookable runtime, the learning store beside the runtime log, the token
// report's scope options and the token capture coverage. What these views
// read of other parts (hook status sources, the inventory scan, the
// learning store) is reached through replaceable function values, so the
// dashboard depends neither on the command layer nor on those stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tokens/tokens.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/learning/learning_records.h"

namespace wispen::endpoint::dashboard {

namespace fs = std::filesystem;

// ---- Hooks ----

// One entry of the inventory's hook list.
struct HookStatus {
  std::string target;
  std::string status;  // "configured", "not_installed", "needs_reinstall", "disabled", "shadowed"
  bool installed = false;
  std::string path, binary_path, message;  // omitted when empty
};

// What a target's status source reports; `path` is the file the target's
// hooks are registered in.
struct HookSourceStatus {
  bool installed = false;
  bool needs_reinstall = false;  // antigravity: legacy hooks
  bool disabled = false;         // goose
  std::string shadowed_by;       // goose
  std::string path, binary_path, message;
};

// The 23 hookable targets in the list's order.
const std::vector<std::string_view>& HookViewTargets();

// The status source of a target at a level; the command layer fills it with
// the installers' status functions. The default knows none and reports each
// target not installed, saying so.
HookSourceStatus DefaultHookStatusSource(std::string_view target, std::string_view level,
                                         const std::string& log_path, bool user_mode);
extern std::function<HookSourceStatus(std::string_view, std::string_view, const std::string&, bool)>
    hookStatusSource;

// The 23 entries in table order, each read at the level "user".
std::vector<HookStatus> hookStatuses(const std::string& log_path, bool user_mode);
std::string EncodeHookStatuses(const std::vector<HookStatus>& statuses);

// ---- Memory ----

// The learning store's list filter.
struct MemoryListFilter {
  std::string project_path, project_id, state, kind, text;
  int64_t limit = 50;
  int64_t page = 1;
  std::vector<std::string> tags;
};

// Identity of the store's filter errors ("%s must be one of %s, not %q");
// the memory route answers them with 400.
inline constexpr errors::Sentinel ErrLearningFilter{"learning filter"};
Error FilterError(std::string_view filter, const std::vector<std::string>& valid, std::string_view value);

// The learning store as the memory view uses it. Evaluations are handed on
// as the store's own JSON records.
using morvellanobserve::LearningStatusV1;
class LearningStore {
 public:
  virtual ~LearningStore() = default;
  virtual Result<LearningStatusV1> Status() = 0;
  virtual Result<std::vector<json::Value>> ListEvaluations(const MemoryListFilter& filter) = 0;
  virtual Result<std::vector<morvellanobserve::LearningCandidateV1>> ListCandidates(
      const MemoryListFilter& filter) = 0;
  virtual Result<std::vector<morvellanobserve::LearningMemoryV1>> ListMemories(
      const MemoryListFilter& filter) = 0;
};

// "memory.db" in the log's folder, or in its parent when that folder is
// named "logs"; "memory.db" alone for an empty path.
fs::path LearningStorePathForRuntimeLog(const fs::path& log_path);

// Opens the store at a database path; the default fails with "the learning
// store is not available in this build".
Result<std::unique_ptr<LearningStore>> DefaultOpenLearningStore(const fs::path& db_path);
extern std::function<Result<std::unique_ptr<LearningStore>>(const fs::path&)> OpenLearningStore;

struct MemoryResponse {
  LearningStatusV1 status;
  std::vector<json::Value> evaluations;
  std::vector<morvellanobserve::LearningCandidateV1> candidates;
  std::vector<morvellanobserve::LearningMemoryV1> memories;
};

// The filter of a URL query (first values, untrimmed; limit 50 and page 1
// when absent, not integers or below 1).
MemoryListFilter parseMemoryQuery(std::string_view raw_query);
// Status, evaluations, candidates, memories of the store beside the log; the
// first error is returned and nothing partial. A `state` goes to the list
// whose vocabulary holds it (evaluation status or candidate state) and is
// left out of the others; a value no list knows reaches every list, so the
// store's filter error comes back.
Result<MemoryResponse> ReadMemory(const fs::path& log_path, const MemoryListFilter& filter);
std::string EncodeMemoryResponse(const MemoryResponse& response);

// ---- Tokens ----

// session (untrimmed), bucket (a positive duration) and top (a positive
// integer) of a URL query; everything else at its zero value.
tokens::AggregateOptions tokenOptions(std::string_view raw_query);

// One configuration file the inventory found.
struct InventoryConfig {
  std::string runtime, path, config_kind;
  bool exists = false;
  bool wispen_managed = false;
};
// The inventory scan with default options; the default finds nothing.
extern std::function<std::vector<InventoryConfig>()> ScanInventoryConfigs;

// Coverage of the token-carrying events over the installed runtimes, for
// one runtime (by any alias, any case) when `harness` is not blank.
tokens::CoverageReport buildTokenCoverage(const std::vector<morvellanobserve::Event>& events,
                                          std::string_view harness);

}  // namespace wispen::endpoint::dashboard
