// Fixture conformance: every fixture of a rule run through the same scan
// that judges the runtime log, with the verdict it gave.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/threatrules/rule.h"

namespace wispen::morvellanobserve::threatrules {

struct FixtureResult {
  std::string rule_id;
  std::string fixture;
  std::string expected;  // the fixture's verdict as written
  std::string actual;    // "match", "no_match", or empty when it failed and found nothing
  std::optional<Error> err;  // the scan's first evaluation failure

  // No failure and the expected verdict.
  bool Passed() const { return !err && actual == expected; }
  // "%s/%s: error: %v" with a failure, else "%s/%s: expected %s, got %s".
  std::string String() const;
};

// Validates the rule (unless it already passed), applies the maturity check
// and compiles it, then scans each fixture's events as written. Errors:
// "rule %q: %w" (validation), the maturity error unchanged, "rule %q:
// compile: %w". A failing fixture is a result, not an error.
Result<std::vector<FixtureResult>> CheckRule(const std::shared_ptr<Rule>& rule);

}  // namespace wispen::morvellanobserve::threatrules
