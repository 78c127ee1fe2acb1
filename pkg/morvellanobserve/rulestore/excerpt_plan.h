// The excerpt plan derived from the active rules: for each long field the
// writers cut (prompt text, tool result text, tool description, command
// output), the patterns the rules search it for and, per rule expression,
// the condition over those patterns under which the expression can hold as
// far as that field goes. Expressions of any other form are skipped with the
// reason, and read the field as logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/cel.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/textscan/plan.h"
#include "pkg/morvellanobserve/threatrules/engine/derived.h"
#include "pkg/morvellanobserve/threatrules/engine/presents.h"
#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::rulestore {

// The excerpt fields, in plan order; bit i of a field set is field i.
inline constexpr const auto& kExcerptFields = threatrules::kExcerptFieldNames;
// Between a field's logged text and each excerpt the writers append.
inline constexpr std::string_view kExcerptSeparator = threatrules::kExcerptSeparator;
// The highest rule spec the engine supports, recorded in every plan.
inline constexpr std::string_view kPlanEngineSpec = "threat-rules/v2.3";

// A (rule expression, field) pair excerpts cannot serve.
struct ExcerptPlanSkip {
  std::string rule_id;  // the rule id, or "<rule id>/<step id>"
  std::string field;
  std::string reason;
};

struct ExcerptPlanResult {
  textscan::Plan plan;  // sealed
  std::vector<ExcerptPlanSkip> skips;
};

// The plan of `rules` in the given order. A rule that does not compile fails
// the whole plan: "rule %s: %w". Every store change, the detection layer's
// comparison and `rules lint` compute the plan through the replaceable
// ExcerptPlan.
Result<ExcerptPlanResult> DefaultExcerptPlan(
    const std::vector<std::shared_ptr<const threatrules::Rule>>& rules);
extern std::function<Result<ExcerptPlanResult>(
    const std::vector<std::shared_ptr<const threatrules::Rule>>&)>
    ExcerptPlan;

// The warnings of `rules lint` for one rule, one per skip: "its condition on
// e.%s %s, so it reads the field as written: no excerpt is kept for it past a
// writer's cut". Errors: "no excerpt plan can be made of it: %w".
Result<std::vector<std::string>> ExcerptPlanWarnings(const std::shared_ptr<threatrules::Rule>& rule);

// How an expression reads the excerpt fields lives with the compiled
// matcher, whose `presents` set it gives; these forward to it.
using FieldCondition = threatrules::FieldCondition;
inline FieldCondition ReadFieldCondition(std::string_view field, const cel::Expr& expr) {
  return threatrules::ReadFieldCondition(field, expr);
}
inline std::string Unpresentable(std::string_view pattern) {
  return threatrules::Unpresentable(pattern);
}
inline uint8_t PresentedTo(const cel::CheckedAst& expr) { return threatrules::PresentedTo(expr); }

}  // namespace wispen::morvellanobserve::rulestore
