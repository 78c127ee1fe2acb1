// concepts: the concept catalog on standard input, decoded and asked one
// question; and the predicate library of a pack directory, checked.
#include <ostream>

#include <fmt/core.h>

#include "pkg/morvellanobserve/concepts/concepts.h"
#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/pack.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace {

constexpr std::string_view kConceptsUsage =
    "usage: concepts check | lookup PATH... | command LINE | select TIER [KIND...] | markdown "
    "SOURCE COMMAND "
    "(catalog on standard input) | library DIR";

Status RunLibrary(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 2) return errors::New(std::string(kConceptsUsage));
  auto pack = morvellanobserve::threatrules::LoadPackDir(args[1]);
  if (!pack) return pack.error();
  for (const auto& s : pack->skipped) out << "SKIP " << s.String() << "\n";
  const auto* defs = morvellanobserve::threatrules::DefinitionsOf(pack->library.get());
  if (!defs) {
    out << "no definitions\n";
    return {};
  }
  int failed = 0;
  for (const auto& r : defs->Check()) {
    out << (r.OK() ? "ok   " : "FAIL ") << r.String() << "\n";
    failed += r.OK() ? 0 : 1;
  }
  for (const auto& rule : pack->rules) {
    for (const auto& c : morvellanobserve::threatrules::CatalogCopies(*rule))
      out << fmt::format("FAIL {}: {}\n", rule->id, c.String());
    for (const auto& p : morvellanobserve::threatrules::PredicateCopies(*rule))
      out << fmt::format(
          "FAIL {}: it writes out the body of the predicate {}; call {} instead, so that the rule changes when the "
          "predicate does\n",
          rule->id, p, p);
  }
  if (failed) return errors::Errorf("{} failing definition check(s)", failed);
  return {};
}

}  // namespace

Status RunConcepts(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  namespace concepts = morvellanobserve::concepts;
  if (args.empty()) return errors::New(std::string(kConceptsUsage));
  if (args[0] == "library") return RunLibrary(args, out);
  auto cat = concepts::Decode(ReadAll(in));
  if (!cat) return cat.error();
  const std::string& verb = args[0];
  if (verb == "check") {
    if (auto st = cat->Check(); !st) return st;
    out << "ok\n";
    return {};
  }
  if (verb == "lookup") {
    for (size_t i = 1; i < args.size(); ++i) {
      const concepts::Store* s = cat->Lookup(args[i]);
      out << (s ? s->id : "-") << "\n";
    }
    return {};
  }
  if (verb == "command" && args.size() == 2) {
    auto invs = concepts::Invocations(args[1]);
    if (!invs) return invs.error();
    for (const auto& inv : *invs) {
      const concepts::Store* s = cat->LookupCommand(inv.name, inv.args);
      out << inv.name << ": " << (s ? s->id : "-") << "\n";
    }
    return {};
  }
  if (verb == "select" && args.size() >= 2) {
    std::vector<std::string> kinds(args.begin() + 2, args.end());
    auto sel = cat->Select(args[1], kinds);
    if (!sel) return sel.error();
    out << "path: " << sel->PathCEL("p") << "\n"
        << "kql: " << sel->PathKQL("FilePath") << "\n"
        << "command: " << sel->CommandCEL("c") << "\n"
        << "mention: " << sel->MentionCEL("s") << "\n"
        << "redacted: " << sel->RedactedCEL("s") << "\n";
    return {};
  }
  if (verb == "markdown" && args.size() == 3) {
    auto md = cat->Markdown(args[1], args[2]);
    if (!md) return md.error();
    out << *md;
    return {};
  }
  return errors::New(std::string(kConceptsUsage));
}

}  // namespace wispen::devkit
