// Predicate macros: the expansion of a predicate call into its body (or, for
// a catalog predicate, into the expression generated from the catalog), the
// hygienic renaming of a body's own comprehension variables, and the small
// expression walks the library uses to find out what an expression calls.

#include <set>

#include <fmt/core.h>

#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/library_detail.h"

namespace wispen::morvellanobserve::threatrules {

namespace detail {

std::vector<const cel::Expr*> Children(const cel::Expr& e) {
  std::vector<const cel::Expr*> out;
  auto add = [&](const cel::ExprPtr& p) {
    if (p) out.push_back(p.get());
  };
  switch (e.kind) {
    case cel::ExprKind::kCall:
      add(e.operand);
      for (const auto& a : e.args) add(a);
      break;
    case cel::ExprKind::kComprehension:
      add(e.iter_range);
      add(e.accu_init);
      add(e.loop_condition);
      add(e.loop_step);
      add(e.result);
      break;
    case cel::ExprKind::kList:
      for (const auto& a : e.args) add(a);
      break;
    case cel::ExprKind::kMap:
    case cel::ExprKind::kStruct:
      for (const auto& en : e.entries) {
        add(en.key);
        add(en.value);
      }
      break;
    case cel::ExprKind::kSelect: add(e.operand); break;
    default: break;
  }
  return out;
}

int64_t CountNodes(const cel::Expr& e) {
  int64_t n = 0;
  std::vector<const cel::Expr*> stack{&e};
  while (!stack.empty()) {
    const cel::Expr* x = stack.back();
    stack.pop_back();
    ++n;
    for (const auto* c : Children(*x)) stack.push_back(c);
  }
  return n;
}

bool BaseFunction(std::string_view name) {
  const auto& shared = Env();
  if (!shared) return false;
  // The checker reports an undeclared reference only for a name it has no
  // overload of at all; a declared name called wrongly gives another error.
  auto checked = shared->env.Compile(std::string(name) + "()");
  if (checked) return true;
  return checked.error().Message().find(fmt::format("undeclared reference to '{}'", name)) == std::string::npos;
}

bool CelsOwn(std::string_view name) {
  const auto& shared = Env();
  if (!shared) return false;
  if (name == kEventVariable) return true;
  if (BaseFunction(name)) return true;
  for (const auto& m : cel::StandardMacros())
    if (m.name == name) return true;
  for (const auto& m : shared->env.parser_options().macros)
    if (m.name == name) return true;
  auto ast = shared->env.Parse(name);
  if (!ast) return true;
  return ast->root->kind != cel::ExprKind::kIdent || ast->root->name != name;
}

namespace {

// Builds a substituted copy of `e` in place of the params. `args[i]` stands
// for `params[i]`.
void SubstituteInPlace(cel::MacroExprFactory& f, cel::ExprPtr& slot, const std::vector<std::string>& params,
                       const std::vector<const cel::Expr*>& args) {
  cel::Expr& e = *slot;
  auto param_index = [&](const std::string& name) -> int {
    for (size_t i = 0; i < params.size(); ++i)
      if (params[i] == name) return static_cast<int>(i);
    return -1;
  };
  if (e.kind == cel::ExprKind::kIdent) {
    int i = param_index(e.name);
    if (i >= 0) slot = f.Copy(*args[static_cast<size_t>(i)]);
    return;
  }
  if (e.kind == cel::ExprKind::kComprehension) {
    int i = param_index(e.iter_var);
    if (i >= 0 && args[static_cast<size_t>(i)]->kind == cel::ExprKind::kIdent)
      e.iter_var = args[static_cast<size_t>(i)]->name;
  }
  auto go = [&](cel::ExprPtr& p) {
    if (p) SubstituteInPlace(f, p, params, args);
  };
  go(e.operand);
  for (auto& a : e.args) go(a);
  for (auto& en : e.entries) {
    go(en.key);
    go(en.value);
  }
  go(e.iter_range);
  go(e.accu_init);
  go(e.loop_condition);
  go(e.loop_step);
  go(e.result);
  // Joined string literals fold into one, so that a pattern a body builds
  // from a literal argument stays a constant.
  if (e.kind == cel::ExprKind::kCall && !e.operand && e.name == "_+_" && e.args.size() == 2 &&
      e.args[0]->kind == cel::ExprKind::kConst && e.args[1]->kind == cel::ExprKind::kConst &&
      e.args[0]->constant.kind() == cel::Kind::kString && e.args[1]->constant.kind() == cel::Kind::kString) {
    slot = f.NewConst(cel::Value::String(e.args[0]->constant.str() + e.args[1]->constant.str()));
  }
}

// Counts how often each param is read in a body, for the size bound.
void CountReads(const cel::Expr& e, const std::vector<std::string>& params, std::vector<int64_t>& reads) {
  std::vector<const cel::Expr*> stack{&e};
  while (!stack.empty()) {
    const cel::Expr* x = stack.back();
    stack.pop_back();
    if (x->kind == cel::ExprKind::kIdent)
      for (size_t i = 0; i < params.size(); ++i)
        if (params[i] == x->name) ++reads[i];
    for (const auto* c : Children(*x)) stack.push_back(c);
  }
}

Result<cel::ExprPtr> Substitute(cel::MacroExprFactory& f, const cel::Expr& body, int64_t body_nodes,
                                const std::vector<std::string>& params, const std::vector<cel::ExprPtr>& args) {
  std::vector<int64_t> reads(params.size());
  CountReads(body, params, reads);
  int64_t predicted = body_nodes;
  std::vector<const cel::Expr*> arg_ptrs;
  for (size_t i = 0; i < params.size(); ++i) {
    arg_ptrs.push_back(args[i].get());
    predicted += reads[i] * (CountNodes(*args[i]) - 1);
  }
  // Every node made so far in this parse took an id; the next id tells how
  // many there are.
  int64_t made = f.NewConst(cel::Value::Null())->id;
  if (made + predicted > kMaxExpandedNodes)
    return errors::Errorf("expands to more than {} expression nodes", kMaxExpandedNodes);
  cel::ExprPtr out = f.Copy(body, /*at_call=*/true);
  SubstituteInPlace(f, out, params, arg_ptrs);
  return out;
}

}  // namespace

Result<std::shared_ptr<const cel::Ast>> Selection(const Pred& p, std::string_view tier,
                                                  const std::vector<std::string>& kinds) {
  std::string key(tier);
  for (const auto& k : kinds) key += '\0' + k;
  std::lock_guard lock(p.mu);
  if (auto it = p.selections.find(key); it != p.selections.end()) return it->second;
  auto sel = p.catalog->Select(tier, kinds);
  if (!sel) return sel.error();
  std::string text = p.render(*sel, "subject");
  const auto& shared = Env();
  if (!shared) return errors::Wrap(shared.error(), "build CEL env");
  auto ast = shared->env.Parse(text);
  if (!ast)
    return errors::Wrap(ast.error(), "the expression generated from catalog {} does not parse", p.catalog->name);
  auto stored = std::make_shared<const cel::Ast>(std::move(*ast));
  p.selections.emplace(std::move(key), stored);
  return stored;
}

cel::Macro MacroOf(std::shared_ptr<Pred> p) {
  cel::Macro m;
  m.name = p->name;
  m.arg_count = -1;
  m.receiver = false;
  m.expand = [p](cel::MacroExprFactory& f, cel::ExprPtr&, std::vector<cel::ExprPtr>& args) -> Result<cel::ExprPtr> {
    auto fail = [&](std::string_view msg) { return Error(fmt::format("{}: {}", p->name, msg)); };
    if (p->IsCatalog()) {
      if (args.empty()) return fail("takes what it is asked about, then optionally a tier and kinds");
      std::vector<std::string> strings;
      for (size_t i = 1; i < args.size(); ++i) {
        const cel::Expr& a = *args[i];
        if (a.kind != cel::ExprKind::kConst || a.constant.kind() != cel::Kind::kString)
          return fail("a tier and a kind are written as string literals, so that the rule says which stores it means");
        strings.push_back(a.constant.str());
      }
      std::string tier = strings.empty() ? std::string(concepts::kTierLikely) : strings[0];
      std::vector<std::string> kinds;
      if (strings.size() > 1) kinds.assign(strings.begin() + 1, strings.end());
      auto sel = Selection(*p, tier, kinds);
      if (!sel) return fail(sel.error().Message());
      std::vector<cel::ExprPtr> first;
      first.push_back(std::move(args[0]));
      auto out = Substitute(f, *(*sel)->root, CountNodes(*(*sel)->root), {"subject"}, first);
      if (!out) return fail(out.error().Message());
      return out;
    }
    if (args.size() != p->params.size()) {
      std::string list;
      for (size_t i = 0; i < p->params.size(); ++i) list += (i ? ", " : "") + p->params[i];
      return fail(fmt::format("takes {} argument(s) ({}), got {}", p->params.size(), list, args.size()));
    }
    if (!p->body) return fail("is not resolved: its definition did not load");
    for (size_t i = 0; i < p->params.size(); ++i) {
      if (std::find(p->binds.begin(), p->binds.end(), p->params[i]) == p->binds.end()) continue;
      if (args[i]->kind != cel::ExprKind::kIdent || args[i]->name == kEventVariable)
        return fail(fmt::format("binds its \"{}\": pass a name for it (not {}), and use that name in the arguments after it",
                                p->params[i], kEventVariable));
    }
    auto out = Substitute(f, *p->body, p->body_nodes, p->params, args);
    if (!out) return fail(out.error().Message());
    return out;
  };
  return m;
}

namespace {

struct Renamer {
  std::string prefix;
  int counter = 0;
  const std::vector<std::string>* params;
  std::set<std::string> reads, binds;

  std::string Bind(const std::string& v) {
    if (std::find(params->begin(), params->end(), v) != params->end()) {
      binds.insert(v);
      return v;
    }
    return prefix + std::to_string(++counter);
  }

  void Rename(cel::Expr& e, const std::map<std::string, std::string>& scope) {
    switch (e.kind) {
      case cel::ExprKind::kComprehension: {
        if (e.iter_range) Rename(*e.iter_range, scope);
        if (e.accu_init) Rename(*e.accu_init, scope);
        auto inner = scope;
        inner[e.accu_var] = e.accu_var;
        auto loop = inner;
        std::string bound = Bind(e.iter_var);
        loop[e.iter_var] = bound;
        if (e.loop_condition) Rename(*e.loop_condition, loop);
        if (e.loop_step) Rename(*e.loop_step, loop);
        if (e.result) Rename(*e.result, inner);
        e.iter_var = bound;
        return;
      }
      case cel::ExprKind::kIdent: {
        if (auto it = scope.find(e.name); it != scope.end()) e.name = it->second;
        else reads.insert(e.name);
        return;
      }
      default: {
        auto go = [&](cel::ExprPtr& p) {
          if (p) Rename(*p, scope);
        };
        go(e.operand);
        for (auto& a : e.args) go(a);
        for (auto& en : e.entries) {
          go(en.key);
          go(en.value);
        }
        return;
      }
    }
  }
};

}  // namespace

void Hygienic(std::string_view name, cel::Expr& body, const std::vector<std::string>& params,
              std::vector<std::string>* reads, std::vector<std::string>* binds) {
  Renamer r;
  r.prefix = fmt::format("@{}_", name);
  r.params = &params;
  r.Rename(body, {});
  reads->assign(r.reads.begin(), r.reads.end());
  binds->assign(r.binds.begin(), r.binds.end());
}

}  // namespace detail

std::vector<std::string> CallNames(const cel::Expr& e) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::vector<const cel::Expr*> stack{&e};
  while (!stack.empty()) {
    const cel::Expr* x = stack.back();
    stack.pop_back();
    if (x->kind == cel::ExprKind::kCall && !x->operand && seen.insert(x->name).second) out.push_back(x->name);
    auto kids = detail::Children(*x);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

Result<cel::Ast> AsWritten(std::string_view expr) {
  const auto& shared = Env();
  if (!shared) return shared.error();
  return shared->env.Parse(expr);
}

}  // namespace wispen::morvellanobserve::threatrules
