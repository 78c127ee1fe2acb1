#include "pkg/morvellanobserve/threatrules/engine/actions.h"

#include <algorithm>
#include <iterator>

namespace wispen::morvellanobserve::threatrules {

namespace {

bool IsCall(const cel::Expr& x, std::string_view name) {
  return x.kind == cel::ExprKind::kCall && x.name == name && !x.operand;
}

ActionSet Intersect(const ActionSet& a, const ActionSet& b) {
  ActionSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

bool IsEventAction(const cel::Expr& x) {
  if (x.kind != cel::ExprKind::kSelect || x.test_only || x.name != "action" || !x.operand) return false;
  const cel::Expr& ev = *x.operand;
  if (ev.kind != cel::ExprKind::kSelect || ev.test_only || ev.name != "event" || !ev.operand) return false;
  return ev.operand->kind == cel::ExprKind::kIdent && ev.operand->name == "e";
}

std::optional<std::string> StringLiteral(const cel::Expr& x) {
  if (x.kind != cel::ExprKind::kConst || x.constant.kind() != cel::Kind::kString) return std::nullopt;
  return x.constant.str();
}

std::vector<const cel::Expr*> Conjuncts(const cel::Expr& x) {
  std::vector<const cel::Expr*> out;
  if (!IsCall(x, "_&&_")) {
    out.push_back(&x);
    return out;
  }
  for (const auto& a : x.args) {
    auto sub = Conjuncts(*a);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

std::optional<ActionSet> ActionConstraint(const cel::Expr& x) {
  if (x.kind != cel::ExprKind::kCall || x.operand) return std::nullopt;
  if (x.name == "@in" && x.args.size() == 2) {
    if (!IsEventAction(*x.args[0]) || x.args[1]->kind != cel::ExprKind::kList) return std::nullopt;
    ActionSet out;
    for (const auto& el : x.args[1]->args) {
      auto s = StringLiteral(*el);
      if (!s) return std::nullopt;
      out.insert(*s);
    }
    return out;
  }
  if (x.name == "_==_" && x.args.size() == 2) {
    for (int side = 0; side < 2; ++side) {
      if (!IsEventAction(*x.args[side])) continue;
      if (auto s = StringLiteral(*x.args[1 - side])) return ActionSet{*s};
    }
    return std::nullopt;
  }
  if ((x.name == "_&&_" || x.name == "_||_") && !x.args.empty()) {
    std::optional<ActionSet> acc;
    for (const auto& a : x.args) {
      auto s = ActionConstraint(*a);
      if (!s) return std::nullopt;
      if (!acc) {
        acc = std::move(*s);
      } else if (x.name == "_&&_") {
        acc = Intersect(*acc, *s);
      } else {
        acc->insert(s->begin(), s->end());
      }
    }
    return acc;
  }
  return std::nullopt;
}

std::optional<ActionSet> EventActions(const cel::Expr& x) {
  if (auto s = ActionConstraint(x)) return s;
  if (x.kind != cel::ExprKind::kCall || x.operand) return std::nullopt;
  if (x.name == "_&&_") {
    std::optional<ActionSet> result;
    for (const cel::Expr* c : Conjuncts(x)) {
      auto pure = ActionConstraint(*c);
      std::optional<ActionSet> set = pure ? pure : EventActions(*c);
      if (!set) break;
      result = result ? Intersect(*result, *set) : std::move(*set);
      if (!pure) break;
    }
    return result;
  }
  if (x.name == "_||_") {
    ActionSet out;
    for (const auto& a : x.args) {
      auto s = EventActions(*a);
      if (!s) return std::nullopt;
      out.insert(s->begin(), s->end());
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace wispen::morvellanobserve::threatrules
