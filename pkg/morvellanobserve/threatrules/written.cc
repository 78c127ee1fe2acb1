// Rules that write out what they should call: a predicate's body copied into
// a rule, or a catalog's stores spelled out in a rule's own regular
// expressions. Both are found on the rule as written, for linting only.

#include <set>

#include <fmt/core.h>

#include "pkg/morvellanobserve/threatrules/library.h"
#include "pkg/morvellanobserve/threatrules/library_detail.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

struct MatchesLiteral {
  const cel::Expr* subject;
  std::string pattern;
};

bool StringLiteral(const cel::Expr& e) {
  return e.kind == cel::ExprKind::kConst && e.constant.kind() == cel::Kind::kString;
}

void Preorder(const cel::Expr& e, const std::function<void(const cel::Expr&)>& visit) {
  std::vector<const cel::Expr*> stack{&e};
  while (!stack.empty()) {
    const cel::Expr* x = stack.back();
    stack.pop_back();
    visit(*x);
    auto kids = detail::Children(*x);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

std::vector<MatchesLiteral> MatchesLiterals(const cel::Expr& root) {
  std::vector<MatchesLiteral> out;
  Preorder(root, [&](const cel::Expr& e) {
    if (e.kind != cel::ExprKind::kCall || e.name != "matches") return;
    if (e.operand && e.args.size() == 1 && StringLiteral(*e.args[0]))
      out.push_back({e.operand.get(), e.args[0]->constant.str()});
    else if (!e.operand && e.args.size() == 2 && StringLiteral(*e.args[1]))
      out.push_back({e.args[0].get(), e.args[1]->constant.str()});
  });
  return out;
}

bool CatalogSubject(const cel::Expr& e) {
  if (e.kind != cel::ExprKind::kSelect) return false;
  if (e.name == "path" || e.name == "args") return true;
  return e.name == "command" && e.operand && e.operand->kind == cel::ExprKind::kSelect &&
         e.operand->name == "command";
}

std::string ExprText(const cel::Expr& e) {
  std::string out;
  switch (e.kind) {
    case cel::ExprKind::kCall:
      if (e.operand) out += ExprText(*e.operand) + ".";
      out += e.name + "(";
      for (const auto& a : e.args) out += ExprText(*a) + ",";
      return out + ")";
    case cel::ExprKind::kComprehension:
      out = "fold(" + e.iter_var + ",," + e.accu_var + ";";
      for (const auto* p : {&e.iter_range, &e.accu_init, &e.loop_condition, &e.loop_step, &e.result})
        out += (*p ? ExprText(**p) : std::string()) + ",";
      return out + ")";
    case cel::ExprKind::kIdent: return e.name;
    case cel::ExprKind::kList:
      out = "[";
      for (const auto& a : e.args) out += ExprText(*a) + ",";
      return out + "]";
    case cel::ExprKind::kConst: return e.constant.TypeName() + "(" + e.constant.DebugString() + ")";
    case cel::ExprKind::kSelect:
      return ExprText(*e.operand) + "." + e.name + "?" + (e.test_only ? "true" : "false");
    default: return fmt::format("#{}", e.id);
  }
}

bool SameExpr(const cel::Expr& a, const cel::Expr& b) { return ExprText(a) == ExprText(b); }

struct Unifier {
  const std::vector<std::string>* params;
  std::map<std::string, const cel::Expr*> bindings;
  std::map<std::string, std::string> vars;

  bool IsParam(const std::string& n) const {
    return std::find(params->begin(), params->end(), n) != params->end();
  }

  static void Operands(const cel::Expr& e, const std::string& fn, std::vector<const cel::Expr*>& out) {
    if (e.kind == cel::ExprKind::kCall && !e.operand && e.name == fn) {
      for (const auto& a : e.args) Operands(*a, fn, out);
      return;
    }
    out.push_back(&e);
  }

  bool UnifyAll(const std::vector<cel::ExprPtr>& p, const std::vector<cel::ExprPtr>& t) {
    if (p.size() != t.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!Unify(*p[i], *t[i], false)) return false;
    return true;
  }

  bool Assign(const std::vector<const cel::Expr*>& p, const std::vector<const cel::Expr*>& t, size_t k,
              std::vector<bool>& taken) {
    if (k == p.size()) return true;
    for (size_t i = 0; i < t.size(); ++i) {
      if (taken[i]) continue;
      auto saved = bindings;
      taken[i] = true;
      if (Unify(*p[k], *t[i], false) && Assign(p, t, k + 1, taken)) return true;
      taken[i] = false;
      bindings = std::move(saved);
    }
    return false;
  }

  bool UnifyOperands(const std::vector<const cel::Expr*>& p, const std::vector<const cel::Expr*>& t, bool top) {
    if (t.size() < p.size() || (!top && t.size() != p.size())) return false;
    std::vector<bool> taken(t.size());
    return Assign(p, t, 0, taken);
  }

  bool Unify(const cel::Expr& p, const cel::Expr& t, bool top) {
    if (p.kind == cel::ExprKind::kIdent && !vars.contains(p.name) && IsParam(p.name)) {
      if (auto it = bindings.find(p.name); it != bindings.end()) return SameExpr(*it->second, t);
      bindings[p.name] = &t;
      return true;
    }
    if (p.kind != t.kind) return false;
    switch (p.kind) {
      case cel::ExprKind::kCall: {
        if (p.name != t.name || (p.operand == nullptr) != (t.operand == nullptr)) return false;
        if (!p.operand && (p.name == "_||_" || p.name == "_&&_")) {
          std::vector<const cel::Expr*> po, to;
          Operands(p, p.name, po);
          Operands(t, t.name, to);
          return UnifyOperands(po, to, top);
        }
        if (p.operand && !Unify(*p.operand, *t.operand, false)) return false;
        return UnifyAll(p.args, t.args);
      }
      case cel::ExprKind::kComprehension: {
        if (p.accu_var != t.accu_var) return false;
        if (!Unify(*p.iter_range, *t.iter_range, false) || !Unify(*p.accu_init, *t.accu_init, false)) return false;
        auto saved = vars;
        vars[p.iter_var] = t.iter_var;
        bool ok = Unify(*p.loop_condition, *t.loop_condition, false) && Unify(*p.loop_step, *t.loop_step, false) &&
                  Unify(*p.result, *t.result, false);
        vars = std::move(saved);
        return ok;
      }
      case cel::ExprKind::kIdent:
        if (auto it = vars.find(p.name); it != vars.end()) return t.name == it->second;
        return p.name == t.name;
      case cel::ExprKind::kList: return UnifyAll(p.args, t.args);
      case cel::ExprKind::kConst: return cel::Equal(p.constant, t.constant);
      case cel::ExprKind::kSelect:
        return p.name == t.name && p.test_only == t.test_only && Unify(*p.operand, *t.operand, false);
      default: return SameExpr(p, t);
    }
  }
};

}  // namespace

std::string CatalogCopy::String() const {
  std::string ids;
  for (size_t i = 0; i < stores.size(); ++i) ids += (i ? ", " : "") + stores[i];
  std::string first = patterns.empty() ? "" : patterns[0];
  if (first.size() > 96) first = first.substr(0, 96) + "...";
  return fmt::format(
      "its regular expressions spell out {} of catalog {} (the first is {}); call the catalog's predicates instead, "
      "so that the rule and the catalog cannot drift apart",
      ids, catalog, Quote(first));
}

std::vector<CatalogCopy> CatalogCopies(const Rule& rule) {
  const PredicateLibrary* defs = DefinitionsOf(rule.lib.get());
  if (!defs || defs->state().catalogs.empty()) return {};
  std::vector<std::string> patterns;
  auto written = Written(rule);
  for (const auto& ast : written)
    for (const auto& m : MatchesLiterals(*ast.root))
      if (CatalogSubject(*m.subject)) patterns.push_back(m.pattern);
  std::vector<CatalogCopy> out;
  for (const auto& cat : defs->state().catalogs) {
    CatalogCopy copy;
    copy.catalog = cat->name;
    std::set<std::string> named, defined;
    for (const auto& p : patterns) {
      auto n = cat->Named(p);
      if (n.empty()) continue;
      copy.patterns.push_back(p);
      named.insert(n.begin(), n.end());
      for (auto& d : cat->Defined(p)) defined.insert(std::move(d));
    }
    const auto& counted = named.size() >= 2 ? named : defined;
    if (counted.empty()) continue;
    for (const auto& s : cat->stores)
      if (counted.contains(s.id)) copy.stores.push_back(s.id);
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::string> PredicateCopies(const Rule& rule) {
  const PredicateLibrary* defs = DefinitionsOf(rule.lib.get());
  if (!defs) return {};
  const auto& st = defs->state();
  std::set<std::string> found;
  for (const auto& ast : Written(rule)) {
    Preorder(*ast.root, [&](const cel::Expr& node) {
      for (const auto& name : st.order) {
        const auto& p = *st.predicates.at(name);
        if (!p.written || found.contains(name)) continue;
        Unifier u;
        u.params = &p.params;
        if (!u.Unify(*p.written->root, node, true)) continue;
        bool all = std::all_of(p.params.begin(), p.params.end(), [&](const std::string& n) { return u.bindings.contains(n); });
        if (all) found.insert(name);
      }
    });
  }
  return {found.begin(), found.end()};
}

}  // namespace wispen::morvellanobserve::threatrules
