// The evaluator: a walk over the expression tree with errors as values, the
// standard function library, and cost accounting.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/core.h>

#include "lib/cel/cel.h"
#include "lib/cel/cel_detail.h"
#include "lib/cel/format.h"
#include "lib/civil/civil.h"

namespace wispen::cel {

namespace {

enum Fn : int32_t {
  kAnd,
  kOr,
  kNot,
  kNotStrictlyFalse,
  kCond,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kIn,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kNeg,
  kIndex,
  kSize,
  kContains,
  kStartsWith,
  kEndsWith,
  kMatches,
  kToInt,
  kToUint,
  kToDouble,
  kToString,
  kToBytes,
  kToBool,
  kDyn,
  kType,
  kTimestamp,
  kDuration,
  kGetFullYear,
  kGetMonth,
  kGetDayOfYear,
  kGetDayOfMonth,
  kGetDate,
  kGetDayOfWeek,
  kGetHours,
  kGetMinutes,
  kGetSeconds,
  kGetMilliseconds,
};

const std::unordered_map<std::string_view, Fn>& FunctionTable() {
  static const std::unordered_map<std::string_view, Fn> kTable = {
      {"_&&_", kAnd},
      {"_||_", kOr},
      {"!_", kNot},
      {"@not_strictly_false", kNotStrictlyFalse},
      {"_?_:_", kCond},
      {"_==_", kEq},
      {"_!=_", kNe},
      {"_<_", kLt},
      {"_<=_", kLe},
      {"_>_", kGt},
      {"_>=_", kGe},
      {"@in", kIn},
      {"_+_", kAdd},
      {"_-_", kSub},
      {"_*_", kMul},
      {"_/_", kDiv},
      {"_%_", kMod},
      {"-_", kNeg},
      {"_[_]", kIndex},
      {"size", kSize},
      {"contains", kContains},
      {"startsWith", kStartsWith},
      {"endsWith", kEndsWith},
      {"matches", kMatches},
      {"int", kToInt},
      {"uint", kToUint},
      {"double", kToDouble},
      {"string", kToString},
      {"bytes", kToBytes},
      {"bool", kToBool},
      {"dyn", kDyn},
      {"type", kType},
      {"timestamp", kTimestamp},
      {"duration", kDuration},
      {"getFullYear", kGetFullYear},
      {"getMonth", kGetMonth},
      {"getDayOfYear", kGetDayOfYear},
      {"getDayOfMonth", kGetDayOfMonth},
      {"getDate", kGetDate},
      {"getDayOfWeek", kGetDayOfWeek},
      {"getHours", kGetHours},
      {"getMinutes", kGetMinutes},
      {"getSeconds", kGetSeconds},
      {"getMilliseconds", kGetMilliseconds},
  };
  return kTable;
}

Value Err(std::string message) { return Value::Error(std::move(message)); }

const char kIntOverflow[] = "integer overflow";
const char kUintOverflow[] = "unsigned integer overflow";

int64_t CodePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                                    : (c & 0xF8) == 0xF0     ? 4
                                                                             : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

using Nanos = __int128;
constexpr int64_t kNanosPerSecond = 1000000000;

Nanos ToNanos(TimeParts t) { return static_cast<Nanos>(t.seconds) * kNanosPerSecond + t.nanos; }

Value MakeTimestamp(Nanos n) {
  Nanos sec = n / kNanosPerSecond;
  Nanos rem = n % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  if (sec < kMinTimestampSeconds || sec > kMaxTimestampSeconds)
    return Err("timestamp out of range");
  return Value::Timestamp({static_cast<int64_t>(sec), static_cast<int32_t>(rem)});
}

Value MakeDuration(Nanos n) {
  Nanos sec = n / kNanosPerSecond;
  if (n > kMaxDurationNanos || n < -static_cast<Nanos>(kMaxDurationNanos)) return Err("duration out of range");
  return Value::Duration(
      {static_cast<int64_t>(sec), static_cast<int32_t>(n % kNanosPerSecond)});
}

}  // namespace

struct ProgramData {
  ExprPtr root;
  uint64_t cost_limit = 0;
  RegexCompiler regex;
  std::unordered_map<int64_t, RegexMatcher> const_regex;
  std::shared_ptr<const TypeProvider> provider;
};

namespace {

struct Cancelled {};

class Evaluator {
 public:
  Evaluator(const ProgramData& prog, const Activation& act) : prog_(prog), act_(act) {}

  Value Run() {
    Value v = Eval(*prog_.root);
    if (cancelled_) return Err(std::string(kCostLimitExceeded));
    return v;
  }

  uint64_t cost() const { return cost_; }

 private:
  void Charge(uint64_t units) {
    cost_ += units;
    if (prog_.cost_limit && cost_ > prog_.cost_limit) cancelled_ = true;
  }

  static uint64_t TextCost(size_t len) { return len / 10; }

  Value NoOverload(const Expr& e, const Value* args, size_t n) {
    std::string list;
    for (size_t i = 0; i < n; ++i) {
      if (i) list += ", ";
      list += args[i].TypeName();
    }
    return Err(fmt::format("no such overload: {}({})", e.name, list));
  }

  Value Eval(const Expr& e) {
    if (cancelled_) return Err(std::string(kCostLimitExceeded));
    Charge(1);
    switch (e.kind) {
      case ExprKind::kConst:
        // The program outlives its evaluation, and the result is made to
        // own its text (EvalValue).
        return e.constant.Borrowed();
      case ExprKind::kIdent:
        return Ident(e);
      case ExprKind::kSelect:
        return Select(e);
      case ExprKind::kCall:
        return Call(e);
      case ExprKind::kList: {
        std::vector<Value> elems;
        elems.reserve(e.args.size());
        Charge(e.args.size() / 10);
        for (const auto& a : e.args) {
          Value v = Eval(*a);
          if (v.IsError()) return v;
          elems.push_back(std::move(v));
        }
        return Value::List(std::move(elems));
      }
      case ExprKind::kMap: {
        auto m = std::make_shared<MapValue>();
        Charge(e.entries.size() / 10);
        for (const auto& en : e.entries) {
          Value k = Eval(*en.key);
          if (k.IsError()) return k;
          Value v = Eval(*en.value);
          if (v.IsError()) return v;
          if (k.kind() != Kind::kBool && k.kind() != Kind::kInt && k.kind() != Kind::kUint &&
              k.kind() != Kind::kString)
            return Err(fmt::format("unsupported key type: {}", k.TypeName()));
          if (!m->Insert(k, std::move(v)))
            return Err(fmt::format("Failed with repeated key: {}", k.DebugString()));
        }
        return Value::Map(std::move(m));
      }
      case ExprKind::kStruct: {
        std::vector<std::pair<std::string, Value>> fields;
        for (const auto& en : e.entries) {
          Value v = Eval(*en.value);
          if (v.IsError()) return v;
          fields.emplace_back(en.field, std::move(v));
        }
        std::string name = e.name;
        if (!name.empty() && name[0] == '.') name.erase(0, 1);
        if (!prog_.provider) return Err(fmt::format("unknown type: {}", name));
        return prog_.provider->NewValue(name, std::move(fields));
      }
      case ExprKind::kComprehension:
        return Comprehension(e);
    }
    return Err("unknown expression");
  }

  Value Ident(const Expr& e) {
    std::string_view name = e.name;
    if (!name.empty() && name[0] == '.') {
      name.remove_prefix(1);
    } else {
      for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
        if (*it->first == name) return it->second;
    }
    if (auto v = act_.ResolveName(name)) return *v;
    if (IsTypeName(name)) return TypeValue(name);
    if (prog_.provider && prog_.provider->HasMessage(name)) return Value::Type(std::string(name));
    return Err(fmt::format("no such attribute: {}", name));
  }

  static Value TypeValue(std::string_view name) {
    if (name == "dyn") return Value::Type("dyn");
    return Value::Type(std::string(name));
  }

  Value Select(const Expr& e) {
    Value operand = Eval(*e.operand);
    if (operand.IsError()) return operand;
    switch (operand.kind()) {
      case Kind::kMap: {
        const Value* v = operand.map().Find(Value::String(e.name));
        if (e.test_only) return Value::Bool(v != nullptr);
        if (!v) return Err(fmt::format("no such key: {}", e.name));
        return *v;
      }
      case Kind::kObject:
        return e.test_only ? operand.object().Has(e.name) : operand.object().Get(e.name);
      default:
        return Err(fmt::format("type '{}' does not support field selection",
                               operand.TypeName()));
    }
  }

  Value Comprehension(const Expr& e) {
    Value range = Eval(*e.iter_range);
    if (range.IsError()) return range;
    if (range.kind() != Kind::kList && range.kind() != Kind::kMap)
      return Err(fmt::format("expression of type '{}' cannot be range of a comprehension",
                             range.TypeName()));
    Value accu = Eval(*e.accu_init);
    locals_.emplace_back(&e.accu_var, std::move(accu));
    size_t accu_slot = locals_.size() - 1;
    size_t n = range.kind() == Kind::kList ? range.list().size() : range.map().size();
    for (size_t i = 0; i < n; ++i) {
      if (cancelled_) break;
      Value cond = Eval(*e.loop_condition);
      if (cond.kind() == Kind::kBool && !cond.bool_value()) break;
      const Value& item =
          range.kind() == Kind::kList ? range.list()[i] : range.map().entries()[i].first;
      locals_.emplace_back(&e.iter_var, item);
      Value step = Eval(*e.loop_step);
      locals_.pop_back();
      locals_[accu_slot].second = std::move(step);
    }
    Value result = Eval(*e.result);
    locals_.pop_back();
    return result;
  }

  // --- calls ---

  Value Call(const Expr& e) {
    switch (e.function) {
      case kAnd:
      case kOr:
        return Logical(e, e.function == kAnd);
      case kCond: {
        Value c = Eval(*e.args[0]);
        if (c.IsError()) return c;
        if (c.kind() != Kind::kBool) return NoOverload(e, &c, 1);
        return Eval(*e.args[c.bool_value() ? 1 : 2]);
      }
      case kNotStrictlyFalse: {
        Value v = Eval(*e.args[0]);
        return Value::Bool(!(v.kind() == Kind::kBool && !v.bool_value()));
      }
      case kAdd:
        if (e.args[0]->kind == ExprKind::kIdent && e.args[0]->name == kAccumulatorName)
          return AppendToAccumulator(e);
        break;
      default:
        break;
    }
    Value args[3];
    size_t n = 0;
    if (e.operand) {
      args[n] = Eval(*e.operand);
      if (args[n].IsError()) return args[n];
      ++n;
    }
    if (e.args.size() + n > 3) return Err(fmt::format("no such overload: {}", e.name));
    for (const auto& a : e.args) {
      args[n] = Eval(*a);
      if (args[n].IsError()) return args[n];
      ++n;
    }
    if (cancelled_) return Err(std::string(kCostLimitExceeded));
    return Apply(e, args, n);
  }

  // `&&` and `||` in either order: a deciding operand (false for `&&`, true
  // for `||`) wins over an error on the other side.
  Value Logical(const Expr& e, bool is_and) {
    Value l = Eval(*e.args[0]);
    if (cancelled_) return Err(std::string(kCostLimitExceeded));
    if (l.kind() == Kind::kBool && l.bool_value() != is_and) return l;
    Value r = Eval(*e.args[1]);
    if (cancelled_) return Err(std::string(kCostLimitExceeded));
    if (r.kind() == Kind::kBool && r.bool_value() != is_and) return r;
    if (l.kind() == Kind::kBool && r.kind() == Kind::kBool) return l;
    if (l.IsError()) return l;
    if (r.IsError()) return r;
    Value both[2] = {l, r};
    return NoOverload(e, both, 2);
  }

  // `@result + [x]` inside a macro: append in place when the list is not
  // shared, so building a list of n elements costs n steps, not n * n.
  Value AppendToAccumulator(const Expr& e) {
    Value* slot = nullptr;
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (*it->first == kAccumulatorName) {
        slot = &it->second;
        break;
      }
    }
    if (!slot) {
      Value args[2] = {Eval(*e.args[0]), Eval(*e.args[1])};
      if (args[0].IsError()) return args[0];
      if (args[1].IsError()) return args[1];
      return Apply(e, args, 2);
    }
    Value left = std::move(*slot);
    *slot = Value();
    if (left.IsError()) return left;
    Value right = Eval(*e.args[1]);
    if (right.IsError()) return right;
    if (left.kind() == Kind::kList && right.kind() == Kind::kList &&
        left.list_ptr().use_count() == 2) {
      // `left` and the temporary above hold the only references.
      auto* list = const_cast<ListValue*>(&left.list());
      for (const auto& v : right.list().elements()) list->mutable_elements().push_back(v);
      Charge(right.list().size() / 10);
      return left;
    }
    Value args[2] = {std::move(left), std::move(right)};
    return Apply(e, args, 2);
  }

  Value Apply(const Expr& e, Value* a, size_t n) {
    switch (e.function) {
      case kNot:
        if (n == 1 && a[0].kind() == Kind::kBool) return Value::Bool(!a[0].bool_value());
        break;
      case kEq:
      case kNe:
        if (n != 2) break;
        if (a[0].kind() == Kind::kString || a[0].kind() == Kind::kBytes)
          Charge(TextCost(a[0].str().size()));
        return Value::Bool(Equal(a[0], a[1]) == (e.function == kEq));
      case kLt:
      case kLe:
      case kGt:
      case kGe: {
        if (n != 2) break;
        int c;
        if (!Compare(a[0], a[1], &c)) break;
        if (c == 2) return Value::Bool(false);
        switch (e.function) {
          case kLt:
            return Value::Bool(c < 0);
          case kLe:
            return Value::Bool(c <= 0);
          case kGt:
            return Value::Bool(c > 0);
          default:
            return Value::Bool(c >= 0);
        }
      }
      case kIn:
        if (n != 2) break;
        if (a[1].kind() == Kind::kList) {
          Charge(a[1].list().size() / 10);
          for (const auto& v : a[1].list().elements())
            if (Equal(v, a[0])) return Value::Bool(true);
          return Value::Bool(false);
        }
        if (a[1].kind() == Kind::kMap) return Value::Bool(a[1].map().Find(a[0]) != nullptr);
        break;
      case kAdd:
      case kSub:
      case kMul:
      case kDiv:
      case kMod:
        if (n == 2) return Arith(e, a[0], a[1]);
        break;
      case kNeg:
        if (n != 1) break;
        if (a[0].kind() == Kind::kInt) {
          if (a[0].int_value() == std::numeric_limits<int64_t>::min()) return Err(kIntOverflow);
          return Value::Int(-a[0].int_value());
        }
        if (a[0].kind() == Kind::kDouble) return Value::Double(-a[0].double_value());
        break;
      case kIndex:
        if (n == 2) return Index(a[0], a[1]);
        break;
      case kSize:
        if (n != 1) break;
        switch (a[0].kind()) {
          case Kind::kString:
            return Value::Int(CodePoints(a[0].str()));
          case Kind::kBytes:
            return Value::Int(static_cast<int64_t>(a[0].str().size()));
          case Kind::kList:
            return Value::Int(static_cast<int64_t>(a[0].list().size()));
          case Kind::kMap:
            return Value::Int(static_cast<int64_t>(a[0].map().size()));
          default:
            break;
        }
        break;
      case kContains:
      case kStartsWith:
      case kEndsWith: {
        if (n != 2 || a[0].kind() != Kind::kString || a[1].kind() != Kind::kString || !e.operand)
          break;
        const std::string& s = a[0].str();
        const std::string& t = a[1].str();
        if (e.function == kContains) {
          Charge(TextCost(s.size() + t.size()));
          return Value::Bool(s.find(t) != std::string::npos);
        }
        Charge(TextCost(t.size()));
        return Value::Bool(e.function == kStartsWith ? s.starts_with(t) : s.ends_with(t));
      }
      case kMatches:
        if (n == 2 && a[0].kind() == Kind::kString && a[1].kind() == Kind::kString)
          return Matches(e, a[0].str(), a[1].str());
        break;
      case kToInt:
        if (n == 1) return ToInt(a[0]);
        break;
      case kToUint:
        if (n == 1) return ToUint(a[0]);
        break;
      case kToDouble:
        if (n == 1) return ToDouble(a[0]);
        break;
      case kToString:
        if (n == 1) return ToString(a[0]);
        break;
      case kToBytes:
        if (n != 1) break;
        if (a[0].kind() == Kind::kBytes) return a[0];
        if (a[0].kind() == Kind::kString) return Value::Bytes(a[0].str());
        break;
      case kToBool:
        if (n != 1) break;
        if (a[0].kind() == Kind::kBool) return a[0];
        if (a[0].kind() == Kind::kString) {
          const std::string& s = a[0].str();
          if (s == "true" || s == "True" || s == "TRUE" || s == "t" || s == "T" || s == "1")
            return Value::Bool(true);
          if (s == "false" || s == "False" || s == "FALSE" || s == "f" || s == "F" || s == "0")
            return Value::Bool(false);
          return Err(fmt::format("type conversion error from 'string' to 'bool'"));
        }
        break;
      case kDyn:
        if (n == 1) return a[0];
        break;
      case kType:
        if (n == 1) return Value::Type(a[0].TypeName());
        break;
      case kTimestamp:
        if (n != 1) break;
        if (a[0].kind() == Kind::kTimestamp) return a[0];
        if (a[0].kind() == Kind::kString) {
          auto t = ParseTimestamp(a[0].str());
          if (!t) return Err(fmt::format("invalid timestamp {}", QuoteString(a[0].str())));
          return Value::Timestamp(*t);
        }
        if (a[0].kind() == Kind::kInt)
          return MakeTimestamp(static_cast<Nanos>(a[0].int_value()) * kNanosPerSecond);
        break;
      case kDuration:
        if (n != 1) break;
        if (a[0].kind() == Kind::kDuration) return a[0];
        if (a[0].kind() == Kind::kString) {
          auto d = ParseDuration(a[0].str());
          if (!d) return Err(fmt::format("invalid duration {}", QuoteString(a[0].str())));
          return Value::Duration(*d);
        }
        break;
      case kGetFullYear:
      case kGetMonth:
      case kGetDayOfYear:
      case kGetDayOfMonth:
      case kGetDate:
      case kGetDayOfWeek:
      case kGetHours:
      case kGetMinutes:
      case kGetSeconds:
      case kGetMilliseconds:
        if (!e.operand) break;
        if (a[0].kind() == Kind::kTimestamp && (n == 1 || (n == 2 && a[1].kind() == Kind::kString)))
          return TimestampPart(static_cast<Fn>(e.function), a[0].time_value(),
                               n == 2 ? a[1].str() : std::string_view("UTC"));
        if (a[0].kind() == Kind::kDuration && n == 1)
          return DurationPart(static_cast<Fn>(e.function), a[0].time_value());
        break;
      default:
        break;
    }
    return NoOverload(e, a, n);
  }

  // Orders two values of comparable kinds; false when they are not.
  static bool Compare(const Value& x, const Value& y, int* out) {
    auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
    if (x.IsNumeric() && y.IsNumeric()) {
      *out = CompareNumeric(x, y);
      return true;
    }
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Kind::kBool:
        *out = cmp(x.bool_value(), y.bool_value());
        return true;
      case Kind::kString:
      case Kind::kBytes:
        *out = cmp(x.str().compare(y.str()), 0);
        return true;
      case Kind::kTimestamp:
      case Kind::kDuration:
        *out = cmp(ToNanos(x.time_value()), ToNanos(y.time_value()));
        return true;
      default:
        return false;
    }
  }

  Value Arith(const Expr& e, const Value& x, const Value& y) {
    Fn fn = static_cast<Fn>(e.function);
    if (x.kind() == Kind::kInt && y.kind() == Kind::kInt) {
      int64_t p = x.int_value(), q = y.int_value(), r;
      switch (fn) {
        case kAdd:
          if (__builtin_add_overflow(p, q, &r)) return Err(kIntOverflow);
          return Value::Int(r);
        case kSub:
          if (__builtin_sub_overflow(p, q, &r)) return Err(kIntOverflow);
          return Value::Int(r);
        case kMul:
          if (__builtin_mul_overflow(p, q, &r)) return Err(kIntOverflow);
          return Value::Int(r);
        case kDiv:
          if (q == 0) return Err("division by zero");
          if (p == std::numeric_limits<int64_t>::min() && q == -1) return Err(kIntOverflow);
          return Value::Int(p / q);
        default:
          if (q == 0) return Err("modulus by zero");
          if (p == std::numeric_limits<int64_t>::min() && q == -1) return Err(kIntOverflow);
          return Value::Int(p % q);
      }
    }
    if (x.kind() == Kind::kUint && y.kind() == Kind::kUint) {
      uint64_t p = x.uint_value(), q = y.uint_value(), r;
      switch (fn) {
        case kAdd:
          if (__builtin_add_overflow(p, q, &r)) return Err(kUintOverflow);
          return Value::Uint(r);
        case kSub:
          if (__builtin_sub_overflow(p, q, &r)) return Err(kUintOverflow);
          return Value::Uint(r);
        case kMul:
          if (__builtin_mul_overflow(p, q, &r)) return Err(kUintOverflow);
          return Value::Uint(r);
        case kDiv:
          if (q == 0) return Err("division by zero");
          return Value::Uint(p / q);
        default:
          if (q == 0) return Err("modulus by zero");
          return Value::Uint(p % q);
      }
    }
    if (x.kind() == Kind::kDouble && y.kind() == Kind::kDouble && fn != kMod) {
      double p = x.double_value(), q = y.double_value();
      switch (fn) {
        case kAdd:
          return Value::Double(p + q);
        case kSub:
          return Value::Double(p - q);
        case kMul:
          return Value::Double(p * q);
        default:
          return Value::Double(p / q);
      }
    }
    if (fn == kAdd && x.kind() == y.kind()) {
      if (x.kind() == Kind::kString || x.kind() == Kind::kBytes) {
        Charge(TextCost(x.str().size() + y.str().size()));
        std::string s = x.str() + y.str();
        return x.kind() == Kind::kString ? Value::String(std::move(s))
                                         : Value::Bytes(std::move(s));
      }
      if (x.kind() == Kind::kList) {
        Charge((x.list().size() + y.list().size()) / 10);
        std::vector<Value> out = x.list().elements();
        out.insert(out.end(), y.list().elements().begin(), y.list().elements().end());
        return Value::List(std::move(out));
      }
    }
    auto t = [](const Value& v) { return ToNanos(v.time_value()); };
    Kind kx = x.kind(), ky = y.kind();
    if (fn == kAdd) {
      if (kx == Kind::kTimestamp && ky == Kind::kDuration) return MakeTimestamp(t(x) + t(y));
      if (kx == Kind::kDuration && ky == Kind::kTimestamp) return MakeTimestamp(t(x) + t(y));
      if (kx == Kind::kDuration && ky == Kind::kDuration) return MakeDuration(t(x) + t(y));
    }
    if (fn == kSub) {
      if (kx == Kind::kTimestamp && ky == Kind::kTimestamp) return MakeDuration(t(x) - t(y));
      if (kx == Kind::kTimestamp && ky == Kind::kDuration) return MakeTimestamp(t(x) - t(y));
      if (kx == Kind::kDuration && ky == Kind::kDuration) return MakeDuration(t(x) - t(y));
    }
    Value both[2] = {x, y};
    return NoOverload(e, both, 2);
  }

  Value Index(const Value& c, const Value& i) {
    if (c.kind() == Kind::kList) {
      int64_t idx;
      if (i.kind() == Kind::kInt) {
        idx = i.int_value();
      } else if (i.kind() == Kind::kUint) {
        idx = i.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  ? -1
                  : static_cast<int64_t>(i.uint_value());
      } else if (i.kind() == Kind::kDouble) {
        double d = i.double_value();
        if (d != std::trunc(d) || !std::isfinite(d) || std::fabs(d) > 9.0e18)
          return Err(fmt::format("unsupported index value {}", i.DebugString()));
        idx = static_cast<int64_t>(d);
      } else {
        return Err(fmt::format("no such overload: _[_](list, {})", i.TypeName()));
      }
      if (idx < 0 || static_cast<uint64_t>(idx) >= c.list().size())
        return Err(fmt::format("index '{}' out of range in list of size '{}'", idx,
                               c.list().size()));
      return c.list()[static_cast<size_t>(idx)];
    }
    if (c.kind() == Kind::kMap) {
      const Value* v = c.map().Find(i);
      if (!v)
        return Err(fmt::format("no such key: {}",
                               i.kind() == Kind::kString ? i.str() : i.DebugString()));
      return *v;
    }
    return Err(fmt::format("no such overload: _[_]({}, {})", c.TypeName(), i.TypeName()));
  }

  Value Matches(const Expr& e, const std::string& text, const std::string& pattern) {
    Charge(TextCost(text.size()) * (1 + pattern.size() / 4) + 1);
    if (cancelled_) return Err(std::string(kCostLimitExceeded));
    auto it = prog_.const_regex.find(e.id);
    if (it != prog_.const_regex.end()) return Value::Bool(it->second(text));
    if (!prog_.regex) return Err("matches: no regular-expression engine configured");
    auto m = prog_.regex(pattern);
    if (!m) return Err(m.error().Message());
    return Value::Bool((*m)(text));
  }

  static Value ToInt(const Value& v) {
    switch (v.kind()) {
      case Kind::kInt:
        return v;
      case Kind::kUint:
        if (v.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return Err(kIntOverflow);
        return Value::Int(static_cast<int64_t>(v.uint_value()));
      case Kind::kDouble: {
        double d = v.double_value();
        if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return Err(kIntOverflow);
        return Value::Int(static_cast<int64_t>(d));
      }
      case Kind::kString: {
        const std::string& s = v.str();
        errno = 0;
        char* end = nullptr;
        long long r = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])) ||
            errno == ERANGE)
          return Err(fmt::format("cannot convert {} to int", QuoteString(s)));
        return Value::Int(r);
      }
      case Kind::kTimestamp:
        return Value::Int(v.time_value().seconds);
      default:
        return Err(fmt::format("no such overload: int({})", v.TypeName()));
    }
  }

  static Value ToUint(const Value& v) {
    switch (v.kind()) {
      case Kind::kUint:
        return v;
      case Kind::kInt:
        if (v.int_value() < 0) return Err(kUintOverflow);
        return Value::Uint(static_cast<uint64_t>(v.int_value()));
      case Kind::kDouble: {
        double d = v.double_value();
        if (!(d >= 0 && d < 18446744073709551616.0)) return Err(kUintOverflow);
        return Value::Uint(static_cast<uint64_t>(d));
      }
      case Kind::kString: {
        const std::string& s = v.str();
        errno = 0;
        char* end = nullptr;
        if (s.empty() || !(s[0] >= '0' && s[0] <= '9'))
          return Err(fmt::format("cannot convert {} to uint", QuoteString(s)));
        unsigned long long r = std::strtoull(s.c_str(), &end, 10);
        if (*end != '\0' || errno == ERANGE)
          return Err(fmt::format("cannot convert {} to uint", QuoteString(s)));
        return Value::Uint(r);
      }
      default:
        return Err(fmt::format("no such overload: uint({})", v.TypeName()));
    }
  }

  static Value ToDouble(const Value& v) {
    switch (v.kind()) {
      case Kind::kDouble:
        return v;
      case Kind::kInt:
        return Value::Double(static_cast<double>(v.int_value()));
      case Kind::kUint:
        return Value::Double(static_cast<double>(v.uint_value()));
      case Kind::kString: {
        const std::string& s = v.str();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])))
          return Err(fmt::format("cannot convert {} to double", QuoteString(s)));
        return Value::Double(d);
      }
      default:
        return Err(fmt::format("no such overload: double({})", v.TypeName()));
    }
  }

  static Value ToString(const Value& v) {
    switch (v.kind()) {
      case Kind::kString:
        return v;
      case Kind::kInt:
        return Value::String(fmt::format("{}", v.int_value()));
      case Kind::kUint:
        return Value::String(fmt::format("{}", v.uint_value()));
      case Kind::kDouble:
        return Value::String(FormatDouble(v.double_value()));
      case Kind::kBool:
        return Value::String(v.bool_value() ? "true" : "false");
      case Kind::kBytes:
        if (!ValidUtf8(v.str())) return Err("invalid UTF-8 in bytes, cannot convert to string");
        return Value::String(v.str());
      case Kind::kTimestamp:
        return Value::String(FormatTimestamp(v.time_value()));
      case Kind::kDuration:
        return Value::String(FormatDuration(v.time_value()));
      default:
        return Err(fmt::format("no such overload: string({})", v.TypeName()));
    }
  }

  static Value TimestampPart(Fn fn, TimeParts t, std::string_view zone) {
    auto offset = ZoneOffset(zone, t.seconds);
    if (!offset) return Err(fmt::format("unknown time zone {}", QuoteString(zone)));
    int64_t local = t.seconds + *offset;
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t secs = local - days * 86400;
    const civil::Date date = civil::CivilFromDays(days);
    const int64_t y = date.year;
    const unsigned m = date.month, d = date.day;
    switch (fn) {
      case kGetFullYear:
        return Value::Int(y);
      case kGetMonth:
        return Value::Int(m - 1);
      case kGetDayOfYear:
        return Value::Int(days - civil::DaysFromCivil(y, 1, 1));
      case kGetDayOfMonth:
        return Value::Int(d - 1);
      case kGetDate:
        return Value::Int(d);
      case kGetDayOfWeek:
        return Value::Int(((days % 7) + 11) % 7);
      case kGetHours:
        return Value::Int(secs / 3600);
      case kGetMinutes:
        return Value::Int(secs / 60 % 60);
      case kGetSeconds:
        return Value::Int(secs % 60);
      default:
        return Value::Int(t.nanos / 1000000);
    }
  }

  static Value DurationPart(Fn fn, TimeParts d) {
    Nanos n = ToNanos(d);
    switch (fn) {
      case kGetHours:
        return Value::Int(static_cast<int64_t>(n / (3600 * static_cast<Nanos>(kNanosPerSecond))));
      case kGetMinutes:
        return Value::Int(static_cast<int64_t>(n / (60 * static_cast<Nanos>(kNanosPerSecond))));
      case kGetSeconds:
        return Value::Int(static_cast<int64_t>(n / kNanosPerSecond));
      case kGetMilliseconds:
        return Value::Int(static_cast<int64_t>(n / 1000000));
      default:
        return Err("no such overload");
    }
  }

  const ProgramData& prog_;
  const Activation& act_;
  std::vector<std::pair<const std::string*, Value>> locals_;
  uint64_t cost_ = 0;
  bool cancelled_ = false;
};

}  // namespace

std::optional<Value> MapActivation::ResolveName(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool IsTypeName(std::string_view name) { return detail::IsBuiltinType(name); }

Result<Value> Program::Eval(const Activation& activation) const {
  Value v = EvalValue(activation);
  if (v.IsError()) return Error(v.str());
  return v;
}

Value Program::EvalValue(const Activation& activation, uint64_t* cost) const {
  Evaluator ev(*data_, activation);
  Value v = ev.Run().Owned();
  if (cost) *cost = ev.cost();
  return v;
}

const Expr& Program::root() const { return *data_->root; }

Result<Program> Env::NewProgram(const CheckedAst& ast, ProgramOptions options) const {
  return NewProgram(ast.ast, options);
}

Result<Program> Env::NewProgram(const Ast& ast, ProgramOptions options) const {
  auto data = std::make_shared<ProgramData>();
  data->root = CloneExpr(*ast.root);
  data->cost_limit = options.cost_limit;
  data->regex = regex_;
  data->provider = provider_;
  detail::ResolveQualifiedNames(*data->root, [&](std::string_view name) {
    for (const auto& [n, t] : variables_)
      if (n == name) return true;
    // Dotted type names (google.protobuf.Timestamp) read as one identifier.
    return detail::IsBuiltinType(name) || (provider_ && provider_->HasMessage(name));
  });
  std::optional<Error> failure;
  const auto& table = FunctionTable();
  VisitExpr(*data->root, [&](const Expr& e) {
    if (failure || e.kind != ExprKind::kCall) return;
    auto it = table.find(e.name);
    if (it == table.end()) {
      failure = Error(ast.source->FormatError(
          e.offset, fmt::format("undeclared reference to '{}' (in container '')", e.name)));
      return;
    }
    e.function = it->second;
    // A constant pattern is compiled once, here.
    if (e.function == kMatches) {
      const Expr* pattern = e.args.empty() ? nullptr : e.args.back().get();
      if (pattern && pattern->kind == ExprKind::kConst &&
          pattern->constant.kind() == Kind::kString) {
        const RegexCompiler& compile = options.constant_patterns ? options.constant_patterns : regex_;
        if (!compile) {
          failure = Error("matches: no regular-expression engine configured");
          return;
        }
        auto m = compile(pattern->constant.str());
        if (!m) {
          failure = errors::Wrap(m.error(), "invalid matches pattern {}",
                                 QuoteString(pattern->constant.str()));
          return;
        }
        data->const_regex.emplace(e.id, std::move(*m));
      }
    }
  });
  if (failure) return *failure;
  Program p;
  p.data_ = std::move(data);
  return p;
}

}  // namespace wispen::cel
