// Selections of a catalog's stores, the CEL and KQL text generated from
// them, and the check that proves the generated text against the catalog's
// own lookups on every example and counterexample.

#include <mutex>
#include <set>

#include <fmt/core.h>

#include "lib/regex/regex.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/concepts/concepts_detail.h"
#include "pkg/morvellanobserve/concepts/select_detail.h"

namespace wispen::morvellanobserve::concepts {

Result<Selection> Catalog::Select(std::string_view tier, const std::vector<std::string>& want) const {
  if (auto st = CheckTier(tier); !st) return st.error();
  for (const auto& k : want) {
    bool known = false;
    for (const auto& kind : kinds) known = known || kind.id == k;
    if (!known) return errors::Errorf("kind {} is not one of the catalog's kinds", textquote::Quote(k));
  }
  Selection sel;
  std::vector<const detail::PathPattern*> pooled;
  std::vector<PathTerm> own_paths, own_mentions;
  std::vector<std::string> redacted;
  for (const auto& s : stores) {
    if (!TierIncludes(tier, s.tier)) continue;
    if (!want.empty() && std::find(want.begin(), want.end(), s.kind) == want.end()) continue;
    if (!s.parts) continue;
    if (s.IsCommands()) {
      for (const auto& p : s.parts->commands) {
        sel.commands.push_back(detail::Term(p));
        if (std::string r = detail::RedactedRegex(p); !r.empty()) redacted.push_back(std::move(r));
      }
      continue;
    }
    if (!s.parts->exclude.empty()) {
      std::vector<const detail::PathPattern*> inc, exc;
      for (const auto& p : s.parts->match) inc.push_back(&p);
      for (const auto& p : s.parts->exclude) exc.push_back(&p);
      own_paths.push_back({detail::PatternsRegex(inc), detail::PatternsRegex(exc)});
      own_mentions.push_back({detail::MentionsRegex(inc), detail::MentionsRegex(exc)});
      continue;
    }
    for (const auto& p : s.parts->match) pooled.push_back(&p);
  }
  if (!pooled.empty()) {
    sel.paths.push_back({detail::PatternsRegex(pooled), ""});
    sel.mentions.push_back({detail::MentionsRegex(pooled), ""});
  }
  for (auto& t : own_paths) sel.paths.push_back(std::move(t));
  for (auto& t : own_mentions) sel.mentions.push_back(std::move(t));
  if (!redacted.empty()) {
    sel.redacted = "(?i)(?:";
    for (size_t i = 0; i < redacted.size(); ++i) {
      if (i) sel.redacted += '|';
      sel.redacted += redacted[i];
    }
    sel.redacted += ')';
  }
  return sel;
}

namespace {

std::string AnyOf(const std::vector<std::string>& terms, std::string_view sep) {
  if (terms.empty()) return "false";
  if (terms.size() == 1) return terms[0];
  std::string out = "(";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += sep;
    out += terms[i];
  }
  return out + ")";
}

std::string Matches(std::string_view subject, std::string_view member, std::string_view re) {
  return fmt::format("{}{}.matches({})", subject, member, detail::CelQuote(re));
}

std::string PathTermsCEL(const std::vector<PathTerm>& terms, std::string_view subject) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    std::string inc = Matches(subject, "", t.include);
    if (t.exclude.empty()) out.push_back(inc);
    else out.push_back("(" + inc + " && !" + Matches(subject, "", t.exclude) + ")");
  }
  return AnyOf(out, " || ");
}

}  // namespace

std::string Selection::PathCEL(std::string_view subject) const { return PathTermsCEL(paths, subject); }
std::string Selection::MentionCEL(std::string_view subject) const { return PathTermsCEL(mentions, subject); }

std::string Selection::RedactedCEL(std::string_view subject) const {
  if (redacted.empty()) return "false";
  return Matches(subject, "", redacted);
}

std::string Selection::CommandCEL(std::string_view subject) const {
  std::vector<std::string> terms;
  std::vector<std::string> names;
  for (const auto& t : commands) {
    std::vector<std::string> tests{Matches(subject, ".name", t.name)};
    if (!t.words.empty()) tests.push_back(Matches(subject, ".args", t.words));
    if (!t.flags.empty()) tests.push_back(Matches(subject, ".args", t.flags));
    std::string joined;
    for (size_t i = 0; i < tests.size(); ++i) {
      if (i) joined += " && ";
      joined += tests[i];
    }
    terms.push_back(tests.size() > 1 ? "(" + joined + ")" : joined);
    std::string_view n = t.name;
    if (n.starts_with("(?i)^")) n.remove_prefix(5);
    if (n.ends_with("$")) n.remove_suffix(1);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
  }
  std::string joined = AnyOf(terms, " || ");
  if (commands.size() < 3) return joined;
  std::string all = "(?i)^(?:";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) all += '|';
    all += names[i];
  }
  all += ")$";
  return "(" + Matches(subject, ".name", all) + " && " + joined + ")";
}

std::string Selection::PathKQL(std::string_view column) const {
  std::vector<std::string> out;
  for (const auto& t : paths) {
    std::string inc = fmt::format("{} matches regex {}", column, detail::KqlQuote(t.include));
    if (t.exclude.empty()) out.push_back(inc);
    else
      out.push_back(fmt::format("({} and not({} matches regex {}))", inc, column, detail::KqlQuote(t.exclude)));
  }
  return AnyOf(out, " or ");
}

namespace detail {

std::string CelQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string KqlQuote(std::string_view s) {
  std::string out = "@\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Generated::String() const {
  if (kinds.empty()) return fmt::format("the {} stores", tier);
  std::string k;
  for (size_t i = 0; i < kinds.size(); ++i) k += (i ? ", " : "") + kinds[i];
  return fmt::format("the {} stores of kind {}", tier, k);
}

const Result<cel::Env>& CheckEnv() {
  static std::once_flag once;
  static std::optional<Result<cel::Env>> env;
  std::call_once(once, [] {
    cel::Env e;
    e.AddVariable("s", cel::Type::String())
        .AddVariable("c", cel::Type::Map(cel::Type::String(), cel::Type::String()))
        .SetRegexCompiler([](std::string_view pattern) -> Result<cel::RegexMatcher> {
          auto re = regex::Regex::Compile(pattern);
          if (!re) return re.error();
          return cel::RegexMatcher([re = std::move(*re)](std::string_view t) { return re.MatchString(t); });
        });
    env.emplace(std::move(e));
  });
  return *env;
}

namespace {

bool Selects(const Generated& g, const Store& s) {
  if (!TierIncludes(g.tier, s.tier)) return false;
  return g.kinds.empty() || std::find(g.kinds.begin(), g.kinds.end(), s.kind) != g.kinds.end();
}

Result<bool> EvalBool(const cel::Program& prog, const cel::MapActivation& act) {
  cel::Value v = prog.EvalValue(act);
  if (v.IsError())
    return errors::Errorf("concepts: a generated expression failed to evaluate: {}", v.str());
  return v.kind() == cel::Kind::kBool && v.bool_value();
}

}  // namespace

Result<std::vector<Generated>> Expressions(const Catalog& c) {
  const auto& env = CheckEnv();
  if (!env) return env.error();
  std::vector<std::vector<std::string>> choices{{}};
  for (const auto& k : c.kinds) choices.push_back({k.id});
  std::vector<Generated> out;
  for (std::string_view tier : {kTierDefinite, kTierLikely}) {
    for (const auto& kinds : choices) {
      Generated g;
      g.tier = std::string(tier);
      g.kinds = kinds;
      auto sel = c.Select(tier, kinds);
      if (!sel) return sel.error();
      g.selection = std::move(*sel);
      struct Form {
        std::string text;
        cel::Program* prog;
      } forms[] = {{g.selection.PathCEL("s"), &g.path},
                   {g.selection.MentionCEL("s"), &g.mention},
                   {g.selection.CommandCEL("c"), &g.command},
                   {g.selection.RedactedCEL("s"), &g.redacted}};
      for (auto& f : forms) {
        auto checked = env->Compile(f.text);
        if (!checked) return errors::Wrap(checked.error(), "{}: the generated expression does not compile", g.String());
        auto prog = env->NewProgram(*checked);
        if (!prog) return errors::Wrap(prog.error(), "{}: the generated expression does not compile", g.String());
        *f.prog = std::move(*prog);
      }
      out.push_back(std::move(g));
    }
  }
  return out;
}

Status CheckPath(const Catalog& c, const std::vector<Generated>& sets, std::string_view path) {
  auto comps = SplitPath(path);
  bool nameable = path.find_first_of("/\\") != path.npos && path.find_first_of(" \t\n") == path.npos;
  cel::MapActivation act;
  act.Bind("s", cel::Value::String(std::string(path)));
  for (const auto& g : sets) {
    bool catalog = false;
    for (const auto& s : c.stores) catalog = catalog || (Selects(g, s) && StoreOwnsPath(s, comps));
    auto said = EvalBool(g.path, act);
    if (!said) return said.error();
    if (*said != catalog)
      return errors::Errorf("the expression generated for {} says {} of the path, the catalog {}", g.String(), *said,
                            catalog);
    auto mention = EvalBool(g.mention, act);
    if (!mention) return mention.error();
    if (nameable && *mention != catalog)
      return errors::Errorf("the expression generated for a text that names {} says {} of the path, the catalog {}",
                            g.String(), *mention, catalog);
  }
  return {};
}

namespace {

std::string QuotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + textquote::Quote(words[i]);
  return out + "]";
}

Status CheckCommand(const Catalog& c, const std::vector<Generated>& sets, const Invocation& inv) {
  auto map = std::make_shared<cel::MapValue>();
  std::string args;
  for (size_t i = 0; i < inv.args.size(); ++i) args += (i ? "\n" : "") + inv.args[i];
  map->Insert(cel::Value::String("name"), cel::Value::String(inv.name));
  map->Insert(cel::Value::String("args"), cel::Value::String(args));
  cel::MapActivation act;
  act.Bind("c", cel::Value::Map(map));
  for (const auto& g : sets) {
    bool catalog = false;
    for (const auto& s : c.stores) catalog = catalog || (Selects(g, s) && StoreOwnsCommand(s, inv.name, inv.args));
    auto said = EvalBool(g.command, act);
    if (!said) return said.error();
    if (*said != catalog)
      return errors::Errorf("the expression generated for {} says {} of {} {}, the catalog {}", g.String(), *said,
                            inv.name, QuotedList(inv.args), catalog);
  }
  return {};
}

bool RedactedForm(const Store& s, const Invocation& inv) {
  if (!s.IsCommands()) return false;
  for (const auto& p : s.parts->commands)
    if (!p.words.empty() && !RedactedRegex(p).empty() && CommandMatches(p, inv.name, inv.args)) return true;
  return false;
}

}  // namespace

Status CheckCommandLine(const Catalog& c, const std::vector<Generated>& sets, std::string_view line) {
  auto invs = Invocations(line);
  if (!invs) return invs.error();
  for (const auto& inv : *invs)
    if (auto st = CheckCommand(c, sets, inv); !st) return st;
  if (invs->size() != 1) return {};
  const Invocation& inv = (*invs)[0];
  if (!line.starts_with(inv.name + " ")) return {};
  std::string text = "TOKEN=[REDACTED]" + std::string(line.substr(inv.name.size())) + ")";
  bool owned = c.LookupCommand(inv.name, inv.args) != nullptr;
  cel::MapActivation act;
  act.Bind("s", cel::Value::String(text));
  for (const auto& g : sets) {
    bool catalog = false;
    for (const auto& s : c.stores) catalog = catalog || (Selects(g, s) && RedactedForm(s, inv));
    auto said = EvalBool(g.redacted, act);
    if (!said) return said.error();
    if ((catalog && !*said) || (*said && !owned))
      return errors::Errorf("the expression generated for {} with the command's name redacted says {} of {}, the catalog {}",
                            g.String(), *said, textquote::Quote(text), catalog);
  }
  return {};
}

}  // namespace detail

}  // namespace wispen::morvellanobserve::concepts
