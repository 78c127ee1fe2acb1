#include "cmd/endpoint/hooks/targets.h"

#include <algorithm>
#include <filesystem>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets_json.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace hooks = endpoint::hooks;
namespace harness = endpoint::harness;
namespace catalog = runtimes::catalog;

namespace {

// The descriptor of a canonical hook target; null for none.
const catalog::Descriptor* RowOf(std::string_view target) {
  auto r = hooks::TargetRuntime(target);
  return r ? &catalog::Describe(*r) : nullptr;
}

}  // namespace

std::string_view hookStatusPathKey(std::string_view target) {
  const catalog::Descriptor* row = RowOf(target);
  return row == nullptr ? std::string_view() : row->hook_status_path_key;
}

Result<std::vector<std::string>> hookTargets(bool all, std::string_view harness_list,
                                             std::string_view level) {
  if (all) return harness::AllHookTargets(level);
  return harness::canonicalHookTargets(splitCSV(harness_list));
}

std::string defaultHookHarness() {
  std::string out;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.hook_default) out = d.hook_target;
  });
  return out;
}

std::vector<std::string> hookTargetsInRepairOrder() {
  std::vector<const catalog::Descriptor*> rows;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (!d.hook_target.empty()) rows.push_back(&d);
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    return a->hook_rank < b->hook_rank;
  });
  std::vector<std::string> out;
  for (const catalog::Descriptor* d : rows) out.emplace_back(d->hook_target);
  return out;
}

Result<std::vector<std::string>> inventoryHookTargets(bool all, bool hooks_view,
                                                      std::string_view harness_list,
                                                      std::string_view level) {
  if (hooks_view && !all && sys::TrimSpace(harness_list).empty()) {
    return harness::AllHookTargets(level);
  }
  return hookTargets(all, harness_list, level);
}

std::string defaultHookStatusRecord(const std::string& target, const std::string& level,
                                    const std::string& log_path, bool user_mode) {
  return hooks::TargetStatusRecord(target, level, log_path, user_mode);
}

hookStatusMap hookStatusesWithConfig(const std::vector<std::string>& targets,
                                     const runtimelog::config::Config& cfg,
                                     const std::string& level) {
  hookStatusMap out;
  auto canonical = harness::canonicalHookTargets(targets);
  if (!canonical) return out;
  for (const std::string& item : *canonical) {
    std::string name(sys::TrimSpace(item));
    const catalog::Descriptor* row = RowOf(name);
    if (row == nullptr) continue;
    std::string text = hookStatusRecord(name, level, cfg.log_path, cfg.user_mode);
    auto parsed = json::Parse(text);
    json::Value record = parsed ? std::move(*parsed) : json::Value();
    hookTargetResult r;
    r.Target = name;
    r.Installed = hooks::RecordFlag(record, "installed");
    r.Message = hooks::RecordText(record, "message");
    r.Path = hooks::RecordText(record, row->hook_status_path_key);
    r.Status = r.Installed ? "configured" : "not_installed";
    if (const hooks::TargetOps* ops = hooks::Ops(row->runtime); ops && ops->status_word) {
      std::string word = ops->status_word(record, r.Installed);
      if (!word.empty()) r.Status = std::move(word);
    }
    r.Raw = std::move(record);
    out[name] = std::move(r);
  }
  return out;
}

std::string EncodeHookStatusMap(const hookStatusMap& statuses) {
  return json::Marshal(statuses, {.keep_value_order = true});
}

std::vector<std::string> installedHookTargets(bool user_mode, const std::string& log_path) {
  // Every hook target in list order, those --all leaves out included.
  std::vector<std::string> out;
  const std::string level = "user";
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.hook_target.empty()) return;
    if (hooks::TargetInstalled(d.runtime, level, log_path, user_mode)) {
      out.emplace_back(d.hook_target);
    }
  });
  return out;
}

std::vector<std::string> hooksOnlyRuntimes(bool user_mode, const std::string& log_path) {
  std::error_code ec;
  if (std::filesystem::exists(runtimelog::config::ConfigPath(user_mode), ec) ||
      std::filesystem::exists(runtimelog::config::BaseDir(user_mode) / "install-manifest.json",
                              ec)) {
    return {};
  }
  std::vector<std::string> names;
  for (const std::string& target : installedHookTargets(user_mode, log_path)) {
    std::string_view name = hookTargetDisplayName(target);
    names.emplace_back(name.empty() ? target : std::string(name));
  }
  return names;
}

}  // namespace wispen::cmd
