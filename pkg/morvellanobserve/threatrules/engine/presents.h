// How a rule expression reads the long fields the log writers cut (prompt
// text, tool result text, tool description, command output): which patterns
// it searches each for, under what condition over them it can hold, and
// whether excerpts kept past a cut can serve it. The compiled matcher takes
// its `presents` set from here; the rule store builds the excerpt plan on
// the same reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/cel.h"
#include "pkg/morvellanobserve/textscan/plan.h"

namespace wispen::morvellanobserve::threatrules {

// How one expression reads one field: the condition over the field's
// patterns, whether it reads the field at all, and why excerpts cannot serve
// it (empty when they can).
struct FieldCondition {
  textscan::Cond when;                // meaningful only when read and no reason
  std::vector<std::string> patterns;  // the distinct patterns, in order of first use
  bool reads = false;
  std::string reason;
};
FieldCondition ReadFieldCondition(std::string_view field, const cel::Expr& expr);

// Why a pattern cannot be served by excerpts, or "" when it can.
std::string Unpresentable(std::string_view pattern);

// The fields (bit set over kExcerptFieldNames) for which a checked
// expression sees presented text: it reads the field and excerpts can serve
// it.
uint8_t PresentedTo(const cel::CheckedAst& expr);

}  // namespace wispen::morvellanobserve::threatrules
