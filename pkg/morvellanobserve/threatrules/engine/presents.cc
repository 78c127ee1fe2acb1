#include "pkg/morvellanobserve/threatrules/engine/presents.h"

#include <set>

#include <fmt/core.h>

#include "lib/regex/regex.h"
#include "lib/regex/syntax.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/threatrules/engine/derived.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

namespace syn = regex::syntax;

// A condition while reading: always true as far as the field goes, a leaf on
// one pattern, or an any-of (`any`) or all-of node.
struct Tree {
  bool always = false;
  std::string pattern;
  bool leaf = false;
  bool any = false;
  std::vector<Tree> subs;
  static Tree Always() {
    Tree t;
    t.always = true;
    return t;
  }
};

std::vector<std::string> PathOf(std::string_view field) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    out.emplace_back(field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool IsStringConst(const cel::Expr& x) {
  return x.kind == cel::ExprKind::kConst && x.constant.kind() == cel::Kind::kString;
}

class CondReader {
 public:
  explicit CondReader(std::string_view field) : path_(PathOf(field)) {}

  Tree Read(const cel::Expr& x, bool positive) {
    if (!Mentions(x)) return Tree::Always();
    if (x.kind == cel::ExprKind::kCall) {
      const std::string& fn = x.name;
      if (fn == "!_" && x.args.size() == 1 && !x.operand) {
        Read(*x.args[0], !positive);
        return Tree::Always();
      }
      if ((fn == "_==_" || fn == "_!=_") && x.args.size() == 2 && !x.operand) {
        const cel::Expr& a = *x.args[0];
        const cel::Expr& b = *x.args[1];
        auto empty = [](const cel::Expr& e) { return IsStringConst(e) && e.constant.str().empty(); };
        if ((IsField(a) && empty(b)) || (IsField(b) && empty(a))) return Tree::Always();
      }
      if ((fn == "_&&_" || fn == "_||_") && !x.operand) {
        bool is_and = fn == "_&&_";
        std::vector<Tree> kept;
        for (const auto& arg : x.args) {
          Tree t = Read(*arg, positive);
          if (is_and) {
            if (t.always) continue;
            if (!t.leaf && !t.any) {
              for (auto& s : t.subs) kept.push_back(std::move(s));
              continue;
            }
            kept.push_back(std::move(t));
          } else {
            if (t.always) {
              // Still read the rest, so their problems are recorded.
              for (const auto& rest : x.args) Read(*rest, positive);
              return Tree::Always();
            }
            if (!t.leaf && t.any) {
              for (auto& s : t.subs) kept.push_back(std::move(s));
              continue;
            }
            kept.push_back(std::move(t));
          }
        }
        if (kept.empty()) return Tree::Always();
        if (kept.size() == 1) return std::move(kept.front());
        Tree node;
        node.any = !is_and;
        node.subs = std::move(kept);
        return node;
      }
      if (fn == "matches") {
        const cel::Expr* subject = nullptr;
        const cel::Expr* pattern = nullptr;
        if (x.operand && x.args.size() == 1) {
          subject = x.operand.get();
          pattern = x.args[0].get();
        } else if (!x.operand && x.args.size() == 2) {
          subject = x.args[0].get();
          pattern = x.args[1].get();
        }
        if (subject && IsField(*subject) && !Mentions(*pattern)) return Match(*pattern, positive, false);
      }
      if (fn == "contains" && x.operand && x.args.size() == 1 && IsField(*x.operand) && !Mentions(*x.args[0]))
        return Match(*x.args[0], positive, true);
    }
    if (!(x.kind == cel::ExprKind::kSelect && x.test_only))
      Problem("is read other than by matches() or contains() with a constant");
    return Tree::Always();
  }

  bool reads() const { return reads_; }
  const std::string& problem() const { return problem_; }
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  Tree Match(const cel::Expr& p, bool positive, bool literal) {
    if (IsStringConst(p) && positive) {
      std::string text = p.constant.str();
      if (literal) text = regex::QuoteMeta(text);
      bool seen = false;
      for (const auto& q : patterns_) seen = seen || q == text;
      if (!seen) patterns_.push_back(text);
      Tree t;
      t.leaf = true;
      t.pattern = std::move(text);
      return t;
    }
    Problem(IsStringConst(p) ? "is negated: a match must make the rule no less true"
                             : "is matched against a pattern that is not a constant");
    return Tree::Always();
  }

  void Problem(std::string_view text) {
    if (problem_.empty()) problem_ = std::string(text);
  }

  // The field itself: its member chain on the identifier e, no presence test.
  bool IsField(const cel::Expr& x) const {
    const cel::Expr* at = &x;
    for (size_t i = path_.size(); i-- > 0;) {
      if (at->kind != cel::ExprKind::kSelect || at->test_only || at->name != path_[i] || !at->operand)
        return false;
      at = at->operand.get();
    }
    return at->kind == cel::ExprKind::kIdent && at->name == "e";
  }

  bool Mentions(const cel::Expr& x) {
    bool found = false;
    cel::VisitExpr(x, [&](const cel::Expr& n) { found = found || IsField(n); });
    if (found) reads_ = true;
    return found;
  }

  std::vector<std::string> path_;
  bool reads_ = false;
  std::string problem_;
  std::vector<std::string> patterns_;
};

textscan::Cond Convert(const Tree& t, const std::vector<std::string>& patterns) {
  textscan::Cond c;
  if (t.leaf) {
    for (size_t i = 0; i < patterns.size(); ++i)
      if (patterns[i] == t.pattern) c.p = static_cast<int64_t>(i);
    return c;
  }
  auto& list = t.any ? c.or_ : c.and_;
  for (const auto& s : t.subs) list.push_back(Convert(s, patterns));
  return c;
}

bool Anchored(const syn::Regexp& re) {
  if (re.op == syn::Op::kBeginLine || re.op == syn::Op::kEndLine || re.op == syn::Op::kBeginText ||
      re.op == syn::Op::kEndText)
    return true;
  for (const auto& s : re.sub)
    if (Anchored(*s)) return true;
  return false;
}

bool IsRuneInst(const syn::Inst& in) {
  return in.op == syn::InstOp::kRune || in.op == syn::InstOp::kRune1 || in.op == syn::InstOp::kRuneAny ||
         in.op == syn::InstOp::kRuneAnyNotNL;
}

bool Accepts(const syn::Inst& in, char32_t c) {
  switch (in.op) {
    case syn::InstOp::kRuneAny:
      return true;
    case syn::InstOp::kRuneAnyNotNL:
      return c != '\n';
    case syn::InstOp::kRune:
    case syn::InstOp::kRune1:
      return in.MatchRune(c);
    default:
      return false;
  }
}

using States = std::set<uint32_t>;

// The states reachable from `s` without consuming a character; empty-width
// assertions are taken as satisfied.
void Closure(const syn::Prog& prog, uint32_t s, States& set) {
  std::vector<uint32_t> stack{s};
  while (!stack.empty()) {
    uint32_t at = stack.back();
    stack.pop_back();
    if (at >= prog.inst.size() || !set.insert(at).second) continue;
    const syn::Inst& in = prog.inst[at];
    switch (in.op) {
      case syn::InstOp::kAlt:
      case syn::InstOp::kAltMatch:
        stack.push_back(in.arg);
        stack.push_back(in.out);
        break;
      case syn::InstOp::kCapture:
      case syn::InstOp::kNop:
      case syn::InstOp::kEmptyWidth:
        stack.push_back(in.out);
        break;
      default:
        break;
    }
  }
}

States Step(const syn::Prog& prog, const States& states, char32_t c) {
  States out;
  for (uint32_t s : states) {
    const syn::Inst& in = prog.inst[s];
    if (IsRuneInst(in) && Accepts(in, c)) Closure(prog, in.out, out);
  }
  return out;
}

States RuneStates(const syn::Prog& prog, const States& states) {
  States out;
  for (uint32_t s : states)
    if (IsRuneInst(prog.inst[s])) out.insert(s);
  return out;
}

// Whether a match can run into the separator (line feed, ellipsis, line
// feed) from a field's text or an excerpt, or end inside it.
bool CrossesSeparator(const syn::Prog& prog) {
  States s0;
  for (uint32_t i = 0; i < prog.inst.size(); ++i)
    if (IsRuneInst(prog.inst[i])) s0.insert(i);
  States a = RuneStates(prog, Step(prog, s0, '\n'));
  States start;
  Closure(prog, prog.start, start);
  for (uint32_t s : RuneStates(prog, start)) a.insert(s);
  States b = Step(prog, a, U'\u2026');
  if (b.empty()) return false;
  for (uint32_t s : b)
    if (prog.inst[s].op == syn::InstOp::kMatch) return true;
  return !Step(prog, RuneStates(prog, b), '\n').empty();
}

}  // namespace

FieldCondition ReadFieldCondition(std::string_view field, const cel::Expr& expr) {
  CondReader reader(field);
  Tree t = reader.Read(expr, true);
  FieldCondition out;
  out.reads = reader.reads();
  out.patterns = reader.patterns();
  if (!out.reads) return out;
  if (!reader.problem().empty()) {
    out.reason = reader.problem();
    return out;
  }
  if (t.always) {
    out.reason = "can hold without any of its patterns matching";
    return out;
  }
  for (const auto& p : out.patterns) {
    std::string u = Unpresentable(p);
    if (!u.empty()) {
      out.reason = fmt::format("uses the pattern {}, which {}", textquote::Quote(p), u);
      return out;
    }
  }
  out.when = Convert(t, out.patterns);
  return out;
}

std::string Unpresentable(std::string_view pattern) {
  auto re = syn::Parse(pattern, syn::kPerl);
  if (!re) return "does not compile";
  if (Anchored(**re)) return "asserts where a line or the text begins or ends";
  auto simple = syn::Simplify(**re);
  auto prog = syn::Compile(*simple);
  if (!prog) return "does not compile";
  if (CrossesSeparator(**prog))
    return fmt::format("can match into or across the separator ({}) between a field's text and its excerpts",
                       textquote::Quote(kExcerptSeparator));
  return "";
}

uint8_t PresentedTo(const cel::CheckedAst& expr) {
  uint8_t out = 0;
  if (!expr.ast.root) return out;
  for (size_t i = 0; i < std::size(kExcerptFieldNames); ++i) {
    FieldCondition fc = ReadFieldCondition(kExcerptFieldNames[i], *expr.ast.root);
    if (fc.reads && fc.reason.empty()) out = static_cast<uint8_t>(out | (1u << i));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::threatrules
