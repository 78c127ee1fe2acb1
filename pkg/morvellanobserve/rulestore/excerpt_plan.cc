#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <fmt/core.h>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/rulestore/rulestore.h"
#include "pkg/morvellanobserve/threatrules/eval.h"

namespace wispen::morvellanobserve::rulestore {

namespace {

// Maps a condition whose indexes refer to `local` onto the field's pattern
// list, appending new patterns.
textscan::Cond Remap(const textscan::Cond& c, const std::vector<std::string>& local,
                     std::vector<std::string>& patterns, std::map<std::string, int64_t>& index) {
  textscan::Cond out;
  if (c.p) {
    const std::string& text = local[static_cast<size_t>(*c.p)];
    auto it = index.find(text);
    if (it == index.end()) {
      it = index.emplace(text, static_cast<int64_t>(patterns.size())).first;
      patterns.push_back(text);
    }
    out.p = it->second;
    return out;
  }
  for (const auto& s : c.and_) out.and_.push_back(Remap(s, local, patterns, index));
  for (const auto& s : c.or_) out.or_.push_back(Remap(s, local, patterns, index));
  return out;
}

struct PlanBuilder {
  std::map<std::string, std::optional<textscan::PlanField>> fields;
  std::map<std::string, std::map<std::string, int64_t>> index;
  std::vector<ExcerptPlanSkip> skips;

  void Add(const std::string& id, std::string_view field, const cel::Expr& expr) {
    FieldCondition fc = ReadFieldCondition(field, expr);
    if (!fc.reads) return;
    if (!fc.reason.empty()) {
      skips.push_back({id, std::string(field), fc.reason});
      return;
    }
    auto& slot = fields[std::string(field)];
    if (!slot) {
      slot.emplace();
      slot->patterns.emplace();
      slot->rules.emplace();
    }
    auto when = Remap(fc.when, fc.patterns, *slot->patterns, index[std::string(field)]);
    slot->rules->push_back({id, std::move(when)});
  }
};

}  // namespace

Result<ExcerptPlanResult> DefaultExcerptPlan(
    const std::vector<std::shared_ptr<const threatrules::Rule>>& rules) {
  PlanBuilder b;
  for (const auto& rule : rules) {
    // Compiling keeps a reference to the rule and never changes it.
    auto cr = threatrules::Compile(std::const_pointer_cast<threatrules::Rule>(rule));
    if (!cr) return errors::Wrap(cr.error(), "rule {}", rule->id);
    auto exprs = cr->CheckedExpressions();
    for (size_t k = 0; k < exprs.size(); ++k) {
      std::string id = rule->id;
      if (rule->correlation && k < rule->correlation->steps.size()) id += "/" + rule->correlation->steps[k].id;
      if (!exprs[k] || !exprs[k]->ast.root) continue;
      for (std::string_view field : kExcerptFields) b.Add(id, field, *exprs[k]->ast.root);
    }
  }
  ExcerptPlanResult out;
  out.plan.engine_spec = std::string(kPlanEngineSpec);
  out.plan.fields = std::move(b.fields);
  out.plan.Seal();
  out.skips = std::move(b.skips);
  return out;
}

Result<std::vector<std::string>> ExcerptPlanWarnings(const std::shared_ptr<threatrules::Rule>& rule) {
  auto plan = ExcerptPlan({rule});
  if (!plan) return errors::Wrap(plan.error(), "no excerpt plan can be made of it");
  std::vector<std::string> out;
  for (const auto& s : plan->skips)
    out.push_back(fmt::format(
        "its condition on e.{} {}, so it reads the field as written: no excerpt is kept for it past a writer's cut",
        s.field, s.reason));
  return out;
}

// The replaceable entry points declared in excerpt_plan.h, defined once here
// rather than in every file that includes it.
std::function<Result<ExcerptPlanResult>(
    const std::vector<std::shared_ptr<const threatrules::Rule>>&)>
    ExcerptPlan = DefaultExcerptPlan;

}  // namespace wispen::morvellanobserve::rulestore
