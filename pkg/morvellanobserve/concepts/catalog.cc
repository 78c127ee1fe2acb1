// Catalog files: strict decoding, compilation with its ordered checks, the
// lookups of a path and a command, and the check of a catalog against its
// own examples.

#include <charconv>
#include <set>

#include <fmt/core.h>

#include "lib/textquote/textquote.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/concepts/concepts_detail.h"
#include "pkg/morvellanobserve/concepts/select_detail.h"

namespace wispen::morvellanobserve::concepts {

using textquote::Quote;

Status CheckTier(std::string_view tier) {
  if (tier == kTierDefinite || tier == kTierLikely) return {};
  return errors::Errorf("tier {}: want {} or {}", Quote(tier), kTierDefinite, kTierLikely);
}

bool TierIncludes(std::string_view tier, std::string_view store_tier) {
  return tier == kTierLikely || store_tier == kTierDefinite;
}

bool ValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

bool ValidPredicateName(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool Store::IsCommands() const { return parts && !parts->commands.empty(); }

const std::vector<std::string>& Store::Names() const {
  static const std::vector<std::string> kNone;
  return parts ? parts->names : kNone;
}

namespace {

using yaml::YamlNode;
using YK = YamlNode::Kind;


Status Strings(const YamlNode& n, std::vector<std::string>& out) {
  return yaml::DecodeList(n, "[]string", out, [](const YamlNode& item, std::string& s) { return yaml::DecodeText(item, s); });
}

Status DecodeCommand(const YamlNode& n, CommandMatch& m) {
  return yaml::DecodeMembers(n, "concepts.CommandMatch", {"name", "words", "flags"},
                 [&](std::string_view k, const YamlNode& v) -> Status {
                   if (k == "name") return yaml::DecodeText(v, m.name);
                   if (k == "words") return Strings(v, m.words);
                   return Strings(v, m.flags);
                 });
}

Status DecodeStore(const YamlNode& n, Store& s) {
  return yaml::DecodeMembers(n, "concepts.Store",
                 {"id", "title", "kind", "tier", "match", "exclude", "commands", "examples", "counterexamples"},
                 [&](std::string_view k, const YamlNode& v) -> Status {
                   if (k == "id") return yaml::DecodeText(v, s.id);
                   if (k == "title") return yaml::DecodeText(v, s.title);
                   if (k == "kind") return yaml::DecodeText(v, s.kind);
                   if (k == "tier") return yaml::DecodeText(v, s.tier);
                   if (k == "match") return Strings(v, s.match);
                   if (k == "exclude") return Strings(v, s.exclude);
                   if (k == "commands") return yaml::DecodeList(v, "[]concepts.CommandMatch", s.commands, DecodeCommand);
                   if (k == "examples") return Strings(v, s.examples);
                   return Strings(v, s.counterexamples);
                 });
}

Status DecodeInto(const YamlNode& doc, Catalog& c) {
  if (doc.kind != YK::kMap) return yaml::TypeError(doc, "concepts.Catalog");
  return yaml::DecodeMembers(
      doc, "concepts.Catalog", {"catalog", "version", "spec", "description", "predicates", "kinds", "stores"},
      [&](std::string_view k, const YamlNode& v) -> Status {
        if (k == "catalog") return yaml::DecodeText(v, c.name);
        if (k == "version") return yaml::DecodeInt(v, c.version);
        if (k == "spec") return yaml::DecodeText(v, c.spec);
        if (k == "description") return yaml::DecodeText(v, c.description);
        if (k == "predicates")
          return yaml::DecodeMembers(v, "concepts.Predicates", {"path", "command", "mention", "redacted"},
                         [&](std::string_view pk, const YamlNode& pv) -> Status {
                           if (pk == "path") return yaml::DecodeText(pv, c.predicates.path);
                           if (pk == "command") return yaml::DecodeText(pv, c.predicates.command);
                           if (pk == "mention") return yaml::DecodeText(pv, c.predicates.mention);
                           return yaml::DecodeText(pv, c.predicates.redacted);
                         });
        if (k == "kinds")
          return yaml::DecodeList(v, "[]concepts.Kind", c.kinds, [](const YamlNode& kn, Kind& kind) {
            return yaml::DecodeMembers(kn, "concepts.Kind", {"id", "title"}, [&](std::string_view kk, const YamlNode& kv) {
              return kk == "id" ? yaml::DecodeText(kv, kind.id) : yaml::DecodeText(kv, kind.title);
            });
          });
        return yaml::DecodeList(v, "[]concepts.Store", c.stores, DecodeStore);
      });
}

Result<std::vector<detail::PathPattern>> CompileList(const std::vector<std::string>& list) {
  std::vector<detail::PathPattern> out;
  std::set<std::string_view> seen;
  for (const auto& text : list) {
    if (!seen.insert(text).second) return errors::Errorf("pattern {}: listed twice", Quote(text));
    auto p = detail::ParsePattern(text);
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

Status Compile(Catalog& c) {
  if (!ValidIdentifier(c.name)) return errors::Errorf("catalog {}: want a name like credential-stores", Quote(c.name));
  if (c.version < 1) return errors::Errorf("version {}: want 1 or more", c.version);
  std::set<std::string> kinds;
  for (const auto& k : c.kinds) {
    if (!ValidIdentifier(k.id) || k.title.empty() || !kinds.insert(k.id).second)
      return errors::Errorf("kind {}: want a unique id like cloud, and a title", Quote(k.id));
  }
  if (c.stores.empty()) return errors::New("no stores");
  std::set<std::string> ids;
  for (size_t i = 0; i < c.stores.size(); ++i) {
    Store& s = c.stores[i];
    if (!ValidIdentifier(s.id))
      return errors::Errorf("stores[{}]: id {}: want lowercase letters, digits and hyphens", i, Quote(s.id));
    if (ids.contains(s.id)) return errors::Errorf("store {}: defined twice", s.id);
    if (s.title.empty()) return errors::Errorf("store {}: no title", s.id);
    if (!kinds.contains(s.kind))
      return errors::Errorf("store {}: kind {} is not one of the catalog's kinds", s.id, Quote(s.kind));
    if (auto st = CheckTier(s.tier); !st) return errors::Wrap(st.error(), "store {}", s.id);
    if (s.match.empty() && s.commands.empty())
      return errors::Errorf("store {}: no match patterns and no commands", s.id);
    if (!s.commands.empty() && (!s.match.empty() || !s.exclude.empty()))
      return errors::Errorf("store {}: both paths and commands: a store is files or commands, so make it two",
                            s.id);
    ids.insert(s.id);
    auto parts = std::make_shared<detail::StoreParts>();
    auto match = CompileList(s.match);
    if (!match) return errors::Wrap(match.error(), "store {}: match", s.id);
    parts->match = std::move(*match);
    auto exclude = CompileList(s.exclude);
    if (!exclude) return errors::Wrap(exclude.error(), "store {}: exclude", s.id);
    parts->exclude = std::move(*exclude);
    for (size_t j = 0; j < s.commands.size(); ++j) {
      auto cp = detail::ParseCommandMatch(s.commands[j]);
      if (!cp) return errors::Wrap(cp.error(), "store {}: commands[{}]", s.id, j);
      parts->commands.push_back(std::move(*cp));
    }
    s.parts = std::move(parts);
  }
  std::vector<PredicateForm> forms = c.PredicateForms();
  for (size_t f = 0; f < forms.size(); ++f) {
    const PredicateForm& form = forms[f];
    if (form.name.empty()) continue;
    if (!ValidPredicateName(form.name))
      return errors::Errorf("predicates.{} {}: want a name like credential_path", form.key, Quote(form.name));
    bool about = false;
    for (const auto& s : c.stores) about = about || s.IsCommands() == form.commands;
    if (!about)
      return errors::Errorf("predicates.{} {}: the catalog has no store it would be about", form.key,
                            Quote(form.name));
    for (size_t e = 0; e < f; ++e)
      if (forms[e].name == form.name)
        return errors::Errorf("predicates: {} and {} are both {}", forms[e].key, form.key, Quote(form.name));
  }
  detail::NameStores(c.stores);
  return {};
}

bool OwnsPath(const Store& s, const std::vector<std::string>& comps) {
  if (!s.parts || s.IsCommands()) return false;
  bool in = false;
  for (const auto& p : s.parts->match)
    if (detail::MatchesComponents(p, comps)) {
      in = true;
      break;
    }
  if (!in) return false;
  for (const auto& p : s.parts->exclude)
    if (detail::MatchesComponents(p, comps)) return false;
  return true;
}

bool OwnsCommand(const Store& s, std::string_view name, const std::vector<std::string>& args) {
  if (!s.IsCommands()) return false;
  for (const auto& p : s.parts->commands)
    if (detail::CommandMatches(p, name, args)) return true;
  return false;
}

template <class F>
const Store* First(const Catalog& c, F&& owns) {
  const Store* result = nullptr;
  for (const auto& s : c.stores) {
    if (result && !(result->tier == kTierLikely && s.tier == kTierDefinite)) continue;
    if (owns(s)) result = &s;
    if (result && result->tier == kTierDefinite) break;
  }
  return result;
}

Status CheckPaths(const Catalog& c, const Store& s) {
  std::vector<bool> shown(s.parts->match.size()), excl(s.parts->exclude.size());
  for (const auto& ex : s.examples) {
    auto comps = detail::SplitPath(ex);
    if (!OwnsPath(s, comps)) return errors::Errorf("example {}: not matched", Quote(ex));
    const Store* owner = c.Lookup(ex);
    if (owner != &s)
      return errors::Errorf("example {}: is store {}, which comes first or is the surer tier", Quote(ex),
                            owner ? owner->id : "");
    for (size_t i = 0; i < shown.size(); ++i)
      if (detail::MatchesComponents(s.parts->match[i], comps)) shown[i] = true;
  }
  for (size_t i = 0; i < shown.size(); ++i)
    if (!shown[i]) return errors::Errorf("match pattern {}: no example shows it", Quote(s.match[i]));
  for (const auto& ce : s.counterexamples) {
    if (const Store* owner = c.Lookup(ce)) return errors::Errorf("counterexample {}: is store {}", Quote(ce), owner->id);
    auto comps = detail::SplitPath(ce);
    bool named = false;
    for (const auto& p : s.parts->match) named = named || detail::MatchesComponents(p, comps);
    if (!named) continue;
    for (size_t i = 0; i < excl.size(); ++i)
      if (detail::MatchesComponents(s.parts->exclude[i], comps)) excl[i] = true;
  }
  for (size_t i = 0; i < excl.size(); ++i)
    if (!excl[i]) return errors::Errorf("exclude pattern {}: no counterexample shows it", Quote(s.exclude[i]));
  return {};
}

Status CheckCommands(const Catalog& c, const Store& s) {
  std::vector<bool> shown(s.parts->commands.size());
  for (const auto& ex : s.examples) {
    auto invs = Invocations(ex);
    if (!invs) return errors::Wrap(invs.error(), "example {}", Quote(ex));
    bool mine = false;
    const Store* other = nullptr;
    for (const auto& inv : *invs) {
      const Store* owner = c.LookupCommand(inv.name, inv.args);
      if (owner == &s) {
        mine = true;
        for (size_t i = 0; i < shown.size(); ++i)
          if (detail::CommandMatches(s.parts->commands[i], inv.name, inv.args)) shown[i] = true;
      } else if (owner) {
        other = owner;
      }
    }
    if (mine) continue;
    if (other)
      return errors::Errorf("example {}: is store {}, which comes first or is the surer tier", Quote(ex), other->id);
    return errors::Errorf("example {}: not matched", Quote(ex));
  }
  for (size_t i = 0; i < shown.size(); ++i)
    if (!shown[i]) return errors::Errorf("commands[{}] ({}): no example shows it", i, s.commands[i].String());
  for (const auto& ce : s.counterexamples) {
    auto invs = Invocations(ce);
    if (!invs) return errors::Wrap(invs.error(), "counterexample {}", Quote(ce));
    for (const auto& inv : *invs)
      if (const Store* owner = c.LookupCommand(inv.name, inv.args))
        return errors::Errorf("counterexample {}: is store {}", Quote(ce), owner->id);
  }
  return {};
}

}  // namespace

const Store* Catalog::Lookup(std::string_view path) const {
  auto comps = detail::SplitPath(path);
  return First(*this, [&](const Store& s) { return OwnsPath(s, comps); });
}

const Store* Catalog::LookupCommand(std::string_view name, const std::vector<std::string>& args) const {
  return First(*this, [&](const Store& s) { return OwnsCommand(s, name, args); });
}

std::vector<PredicateForm> Catalog::PredicateForms() const {
  return {
      {"path", predicates.path, "p", "a path that is a store of files", false,
       [](const Selection& s, std::string_view subj) { return s.PathCEL(subj); }},
      {"command", predicates.command, "c", "a parsed command that reads a store of commands", true,
       [](const Selection& s, std::string_view subj) { return s.CommandCEL(subj); }},
      {"mention", predicates.mention, "s", "a text that names a store of files", false,
       [](const Selection& s, std::string_view subj) { return s.MentionCEL(subj); }},
      {"redacted", predicates.redacted, "s",
       "a command line in which redaction took the name of a command that reads a store of commands, as a log "
       "of an older release holds it, or any log where the substitution opens with an assignment",
       true, [](const Selection& s, std::string_view subj) { return s.RedactedCEL(subj); }},
  };
}

Status Catalog::Check() const {
  for (const auto& s : stores) {
    Status st = s.IsCommands() ? CheckCommands(*this, s) : CheckPaths(*this, s);
    if (!st) return errors::Wrap(st.error(), "store {}", s.id);
  }
  auto sets = detail::Expressions(*this);
  if (!sets) return sets.error();
  for (const auto& s : stores) {
    for (int counter = 0; counter < 2; ++counter) {
      const auto& list = counter ? s.counterexamples : s.examples;
      for (const auto& text : list) {
        Status st = s.IsCommands() ? detail::CheckCommandLine(*this, *sets, text) : detail::CheckPath(*this, *sets, text);
        if (!st)
          return errors::Wrap(st.error(), "store {}: {} {}", s.id, counter ? "counterexample" : "example", Quote(text));
      }
    }
  }
  return {};
}

Result<Catalog> Decode(std::string_view data) {
  auto doc = yaml::ParseYaml(data);
  if (!doc) return doc.error();
  Catalog c;
  if (auto st = DecodeInto(*doc, c); !st) return st.error();
  if (auto st = Compile(c); !st) return st.error();
  return c;
}

namespace detail {

bool StoreOwnsPath(const Store& s, const std::vector<std::string>& comps) { return OwnsPath(s, comps); }
bool StoreOwnsCommand(const Store& s, std::string_view name, const std::vector<std::string>& args) {
  return OwnsCommand(s, name, args);
}

}  // namespace detail

}  // namespace wispen::morvellanobserve::concepts
