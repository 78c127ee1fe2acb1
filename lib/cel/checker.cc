// Type checking: every node gets a type; calls are resolved against the
// overloads of the standard library with type parameters unified as they are
// met.
#include <map>
#include <unordered_map>

#include <fmt/core.h>

#include "lib/cel/cel.h"
#include "lib/cel/cel_detail.h"

namespace wispen::cel::detail {
namespace {

struct Overload {
  bool member;
  std::vector<Type> params;
  Type result;
};

using Decls = std::map<std::string, std::vector<Overload>, std::less<>>;

void Add(Decls& d, const std::string& name, bool member, std::string_view params,
         std::string_view result) {
  Overload o{member, {}, *ParseType(result)};
  // Split params at top-level commas.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || (params[i] == ',' && depth == 0)) {
      std::string_view part = params.substr(start, i - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (!part.empty()) o.params.push_back(*ParseType(part));
      start = i + 1;
    } else if (params[i] == '(') {
      ++depth;
    } else if (params[i] == ')') {
      --depth;
    }
  }
  d[name].push_back(std::move(o));
}

const Decls& StandardDecls() {
  static const Decls kDecls = [] {
    Decls d;
    auto g = [&](const char* n, std::string_view p, std::string_view r) { Add(d, n, false, p, r); };
    auto m = [&](const char* n, std::string_view p, std::string_view r) { Add(d, n, true, p, r); };
    g("_&&_", "bool, bool", "bool");
    g("_||_", "bool, bool", "bool");
    g("!_", "bool", "bool");
    g("@not_strictly_false", "bool", "bool");
    g("_?_:_", "bool, A, A", "A");
    g("_==_", "A, A", "bool");
    g("_!=_", "A, A", "bool");
    const char* kNum[] = {"int", "uint", "double"};
    for (const char* op : {"_<_", "_<=_", "_>_", "_>=_"}) {
      for (const char* t : {"bool", "string", "bytes", "timestamp", "duration"})
        g(op, fmt::format("{0}, {0}", t), "bool");
      for (const char* a : kNum)
        for (const char* b : kNum) g(op, fmt::format("{}, {}", a, b), "bool");
    }
    for (const char* t : {"int", "uint", "double"}) {
      for (const char* op : {"_+_", "_-_", "_*_", "_/_"}) g(op, fmt::format("{0}, {0}", t), t);
    }
    g("_%_", "int, int", "int");
    g("_%_", "uint, uint", "uint");
    g("-_", "int", "int");
    g("-_", "double", "double");
    g("_+_", "string, string", "string");
    g("_+_", "bytes, bytes", "bytes");
    g("_+_", "list(A), list(A)", "list(A)");
    g("_+_", "timestamp, duration", "timestamp");
    g("_+_", "duration, timestamp", "timestamp");
    g("_+_", "duration, duration", "duration");
    g("_-_", "timestamp, timestamp", "duration");
    g("_-_", "timestamp, duration", "timestamp");
    g("_-_", "duration, duration", "duration");
    g("_[_]", "list(A), int", "A");
    g("_[_]", "map(K, V), K", "V");
    g("@in", "A, list(A)", "bool");
    g("@in", "K, map(K, V)", "bool");
    for (const char* t : {"string", "bytes", "list(A)", "map(K, V)"}) {
      g("size", t, "int");
      m("size", t, "int");
    }
    m("contains", "string, string", "bool");
    m("startsWith", "string, string", "bool");
    m("endsWith", "string, string", "bool");
    m("matches", "string, string", "bool");
    g("matches", "string, string", "bool");
    for (const char* t : {"int", "uint", "double", "string", "timestamp"}) g("int", t, "int");
    for (const char* t : {"int", "uint", "double", "string"}) g("uint", t, "uint");
    for (const char* t : {"int", "uint", "double", "string"}) g("double", t, "double");
    for (const char* t :
         {"int", "uint", "double", "string", "bytes", "bool", "timestamp", "duration"})
      g("string", t, "string");
    g("bytes", "bytes", "bytes");
    g("bytes", "string", "bytes");
    g("bool", "bool", "bool");
    g("bool", "string", "bool");
    g("dyn", "A", "dyn");
    g("type", "A", "type(A)");
    g("timestamp", "string", "timestamp");
    g("timestamp", "timestamp", "timestamp");
    g("timestamp", "int", "timestamp");
    g("duration", "string", "duration");
    g("duration", "duration", "duration");
    for (const char* f : {"getFullYear", "getMonth", "getDayOfYear", "getDayOfMonth", "getDate",
                          "getDayOfWeek", "getHours", "getMinutes", "getSeconds",
                          "getMilliseconds"}) {
      m(f, "timestamp", "int");
      m(f, "timestamp, string", "int");
    }
    for (const char* f : {"getHours", "getMinutes", "getSeconds", "getMilliseconds"})
      m(f, "duration", "int");
    return d;
  }();
  return kDecls;
}

bool IsBuiltinTypeName(std::string_view name, Type* out) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"int", "int"},
      {"uint", "uint"},
      {"double", "double"},
      {"bool", "bool"},
      {"string", "string"},
      {"bytes", "bytes"},
      {"null_type", "null_type"},
      {"list", "list(dyn)"},
      {"map", "map(dyn, dyn)"},
      {"type", "type"},
      {"dyn", "dyn"},
      {"google.protobuf.Timestamp", "timestamp"},
      {"google.protobuf.Duration", "duration"},
  };
  for (const auto& [n, t] : kNames) {
    if (name == n) {
      if (out) *out = *ParseType(t);
      return true;
    }
  }
  return false;
}

class Checker {
 public:
  Checker(const Env& env, const SourceInfo& source) : env_(env), source_(source) {}

  Type Check(Expr& e) {
    Type t = Visit(e);
    types_[e.id] = t;
    return t;
  }

  Type Finish(const Type& t) { return Substitute(t, true); }

  void FinishTypes(std::unordered_map<int64_t, Type>& out) {
    for (auto& [id, t] : types_) out[id] = Substitute(t, true);
  }

  const std::vector<std::string>& errors() const { return errors_; }
  std::unordered_map<int64_t, std::string>& references() { return references_; }
  uint64_t steps() const { return steps_; }

 private:
  using Subs = std::unordered_map<std::string, Type>;

  // Bindings are only ever added (a parameter is bound once, when it is
  // still free), so a trial is undone by removing what it added since a
  // mark. Copying the whole substitution for each trial made checking
  // quadratic in the number of calls (a chain of n indexings copied it n
  // times, at sizes up to n).
  void Bind(const std::string& param, const Type& t) {
    ++steps_;
    subs_.emplace(param, t);
    trail_.push_back(param);
  }
  size_t Mark() const { return trail_.size(); }
  void Undo(size_t mark) {
    while (trail_.size() > mark) {
      ++steps_;
      subs_.erase(trail_.back());
      trail_.pop_back();
    }
  }

  void Report(const Expr& e, std::string message) {
    if (errors_.size() < 20) errors_.push_back(source_.FormatError(e.offset, message));
  }

  Type Fresh() { return Type::Param(fmt::format("_var{}", next_var_++)); }

  // Follows the bindings of a type parameter.
  Type Prune(const Type& t) const {
    const Type* cur = &t;
    while (cur->kind == Type::Kind::kParam) {
      ++steps_;
      auto it = subs_.find(cur->name);
      if (it == subs_.end()) break;
      cur = &it->second;
    }
    return *cur;
  }

  Type Substitute(const Type& t, bool free_to_dyn) const {
    ++steps_;
    Type p = Prune(t);
    if (p.kind == Type::Kind::kParam) return free_to_dyn ? Type::Dyn() : p;
    for (auto& x : p.params) x = Substitute(x, free_to_dyn);
    return p;
  }

  bool Occurs(const std::string& param, const Type& t) const {
    Type p = Prune(t);
    if (p.kind == Type::Kind::kParam) return p.name == param;
    for (const auto& x : p.params)
      if (Occurs(param, x)) return true;
    return false;
  }

  // Whether a value of type `from` may be used where `to` is expected,
  // binding type parameters on the way.
  bool Assignable(const Type& to_in, const Type& from_in) {
    Type to = Prune(to_in), from = Prune(from_in);
    using K = Type::Kind;
    if (to.kind == K::kParam) {
      if (from.kind == K::kParam && from.name == to.name) return true;
      if (Occurs(to.name, from)) return false;
      Bind(to.name, from);
      return true;
    }
    if (from.kind == K::kParam) {
      if (Occurs(from.name, to)) return false;
      Bind(from.name, to);
      return true;
    }
    if (to.kind == K::kDyn || from.kind == K::kDyn || to.kind == K::kError ||
        from.kind == K::kError)
      return true;
    if (from.kind == K::kNull)
      return to.kind == K::kNull || to.kind == K::kMessage || to.kind == K::kTimestamp ||
             to.kind == K::kDuration;
    if (to.kind != from.kind) return false;
    if (to.kind == K::kMessage) return to.name == from.name;
    // Every type value has the type `type`, whatever type it denotes.
    if (to.kind == K::kType) return true;
    for (size_t i = 0; i < to.params.size() && i < from.params.size(); ++i)
      if (!Assignable(to.params[i], from.params[i])) return false;
    return true;
  }

  // Renames the type parameters of a declaration to fresh ones.
  Type Instantiate(const Type& t, std::unordered_map<std::string, Type>& names) {
    if (t.kind == Type::Kind::kParam) {
      auto it = names.find(t.name);
      if (it != names.end()) return it->second;
      Type f = Fresh();
      names[t.name] = f;
      return f;
    }
    Type c = t;
    for (auto& p : c.params) p = Instantiate(p, names);
    return c;
  }

  // A type parameter of an overload that its arguments left free (indexing a
  // dyn value) can only be dyn. Keeping it as a parameter made each link of
  // a chain of indexings a map of the next, so the types of a chain of n
  // links held n^2 nodes.
  static Type FreeToDyn(Type t, const std::unordered_map<std::string, Type>& names) {
    if (t.kind == Type::Kind::kParam) {
      for (const auto& [decl, fresh] : names)
        if (fresh.name == t.name) return Type::Dyn();
      return t;
    }
    for (auto& p : t.params) p = FreeToDyn(std::move(p), names);
    return t;
  }

  std::string Describe(const Type& t) const { return Substitute(t, false).ToString(); }

  Type Visit(Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst:
        return ConstType(e.constant);
      case ExprKind::kIdent:
        return Ident(e);
      case ExprKind::kSelect:
        return Select(e);
      case ExprKind::kCall:
        return CallType(e);
      case ExprKind::kList: {
        Type elem = Fresh();
        bool first = true;
        for (auto& a : e.args) {
          Type t = Check(*a);
          if (first) {
            elem = t;
            first = false;
          } else {
            Join(elem, t);
          }
        }
        return Type::List(elem);
      }
      case ExprKind::kMap: {
        Type key = Fresh(), val = Fresh();
        bool first = true;
        for (auto& en : e.entries) {
          Type k = Check(*en.key);
          Type v = Check(*en.value);
          Type pk = Prune(k);
          using K = Type::Kind;
          if (pk.kind != K::kInt && pk.kind != K::kUint && pk.kind != K::kBool &&
              pk.kind != K::kString && pk.kind != K::kDyn && pk.kind != K::kParam &&
              pk.kind != K::kError)
            Report(*en.key, fmt::format("unsupported map key type '{}'", Describe(k)));
          if (first) {
            key = k;
            val = v;
            first = false;
          } else {
            Join(key, k);
            Join(val, v);
          }
        }
        return Type::Map(key, val);
      }
      case ExprKind::kStruct:
        return Struct(e);
      case ExprKind::kComprehension:
        return Comprehension(e);
    }
    return Type::Error();
  }

  // Widens `acc` to dyn unless `t` fits it.
  void Join(Type& acc, const Type& t) {
    const size_t mark = Mark();
    if (!Assignable(acc, t)) {
      Undo(mark);
      acc = Type::Dyn();
    }
  }

  static Type ConstType(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        return Type::Null();
      case Kind::kBool:
        return Type::Bool();
      case Kind::kInt:
        return Type::Int();
      case Kind::kUint:
        return Type::Uint();
      case Kind::kDouble:
        return Type::Double();
      case Kind::kString:
        return Type::String();
      case Kind::kBytes:
        return Type::Bytes();
      case Kind::kTimestamp:
        return Type::Timestamp();
      case Kind::kDuration:
        return Type::Duration();
      default:
        return Type::Dyn();
    }
  }

  const Type* Local(std::string_view name) const {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

  std::optional<Type> LookupName(std::string_view name) {
    bool absolute = !name.empty() && name[0] == '.';
    if (absolute) {
      name.remove_prefix(1);
    } else if (const Type* t = Local(name)) {
      return *t;
    }
    for (const auto& [n, t] : env_.variables())
      if (n == name) return t;
    Type builtin;
    if (IsBuiltinTypeName(name, &builtin)) return Type::TypeOf(builtin);
    if (env_.provider() && env_.provider()->HasMessage(name))
      return Type::TypeOf(Type::Message(std::string(name)));
    return std::nullopt;
  }

  Type Ident(const Expr& e) {
    if (auto t = LookupName(e.name)) {
      std::string_view n = e.name;
      if (!n.empty() && n[0] == '.') n.remove_prefix(1);
      references_[e.id] = std::string(n);
      return *t;
    }
    std::string_view n = e.name;
    if (!n.empty() && n[0] == '.') n.remove_prefix(1);
    Report(e, fmt::format("undeclared reference to '{}' (in container '')", n));
    return Type::Error();
  }

  Type Select(Expr& e) {
    // A dotted name of a type (`google.protobuf.Timestamp`) reads as one
    // identifier.
    if (!e.test_only) {
      std::string q = QualifiedName(e);
      if (!q.empty() && !Local(q.substr(0, q.find('.')))) {
        Type builtin;
        if (IsBuiltinTypeName(q, &builtin)) return Type::TypeOf(builtin);
        if (env_.provider() && env_.provider()->HasMessage(q))
          return Type::TypeOf(Type::Message(q));
      }
    }
    Type operand = Prune(Check(*e.operand));
    Type result = FieldOf(e, operand);
    return e.test_only ? Type::Bool() : result;
  }

  Type FieldOf(const Expr& e, const Type& operand) {
    using K = Type::Kind;
    switch (operand.kind) {
      case K::kMessage: {
        if (env_.provider()) {
          if (auto ft = env_.provider()->FieldType(operand.name, e.name)) return *ft;
        }
        Report(e, fmt::format("undefined field '{}'", e.name));
        return Type::Error();
      }
      case K::kMap: {
        const size_t mark = Mark();
        if (Assignable(operand.params[0], Type::String())) return operand.params[1];
        Undo(mark);
        break;
      }
      case K::kDyn:
      case K::kError:
        return Type::Dyn();
      case K::kParam:
        return Type::Dyn();
      default:
        break;
    }
    Report(e, fmt::format("type '{}' does not support field selection", Describe(operand)));
    return Type::Error();
  }

  Type Struct(Expr& e) {
    std::string name = e.name;
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    const TypeProvider* p = env_.provider();
    bool known = p && p->HasMessage(name);
    if (!known) Report(e, fmt::format("undeclared reference to '{}' (in container '')", name));
    for (auto& en : e.entries) {
      Type v = Check(*en.value);
      if (!known) continue;
      auto ft = p->FieldType(name, en.field);
      if (!ft) {
        Expr at;
        at.offset = en.offset;
        Report(at, fmt::format("undefined field '{}'", en.field));
        continue;
      }
      const size_t mark = Mark();
      if (!Assignable(*ft, v)) {
        Undo(mark);
        Report(*en.value,
               fmt::format("expected type of field '{}' is '{}' but provided type is '{}'",
                           en.field, Describe(*ft), Describe(v)));
      }
    }
    return known ? Type::Message(name) : Type::Error();
  }

  Type Comprehension(Expr& e) {
    Type range = Prune(Check(*e.iter_range));
    Type var;
    using K = Type::Kind;
    switch (range.kind) {
      case K::kList:
        var = range.params[0];
        break;
      case K::kMap:
        var = range.params[0];
        break;
      case K::kDyn:
      case K::kError:
      case K::kParam:
        var = Type::Dyn();
        break;
      default:
        Report(*e.iter_range,
               fmt::format("expression of type '{}' cannot be range of a comprehension (must "
                           "be list, map, or dynamic)",
                           Describe(range)));
        var = Type::Dyn();
    }
    Type accu = Check(*e.accu_init);
    locals_.emplace_back(e.accu_var, accu);
    Type cond = Check(*e.loop_condition);
    if (!Assignable(Type::Bool(), cond))
      Report(*e.loop_condition,
             fmt::format("expected type 'bool' but found '{}'", Describe(cond)));
    locals_.emplace_back(e.iter_var, var);
    Type step = Check(*e.loop_step);
    {
      const size_t mark = Mark();
      if (!Assignable(accu, step)) {
        Undo(mark);
        Report(*e.loop_step, fmt::format("expected type '{}' but found '{}'", Describe(accu),
                                         Describe(step)));
      }
    }
    locals_.pop_back();
    Type result = Check(*e.result);
    locals_.pop_back();
    return result;
  }

  Type CallType(Expr& e) {
    std::vector<Type> args;
    Type target;
    if (e.operand) target = Check(*e.operand);
    for (auto& a : e.args) args.push_back(Check(*a));
    const auto& decls = StandardDecls();
    auto it = decls.find(e.name);
    if (it == decls.end()) {
      Report(e, fmt::format("undeclared reference to '{}' (in container '')", e.name));
      return Type::Error();
    }
    bool member = e.operand != nullptr;
    std::vector<Type> all;
    if (member) all.push_back(target);
    all.insert(all.end(), args.begin(), args.end());
    // Arguments that already failed do not produce a second report.
    for (const auto& a : all)
      if (Prune(a).kind == Type::Kind::kError) return Type::Error();
    // Each overload is tried from the same bindings; when exactly one fits,
    // it is applied again so that its bindings stay.
    auto try_overload = [&](const Overload& o, Type& result) {
      std::unordered_map<std::string, Type> names;
      for (size_t i = 0; i < all.size(); ++i)
        if (!Assignable(Instantiate(o.params[i], names), all[i])) return false;
      result = FreeToDyn(Substitute(Instantiate(o.result, names), false), names);
      return true;
    };
    std::vector<Type> results;
    const Overload* fit = nullptr;
    const size_t start = Mark();
    for (const auto& o : it->second) {
      if (o.member != member || o.params.size() != all.size()) continue;
      Type result;
      const bool ok = try_overload(o, result);
      Undo(start);
      if (!ok) continue;
      results.push_back(std::move(result));
      fit = &o;
    }
    if (results.empty()) {
      std::string list;
      for (size_t i = member ? 1 : 0; i < all.size(); ++i) {
        if (i > (member ? 1u : 0u)) list += ", ";
        list += Describe(all[i]);
      }
      std::string applied =
          member ? fmt::format("{}.({})", Describe(all[0]), list) : fmt::format("({})", list);
      Report(e, fmt::format("found no matching overload for '{}' applied to '{}'", e.name,
                            applied));
      return Type::Error();
    }
    if (results.size() == 1) {
      Type result;
      try_overload(*fit, result);
      return result;
    }
    for (size_t i = 1; i < results.size(); ++i)
      if (!(results[i] == results[0])) return Type::Dyn();
    return results[0];
  }

  const Env& env_;
  const SourceInfo& source_;
  Subs subs_;
  std::vector<std::string> trail_;  // the parameters bound, in order
  mutable uint64_t steps_ = 0;      // bindings, undos, prunes and substitutions
  std::unordered_map<int64_t, Type> types_;
  std::unordered_map<int64_t, std::string> references_;
  std::vector<std::pair<std::string, Type>> locals_;
  std::vector<std::string> errors_;
  int next_var_ = 0;
};

}  // namespace

std::string QualifiedName(const Expr& e) {
  if (e.kind == ExprKind::kIdent) return e.name;
  if (e.kind == ExprKind::kSelect && !e.test_only) {
    std::string base = QualifiedName(*e.operand);
    return base.empty() ? base : base + "." + e.name;
  }
  return "";
}

namespace {

void Resolve(Expr& e, const std::function<bool(std::string_view)>& is_variable,
             std::vector<std::string>& locals) {
  auto shadowed = [&](std::string_view name) {
    std::string_view first = name.substr(0, name.find('.'));
    for (const auto& l : locals)
      if (l == first) return true;
    return false;
  };
  if (e.kind == ExprKind::kSelect && !e.test_only) {
    std::string q = QualifiedName(e);
    if (!q.empty() && q.find('.') != std::string::npos) {
      bool absolute = q[0] == '.';
      std::string name = absolute ? q.substr(1) : q;
      if ((absolute || !shadowed(name)) && is_variable(name)) {
        e.kind = ExprKind::kIdent;
        e.name = absolute ? "." + name : name;
        e.operand.reset();
        return;
      }
    }
  }
  if (e.kind == ExprKind::kComprehension) {
    Resolve(*e.iter_range, is_variable, locals);
    Resolve(*e.accu_init, is_variable, locals);
    locals.push_back(e.accu_var);
    Resolve(*e.loop_condition, is_variable, locals);
    locals.push_back(e.iter_var);
    Resolve(*e.loop_step, is_variable, locals);
    locals.pop_back();
    Resolve(*e.result, is_variable, locals);
    locals.pop_back();
    return;
  }
  auto go = [&](ExprPtr& p) {
    if (p) Resolve(*p, is_variable, locals);
  };
  go(e.operand);
  for (auto& a : e.args) go(a);
  for (auto& en : e.entries) {
    go(en.key);
    go(en.value);
  }
}

}  // namespace

void ResolveQualifiedNames(Expr& root, const std::function<bool(std::string_view)>& is_variable) {
  std::vector<std::string> locals;
  Resolve(root, is_variable, locals);
}

Result<CheckedAst> CheckAst(const Env& env, Ast ast, uint64_t* steps) {
  ResolveQualifiedNames(*ast.root, [&](std::string_view name) {
    for (const auto& [n, t] : env.variables())
      if (n == name) return true;
    return IsBuiltinTypeName(name, nullptr) ||
           (env.provider() && env.provider()->HasMessage(name));
  });
  Checker checker(env, *ast.source);
  Type t = checker.Check(*ast.root);
  if (steps != nullptr) *steps = checker.steps();
  if (!checker.errors().empty()) {
    std::string report;
    for (const auto& e : checker.errors()) {
      if (!report.empty()) report += "\n";
      report += e;
    }
    return Error(report);
  }
  CheckedAst out;
  out.type = checker.Finish(t);
  checker.FinishTypes(out.types);
  if (steps != nullptr) *steps = checker.steps();
  out.references = std::move(checker.references());
  out.ast = std::move(ast);
  return out;
}

bool IsBuiltinType(std::string_view name) { return IsBuiltinTypeName(name, nullptr); }

}  // namespace wispen::cel::detail
