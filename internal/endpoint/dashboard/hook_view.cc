// The inventory's hook list.
#include "internal/endpoint/dashboard/inventory_views.h"

#include <algorithm>

#include "lib/json/mapping.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::dashboard {

constexpr auto JsonFields(json::Tag<HookStatus>) {
  return json::List{json::Field{"target", &HookStatus::target},
                    json::Field{"status", &HookStatus::status},
                    json::Field{"installed", &HookStatus::installed},
                    json::Field{"path", &HookStatus::path, json::kOmitEmpty},
                    json::Field{"binary_path", &HookStatus::binary_path, json::kOmitEmpty},
                    json::Field{"message", &HookStatus::message, json::kOmitEmpty}};
}

namespace {

namespace catalog = runtimes::catalog;

struct hookTarget {
  catalog::Runtime runtime;
  std::string_view target;
  std::string_view display;
};

// The runtimes with a row, in their descriptors' hook_view_order (Claude
// Code and Codex first: their hooks come with a plain endpoint install, so
// they are the rows most machines have).
const std::vector<hookTarget>& HookTargets() {
  static const std::vector<hookTarget> targets = [] {
    std::vector<const catalog::Descriptor*> rows;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (d.hook_view_order > 0) rows.push_back(&d);
    });
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
      return a->hook_view_order < b->hook_view_order;
    });
    std::vector<hookTarget> out;
    for (const catalog::Descriptor* d : rows) {
      out.push_back({d->runtime, d->hook_target,
                     d->hook_view_label.empty() ? d->display_name : d->hook_view_label});
    }
    return out;
  }();
  return targets;
}

}  // namespace

const std::vector<std::string_view>& HookViewTargets() {
  static const std::vector<std::string_view> targets = [] {
    std::vector<std::string_view> out;
    for (const auto& t : HookTargets()) out.push_back(t.target);
    return out;
  }();
  return targets;
}

HookSourceStatus DefaultHookStatusSource(std::string_view target, std::string_view, const std::string&,
                                         bool) {
  std::string name(target);
  for (const auto& t : HookTargets()) {
    if (t.target == target) name = std::string(t.display);
  }
  HookSourceStatus s;
  s.message = name + " endpoint hook status is not available in this build";
  return s;
}

std::vector<HookStatus> hookStatuses(const std::string& log_path, bool user_mode) {
  std::vector<HookStatus> out;
  out.reserve(HookTargets().size());
  for (const auto& t : HookTargets()) {
    HookSourceStatus s = hookStatusSource(t.target, "user", log_path, user_mode);
    HookStatus h;
    h.target = std::string(t.target);
    h.installed = s.installed;
    h.path = s.path;
    h.binary_path = s.binary_path;
    h.message = s.message;
    h.status = s.installed ? "configured" : "not_installed";
    if (t.runtime == catalog::Runtime::kAntigravity && s.needs_reinstall) {
      h.status = "needs_reinstall";
    } else if (t.runtime == catalog::Runtime::kGoose && s.installed) {
      if (s.disabled) {
        h.status = "disabled";
      } else if (!s.shadowed_by.empty() && s.message.find("shadowed") != std::string::npos) {
        h.status = "shadowed";
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string EncodeHookStatuses(const std::vector<HookStatus>& statuses) {
  return json::Marshal(statuses);
}

// The replaceable entry points declared in inventory_views.h, defined once here
// rather than in every file that includes it.
std::function<HookSourceStatus(std::string_view, std::string_view, const std::string&, bool)>
    hookStatusSource = DefaultHookStatusSource;
std::function<Result<std::unique_ptr<LearningStore>>(const fs::path&)> OpenLearningStore =
    DefaultOpenLearningStore;
std::function<std::vector<InventoryConfig>()> ScanInventoryConfigs = [] {
  return std::vector<InventoryConfig>{};
};

}  // namespace wispen::endpoint::dashboard
