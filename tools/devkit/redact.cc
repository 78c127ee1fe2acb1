// devkit subcommands over the redaction rules.
#include <charconv>
#include <istream>
#include <ostream>

#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_needles.h"
#include "pkg/morvellanobserve/redact/redact_rules.h"
#include "pkg/morvellanobserve/redact/redact_seeded.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// redact-rule N: standard input with only rule N (its row in the table,
// counted from 1) applied.
Status RunRedactRule(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  const auto& rules = morvellanobserve::redactionRules();
  if (args.size() != 1) return Error("usage: redact-rule N");
  int n = 0;
  const std::string& a = args[0];
  auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
  if (ec != std::errc() || p != a.data() + a.size() || n < 1 ||
      n > static_cast<int>(rules.size())) {
    return errors::Errorf("no rule {} (the table has rules 1 to {})", a,
                          rules.size());
  }
  out << morvellanobserve::applyRuleGated(rules[static_cast<size_t>(n - 1)], ReadAll(in));
  return {};
}

}  // namespace wispen::devkit
