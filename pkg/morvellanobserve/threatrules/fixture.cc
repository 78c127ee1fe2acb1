#include "pkg/morvellanobserve/threatrules/fixture.h"

#include <fmt/core.h>

#include "pkg/morvellanobserve/threatrules/eval.h"

namespace wispen::morvellanobserve::threatrules {

std::string FixtureResult::String() const {
  if (err) return fmt::format("{}/{}: error: {}", rule_id, fixture, err->Message());
  return fmt::format("{}/{}: expected {}, got {}", rule_id, fixture, expected, actual);
}

Result<std::vector<FixtureResult>> CheckRule(const std::shared_ptr<Rule>& rule) {
  if (!rule->validated)
    if (auto st = rule->Validate(); !st) return errors::Wrap(st.error(), "rule {}", Quote(rule->id));
  if (auto st = CheckMaturity(*rule); !st) return st.error();
  auto compiled = Compile(rule);
  if (!compiled) return errors::Wrap(compiled.error(), "rule {}: compile", Quote(rule->id));
  std::vector<CompiledRule> rules{std::move(*compiled)};
  std::vector<FixtureResult> out;
  for (const auto& fx : rule->tests) {
    std::vector<Event> events = fx.events;
    ScanOutput scan = Scan(rules, events);
    FixtureResult r{rule->id, fx.name, fx.verdict, "", std::nullopt};
    if (!scan.failures.empty()) {
      r.err = scan.failures.front().err;
      if (!scan.findings.empty()) r.actual = "match";
    } else {
      r.actual = scan.findings.empty() ? "no_match" : "match";
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::threatrules
