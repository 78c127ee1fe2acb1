// devkit subcommands over the rule expression environment:
//   cel check EXPR   prints the checked type of EXPR, or the checker's report.
//   cel eval EXPR    reads one event JSON on standard input (not yet connected).
#include <iostream>

#include "pkg/morvellanobserve/threatrules/env.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

Status RunCel(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.size() != 2 || (args[0] != "check" && args[0] != "eval"))
    return Error("usage: cel check EXPR | cel eval EXPR < event.json");
  if (args[0] == "eval")
    return Error("cel eval: reading an event from JSON is not connected yet");
  const auto& env = morvellanobserve::threatrules::Env();
  if (!env) return errors::Wrap(env.error(), "build CEL env");
  auto checked = env->env.Compile(args[1]);
  if (!checked) return checked.error();
  out << checked->type.ToString() << "\n";
  return {};
}

}  // namespace wispen::devkit
