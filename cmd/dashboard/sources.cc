// The dashboard's memory and inventory sources: the learning store and the
// inventory scan, which the dashboard package cannot reach on its own.
#include <memory>

#include "cmd/dashboard/hook_source.h"
#include "cmd/endpoint/hooks/targets.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/learning/learning.h"
#include "lib/json/json.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

namespace {

namespace dash = endpoint::dashboard;

learning::ListQuery QueryOf(const dash::MemoryListFilter& f) {
  learning::ListQuery q;
  q.ProjectPath = f.project_path;
  q.ProjectID = f.project_id;
  q.State = f.state;
  q.Kind = f.kind;
  q.Text = f.text;
  q.Limit = f.limit;
  q.Page = f.page;
  q.Tags = f.tags;
  return q;
}

// The store's filter errors keep their text and take the view's identity, so
// the memory route can answer them as a bad request.
Error ViewError(const Error& err) {
  if (!errors::Is(err, learning::ErrFilter)) return err;
  return Error::FromErrno(0, err.Message(), &dash::ErrLearningFilter);
}

class StoreSource : public dash::LearningStore {
 public:
  explicit StoreSource(std::string path) : store_(std::move(path)) {}
  Result<dash::LearningStatusV1> Status() override {
    auto s = store_.Status();
    if (!s) return ViewError(s.error());
    return *s;
  }
  Result<std::vector<json::Value>> ListEvaluations(const dash::MemoryListFilter& f) override {
    auto list = store_.ListEvaluations(QueryOf(f));
    if (!list) return ViewError(list.error());
    std::vector<json::Value> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
      auto v = json::Parse(json::Marshal(e));
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
    return out;
  }
  Result<std::vector<morvellanobserve::LearningCandidateV1>> ListCandidates(
      const dash::MemoryListFilter& f) override {
    auto list = store_.ListCandidates(QueryOf(f));
    if (!list) return ViewError(list.error());
    return std::move(*list);
  }
  Result<std::vector<morvellanobserve::LearningMemoryV1>> ListMemories(
      const dash::MemoryListFilter& f) override {
    auto list = store_.ListMemories(QueryOf(f));
    if (!list) return ViewError(list.error());
    return std::move(*list);
  }

 private:
  learning::Store store_;
};

}  // namespace

Result<std::unique_ptr<dash::LearningStore>> openDashboardLearningStore(
    const std::filesystem::path& db_path) {
  return std::unique_ptr<dash::LearningStore>(std::make_unique<StoreSource>(db_path.string()));
}

std::vector<dash::InventoryConfig> dashboardInventoryConfigs() {
  endpoint::inventory::Result scan = endpoint::inventory::Scan({});
  std::vector<dash::InventoryConfig> out;
  out.reserve(scan.Configs.size());
  for (const auto& c : scan.Configs) {
    out.push_back({c.Runtime, c.Path, c.ConfigKind, c.Exists, c.WispenManaged});
  }
  return out;
}

void UseDashboardSources() {
  UseInstallerHookStatuses();
  dash::OpenLearningStore = openDashboardLearningStore;
  dash::ScanInventoryConfigs = dashboardInventoryConfigs;
}

}  // namespace wispen::cmd

namespace wispen::cmd {

namespace {

std::string text(const json::Value& v, std::string_view key) {
  if (key.empty()) return "";
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

bool flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->AsBool();
}

}  // namespace

endpoint::dashboard::HookSourceStatus dashboardHookStatus(std::string_view target, std::string_view level,
                                                          const std::string& log_path, bool user_mode) {
  std::string record = hookStatusRecord(std::string(target), std::string(level), log_path, user_mode);
  auto parsed = json::Parse(record);
  json::Value v = parsed ? std::move(*parsed) : json::Value();
  endpoint::dashboard::HookSourceStatus s;
  s.installed = flag(v, "installed");
  s.needs_reinstall = flag(v, "needs_reinstall");
  s.disabled = flag(v, "disabled");
  s.shadowed_by = text(v, "shadowed_by");
  s.path = text(v, hookStatusPathKey(target));
  s.binary_path = text(v, "binary_path");
  s.message = text(v, "message");
  return s;
}

void UseInstallerHookStatuses() { endpoint::dashboard::hookStatusSource = dashboardHookStatus; }

}  // namespace wispen::cmd
