// devkit subcommands over the rule expression environment:
//   cel check EXPR   prints the checked type of EXPR, or the checker's report.
//   cel eval EXPR    reads one event JSON on standard input and prints whether
//                    the rule expression EXPR matches it (true or false).
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace tr = morvellanobserve::threatrules;

namespace {

Status Eval(const std::string& expr, std::istream& in, std::ostream& out) {
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("read event: cannot read standard input");
  auto event = morvellanobserve::UnmarshalEvent(line);
  if (!event) return errors::Wrap(event.error(), "read event");
  auto compiled = tr::CompileMatch(nullptr, expr);
  if (!compiled) return compiled.error();
  auto matched = tr::EvalMatch(
      compiled->program,
      tr::EventRecord(std::make_shared<const morvellanobserve::Event>(std::move(*event))));
  if (!matched) return matched.error();
  out << (*matched ? "true" : "false") << "\n";
  return {};
}

}  // namespace

Status RunCel(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() != 2 || (args[0] != "check" && args[0] != "eval"))
    return Error("usage: cel check EXPR | cel eval EXPR < event.json");
  if (args[0] == "eval") return Eval(args[1], in, out);
  const auto& env = tr::Env();
  if (!env) return errors::Wrap(env.error(), "build CEL env");
  auto checked = env->env.Compile(args[1]);
  if (!checked) return checked.error();
  out << checked->type.ToString() << "\n";
  return {};
}

}  // namespace wispen::devkit
