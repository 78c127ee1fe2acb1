// The checks of the rule store and of its excerpt plan.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/endpoint/diagnostics/diagnostics_detail.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/textscan/plan.h"

namespace wispen::endpoint::diagnostics::detail {

namespace fs = std::filesystem;
namespace textscan = morvellanobserve::textscan;

namespace {

constexpr std::string_view kCompatPlanName = ".excerpt-plan.json";

}  // namespace

RulesStore loadRulesStore(bool user_mode) {
  RulesStore store;
  store.dir = detect::StoreDir(user_mode).string();
  // Without a store folder there is nothing of the user's to load: the
  // built-in rules, which a load would read and compile first, are checked
  // when the program is built, and reading them costs a command such as
  // `status` most of its start.
  std::error_code ec;
  if (!fs::exists(store.dir, ec) && !ec) return store;
  auto active = detect::LoadActiveSkipping(user_mode, "");
  if (!active) {
    store.err = active.error();
    return store;
  }
  for (const auto& r : active->rules) {
    if (r.source == morvellanobserve::rulestore::kSourceStore) ++store.own_rules;
  }
  for (const auto& bad : active->invalid) store.invalid.push_back(bad.String());
  return store;
}

Check checkRulesStore(const RulesStore& store) {
  if (store.err) {
    return makeCheck(
        "rules_store", store.dir, "warn", "medium",
        fmt::format("the rules store does not load ({}), so no rule runs in `wispen scan` "
                    "and its excerpt plan is not kept current",
                    store.err->Message()),
        "rules_store_unloadable", std::string(kRulesRepair));
  }
  if (!store.invalid.empty()) {
    return makeCheck(
        "rules_store", store.dir, "warn", "medium",
        fmt::format("{} rule file(s) in the store do not load and are left out of `wispen "
                    "scan` and of the excerpt plan: {}",
                    store.invalid.size(), fmt::join(store.invalid, "; ")),
        "rules_store_rules_set_aside", std::string(kRulesRepair));
  }
  return makeCheck("rules_store", store.dir, "ok", "info",
                   fmt::format("{} rule(s) in the store, every one loads", store.own_rules),
                   "rules_store_loads");
}

std::pair<bool, bool> collectorSearchesWith(const std::string& collector_config,
                                            const std::string& store_dir) {
  auto bytes = sys::ReadRegularFile(collector_config, yaml::kYamlMaxBytes);
  if (!bytes) return {false, false};
  auto doc = yaml::ParseYaml(*bytes);
  if (!doc) return {false, false};
  const yaml::YamlNode* exporters = doc->Find("exporters");
  const yaml::YamlNode* exporter = exporters ? exporters->Find("wispenjson") : nullptr;
  const yaml::YamlNode* plan = exporter ? exporter->Find("excerpt_plan") : nullptr;
  if (plan == nullptr || plan->kind != yaml::YamlNode::Kind::kScalar) return {true, false};
  const fs::path dir(store_dir);
  return {true, plan->text == (dir / textscan::kPlanFileName).string() ||
                    plan->text == (dir / kCompatPlanName).string()};
}

Check checkExcerptPlan(const runtimelog::config::Config& cfg, const RulesStore& store) {
  const bool user = cfg.user_mode;
  const std::string reader = user ? "this account" : "root, which the collector runs as,";
  const std::string repair = user ? std::string(kUserRepair) : systemRepair();
  const fs::path plan_path = fs::path(store.dir) / textscan::kPlanFileName;
  const std::string target = plan_path.string();

  auto [readable, names_plan] = collectorSearchesWith(cfg.collector.config_path, store.dir);
  bool takes_plan = true;
  if (readable && !names_plan) takes_plan = collector::TakesExcerptPlan(cfg);
  const bool own = store.own_rules > 0;

  // The collector reads the plan as root in system mode, and so does a
  // system-mode check: it needs root to run at all.
  auto plan = textscan::ReadPlanFile(plan_path);
  if (!plan && errors::Is(plan.error(), sys::ErrNotExist)) {
    if (!own && !store.err) {
      std::string message =
          "the store has no rules of its own, so the writers search past their cut with the plan "
          "of the built-in rules";
      if (!takes_plan)
        message += "; the collector predates excerpts and does not search past its cut";
      return makeCheck("excerpt_plan", target, "ok", "info", message, "excerpt_plan_built_in");
    }
    if (textscan::ReadPlanFile(fs::path(store.dir) / kCompatPlanName)) {
      return makeCheck(
          "excerpt_plan", target, "warn", "low",
          "the rules store has only the excerpt plan an earlier Wispen wrote, without the "
          "rules on command.output, so the writers search past a command's output cut "
          "only for the built-in rules",
          "excerpt_plan_missing", repair);
    }
    return makeCheck(
        "excerpt_plan", target, "warn", "low",
        "the rules store has no excerpt plan, so the writers search past their cut with "
        "the plan of the built-in rules, not of the rules installed in the store",
        "excerpt_plan_missing", repair);
  }
  if (!plan) {
    return makeCheck(
        "excerpt_plan", target, "warn", "medium",
        fmt::format("{} cannot use the excerpt plan ({}), so the writers search past their "
                    "cut with the plan of the built-in rules, not of the rules installed "
                    "in the store",
                    reader, plan.error().Message()),
        "excerpt_plan_unusable", repair);
  }
  if (readable && !names_plan && takes_plan && own) {
    return makeCheck(
        "excerpt_plan", target, "warn", "low",
        "the hooks and session sync search past their cut with the plan of the store's "
        "rules, but the collector's config gives the collector none, though it takes one: "
        "the config was written for another collector, so the text the collector cuts is "
        "searched only for the built-in rules",
        "excerpt_plan_not_in_collector_config", repair);
  }
  if (!takes_plan && own) {
    return makeCheck(
        "excerpt_plan", target, "warn", "low",
        "the hooks and session sync search past their cut with the plan of the store's "
        "rules, but the collector predates excerpts (it does not list "
        "wispen_excerpt_plan), so the text it cuts is not searched; repair writes its "
        "config the same way",
        "excerpt_plan_collector_predates_excerpts",
        "replace the collector with the wispen-otelcol shipped with this Wispen, then run `" +
            repair + "`");
  }
  if (!takes_plan) {
    return makeCheck(
        "excerpt_plan", target, "ok", "info",
        "the hooks and session sync search past their cut with the plan of the store's "
        "rules; the collector predates excerpts and does not search past its cut",
        "excerpt_plan_usable");
  }
  return makeCheck("excerpt_plan", target, "ok", "info",
                   "the writers search past their cut with the plan of the store's rules",
                   "excerpt_plan_usable");
}

}  // namespace wispen::endpoint::diagnostics::detail
