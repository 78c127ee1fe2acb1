#include "pkg/morvellanobserve/threatrules/engine/cost.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/prefilter.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

using K = cel::Type::Kind;

bool Numeric(const cel::Type& t) { return t.kind == K::kInt || t.kind == K::kUint || t.kind == K::kDouble; }

const cel::Type* CheckedTypeOf(const cel::CheckedAst& ast, const cel::Expr& e) {
  auto it = ast.types.find(e.id);
  return it == ast.types.end() ? nullptr : &it->second;
}

bool CallAllowed(const cel::CheckedAst& ast, const cel::Expr& e) {
  static const std::set<std::string_view> kPlain = {
      "_&&_", "_||_", "!_", "@not_strictly_false", "_?_:_", "_==_", "_!=_", "@in", "_[_]",
      "size", "matches", "contains", "startsWith", "endsWith"};
  if (e.name == "_+_" || e.name == "_-_") {
    const cel::Type* t = CheckedTypeOf(ast, e);
    return t && (t->kind == K::kInt || t->kind == K::kDouble);
  }
  if (e.name == "_<_" || e.name == "_<=_" || e.name == "_>_" || e.name == "_>=_") {
    if (e.args.size() != 2) return false;
    const cel::Type* a = CheckedTypeOf(ast, *e.args[0]);
    const cel::Type* b = CheckedTypeOf(ast, *e.args[1]);
    return a && b && a->kind == b->kind && (Numeric(*a) || a->kind == K::kString);
  }
  return kPlain.contains(e.name);
}

constexpr uint64_t kTierBounds0[] = {1024, 4096, 16384, 65536};
constexpr uint64_t kTierBounds1[] = {64, 128, 256, 1024, 4096, 65536};
constexpr uint64_t kTierBounds2[] = {2, 4, 8, 16, 32, 64, 256, 1024};
constexpr uint64_t kTierBounds3[] = {4, 8, 16, 32, 64, 256, 1024};

uint64_t Add(uint64_t a, uint64_t b, uint64_t cap) { return a >= cap || b >= cap || a + b >= cap ? cap : a + b; }
uint64_t Mul(uint64_t a, uint64_t b, uint64_t cap) {
  if (a == 0 || b == 0) return 0;
  if (a >= cap || b >= cap || a > cap / b) return cap;
  return std::min(a * b, cap);
}

struct Estimator {
  uint64_t text;   // the longest text any value can be
  uint64_t items;  // the most entries any list or map can have
  uint64_t cap;

  uint64_t CallExtra(const cel::Expr& e) const {
    // A generous bound on what one call may charge beyond its node: text
    // work on both operands, a pattern search, and element-wise work on a
    // container with text elements.
    uint64_t pattern = text;
    if (e.name == "matches" && !e.args.empty()) {
      const cel::Expr& p = *e.args.back();
      if (p.kind == cel::ExprKind::kConst && p.constant.kind() == cel::Kind::kString)
        pattern = p.constant.str().size();
    }
    uint64_t t = Add(Mul(text / 10 + 1, 1 + pattern / 4, cap), 1, cap);
    uint64_t elements = Mul(items + 1, Add(Mul(2, text, cap) / 10, 2, cap), cap);
    return Add(Add(t, elements, cap), Mul(2, items, cap) / 10 + 2, cap);
  }

  uint64_t Cost(const cel::Expr& e) const {
    uint64_t c = 1;
    switch (e.kind) {
      case cel::ExprKind::kConst:
      case cel::ExprKind::kIdent: return 1;
      case cel::ExprKind::kSelect: return e.operand ? Add(1, Cost(*e.operand), cap) : 1;
      case cel::ExprKind::kCall:
        if (e.operand) c = Add(c, Cost(*e.operand), cap);
        for (const auto& a : e.args) c = Add(c, Cost(*a), cap);
        return Add(c, CallExtra(e), cap);
      case cel::ExprKind::kList:
        for (const auto& a : e.args) c = Add(c, Cost(*a), cap);
        return Add(c, e.args.size() / 10 + 1, cap);
      case cel::ExprKind::kMap:
      case cel::ExprKind::kStruct:
        for (const auto& en : e.entries) {
          if (en.key) c = Add(c, Cost(*en.key), cap);
          if (en.value) c = Add(c, Cost(*en.value), cap);
        }
        return Add(c, e.entries.size() / 10 + 1, cap);
      case cel::ExprKind::kComprehension: {
        if (e.iter_range) c = Add(c, Cost(*e.iter_range), cap);
        if (e.accu_init) c = Add(c, Cost(*e.accu_init), cap);
        uint64_t per = 4;
        if (e.loop_condition) per = Add(per, Cost(*e.loop_condition), cap);
        if (e.loop_step) per = Add(per, Cost(*e.loop_step), cap);
        c = Add(c, Mul(Add(items, 1, cap), per, cap), cap);
        if (e.result) c = Add(c, Cost(*e.result), cap);
        return c;
      }
    }
    return cap;
  }
};

}  // namespace

bool UntrackedShape(const cel::CheckedAst& ast) {
  bool ok = true;
  cel::VisitExpr(*ast.ast.root, [&](const cel::Expr& e) {
    if (!ok) return;
    if (e.kind == cel::ExprKind::kCall && !CallAllowed(ast, e)) ok = false;
    if (e.kind == cel::ExprKind::kStruct) ok = false;
    if (e.kind == cel::ExprKind::kComprehension) {
      const cel::Type* t = e.accu_init ? CheckedTypeOf(ast, *e.accu_init) : nullptr;
      if (!t || !(t->kind == K::kBool || Numeric(*t))) ok = false;
    }
  });
  return ok;
}

Result<std::shared_ptr<const Untracked>> Untracked::New(const cel::Env& env,
                                                        std::shared_ptr<const cel::CheckedAst> ast,
                                                        uint64_t limit) {
  if (!ast || !UntrackedShape(*ast) || limit > 4294967293ull) return std::shared_ptr<const Untracked>();
  cel::ProgramOptions options;
  options.constant_patterns = PrefilteredPattern;
  auto prog = env.NewProgram(*ast, options);
  if (!prog) return prog.error();
  auto u = std::shared_ptr<Untracked>(new Untracked());
  u->prog_ = std::move(*prog);
  u->ast_ = std::move(ast);
  u->limit_ = limit;
  return std::shared_ptr<const Untracked>(std::move(u));
}

std::array<uint64_t, 4> ClassSizes(int size_class) {
  int j3 = size_class % 7;
  int rest = size_class / 7;
  int j2 = rest % 8;
  rest /= 8;
  int j1 = rest % 6;
  int j0 = rest / 6;
  return {kTierBounds0[std::clamp(j0, 0, 3)], kTierBounds1[j1], kTierBounds2[j2], kTierBounds3[j3]};
}

uint64_t EstimateCost(const cel::CheckedAst& ast, const std::array<uint64_t, 4>& sizes, uint64_t cap) {
  uint64_t text = std::max(sizes[0], sizes[1]);
  cel::VisitExpr(*ast.ast.root, [&](const cel::Expr& e) {
    if (e.kind == cel::ExprKind::kConst && e.constant.kind() == cel::Kind::kString)
      text = std::max<uint64_t>(text, e.constant.str().size());
  });
  uint64_t items = std::max(sizes[2], sizes[3]);
  cel::VisitExpr(*ast.ast.root, [&](const cel::Expr& e) {
    if (e.kind == cel::ExprKind::kList) items = std::max<uint64_t>(items, e.args.size());
    if (e.kind == cel::ExprKind::kMap) items = std::max<uint64_t>(items, e.entries.size());
  });
  Estimator est{text, items, cap};
  return est.Cost(*ast.ast.root);
}

uint64_t Untracked::Bound(int size_class) const {
  if (size_class < 0 || size_class >= kClasses) return limit_ + 1;
  auto& slot = cost_[static_cast<size_t>(size_class)];
  uint32_t known = slot.load(std::memory_order_relaxed);
  if (known != 0) return known - 1;
  uint64_t b = EstimateCost(*ast_, ClassSizes(size_class), limit_ + 1);
  if (b > limit_) b = limit_ + 1;
  slot.store(static_cast<uint32_t>(b + 1), std::memory_order_relaxed);
  return b;
}

const cel::Program& ProgramFor(const Matcher& m, const EventActivation& activation) {
  if (m.untracked) {
    if (auto cls = activation.Class())
      if (m.untracked->Bound(*cls) <= kCostLimit) return m.untracked->prog();
  }
  return m.prog;
}

}  // namespace wispen::morvellanobserve::threatrules
