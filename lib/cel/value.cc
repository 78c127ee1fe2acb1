#include "lib/cel/value.h"

#include <cmath>
#include <cstdint>

#include <fmt/core.h>

#include "lib/cel/format.h"

namespace wispen::cel {
namespace {

const std::string& Empty() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.ptr_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::String(std::shared_ptr<const std::string> s) {
  Value v;
  v.kind_ = Kind::kString;
  v.ptr_ = std::move(s);
  return v;
}

Value Value::Bytes(std::shared_ptr<const std::string> s) {
  Value v = String(std::move(s));
  v.kind_ = Kind::kBytes;
  return v;
}

Value Value::Bytes(std::string s) {
  Value v = String(std::move(s));
  v.kind_ = Kind::kBytes;
  return v;
}

Value Value::Type(std::string name) {
  Value v = String(std::move(name));
  v.kind_ = Kind::kType;
  return v;
}

Value Value::Error(std::string message) {
  Value v;
  v.kind_ = Kind::kError;
  v.ptr_ = std::make_shared<const std::string>(std::move(message));
  return v;
}

Value Value::List(std::vector<Value> elements) {
  return List(std::make_shared<const ListValue>(std::move(elements)));
}

Value Value::List(std::shared_ptr<const ListValue> list) {
  Value v;
  v.kind_ = Kind::kList;
  v.ptr_ = std::move(list);
  return v;
}

Value Value::Map(std::shared_ptr<const MapValue> map) {
  Value v;
  v.kind_ = Kind::kMap;
  v.ptr_ = std::move(map);
  return v;
}

Value Value::Timestamp(TimeParts t) {
  Value v;
  v.kind_ = Kind::kTimestamp;
  v.t_ = t;
  return v;
}

Value Value::Duration(TimeParts d) {
  Value v;
  v.kind_ = Kind::kDuration;
  v.t_ = d;
  return v;
}

Value Value::FromObject(std::shared_ptr<const Object> object) {
  Value v;
  v.kind_ = Kind::kObject;
  v.ptr_ = std::move(object);
  return v;
}

const std::string& Value::str() const {
  if (!ptr_) return Empty();
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kType:
    case Kind::kError:
      return *static_cast<const std::string*>(ptr_.get());
    default:
      return Empty();
  }
}

Value Value::Borrowed() const {
  if ((kind_ != Kind::kString && kind_ != Kind::kBytes) || !ptr_) return *this;
  Value v;
  v.kind_ = kind_;
  // The aliasing constructor over an empty pointer: no control block.
  v.ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), ptr_.get());
  return v;
}

namespace {

// A pointer made by the aliasing constructor over an empty one is the
// only kind that points somewhere with no owner to count.
bool NotOwned(const std::shared_ptr<const void>& p) { return p && p.use_count() == 0; }

}  // namespace

bool Value::BorrowsText() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kBytes:
      return NotOwned(ptr_);
    case Kind::kList:
      for (const Value& e : list().elements())
        if (e.BorrowsText()) return true;
      return false;
    case Kind::kMap:
      for (const auto& [k, e] : map().entries())
        if (k.BorrowsText() || e.BorrowsText()) return true;
      return false;
    default:
      return false;
  }
}

Value Value::Owned() const {
  if (!BorrowsText()) return *this;
  switch (kind_) {
    case Kind::kString:
      return String(str());
    case Kind::kBytes:
      return Bytes(str());
    case Kind::kList: {
      std::vector<Value> elements;
      elements.reserve(list().size());
      for (const Value& e : list().elements()) elements.push_back(e.Owned());
      return List(std::move(elements));
    }
    case Kind::kMap: {
      auto m = std::make_shared<MapValue>();
      for (const auto& [k, e] : map().entries()) m->Insert(k.Owned(), e.Owned());
      return Map(std::move(m));
    }
    default:
      return *this;
  }
}

const ListValue& Value::list() const { return *static_cast<const ListValue*>(ptr_.get()); }
const MapValue& Value::map() const { return *static_cast<const MapValue*>(ptr_.get()); }
const Object& Value::object() const { return *static_cast<const Object*>(ptr_.get()); }

std::shared_ptr<const ListValue> Value::list_ptr() const {
  return std::static_pointer_cast<const ListValue>(ptr_);
}

std::shared_ptr<const Object> Value::object_ptr() const {
  return std::static_pointer_cast<const Object>(ptr_);
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kType:
      return "type";
    case Kind::kTimestamp:
      return "google.protobuf.Timestamp";
    case Kind::kDuration:
      return "google.protobuf.Duration";
    case Kind::kObject:
      return std::string(object().TypeName());
    case Kind::kError:
      return "error";
  }
  return "unknown";
}

std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return fmt::format("{}", i_);
    case Kind::kUint:
      return fmt::format("{}u", u_);
    case Kind::kDouble:
      return FormatDouble(d_);
    case Kind::kString:
      return QuoteString(str());
    case Kind::kBytes:
      return fmt::format("b{}", QuoteString(str()));
    case Kind::kType:
      return str();
    case Kind::kTimestamp:
      return fmt::format("timestamp({})", QuoteString(FormatTimestamp(t_)));
    case Kind::kDuration:
      return fmt::format("duration({})", QuoteString(FormatDuration(t_)));
    case Kind::kList: {
      std::string out = "[";
      const auto& l = list();
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        out += l[i].DebugString();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : map().entries()) {
        if (!first) out += ", ";
        first = false;
        out += k.DebugString() + ": " + v.DebugString();
      }
      return out + "}";
    }
    case Kind::kObject:
      return std::string(object().TypeName()) + "{...}";
    case Kind::kError:
      return "error: " + str();
  }
  return "?";
}

std::optional<std::string> MapValue::KeyOf(const Value& key) {
  switch (key.kind()) {
    case Kind::kBool:
      return std::string(key.bool_value() ? "b1" : "b0");
    case Kind::kInt:
      return fmt::format("n{}", key.int_value());
    case Kind::kUint:
      return fmt::format("n{}", key.uint_value());
    case Kind::kDouble: {
      double d = key.double_value();
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return fmt::format("n{}", static_cast<int64_t>(d));
      if (d >= 0 && d < 18446744073709551616.0)
        return fmt::format("n{}", static_cast<uint64_t>(d));
      return std::nullopt;
    }
    case Kind::kString:
      return "s" + key.str();
    default:
      return std::nullopt;
  }
}

bool MapValue::Insert(Value key, Value value) {
  auto k = KeyOf(key);
  if (!k) return false;
  auto [it, inserted] = index_.emplace(std::move(*k), entries_.size());
  if (!inserted) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  return true;
}

const Value* MapValue::Find(const Value& key) const {
  auto k = KeyOf(key);
  if (!k) return nullptr;
  auto it = index_.find(*k);
  if (it == index_.end()) return nullptr;
  return &entries_[it->second].second;
}

namespace {

// Compares two numbers of any numeric kind: -1, 0, 1, or 2 when unordered
// (a NaN is involved).
int CompareNumbers(const Value& a, const Value& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (a.kind() == Kind::kDouble || b.kind() == Kind::kDouble) {
    if (a.kind() == Kind::kDouble && b.kind() == Kind::kDouble)
      return std::isnan(a.double_value()) || std::isnan(b.double_value())
                 ? 2
                 : cmp(a.double_value(), b.double_value());
    // One side integral: compare exactly, without rounding the integer.
    // The type's largest value has no double of its own; the double it
    // rounds to (2^63, or 2^64 for uint) stands for it, so that largest
    // value and that double compare equal rather than the double above.
    bool flip = a.kind() != Kind::kDouble;
    const Value& d = flip ? b : a;
    const Value& n = flip ? a : b;
    double x = d.double_value();
    if (std::isnan(x)) return 2;
    int r;
    if (n.kind() == Kind::kInt) {
      if (x < -9223372036854775808.0) {
        r = -1;
      } else if (x > 9223372036854775808.0) {
        r = 1;
      } else if (x == 9223372036854775808.0) {
        r = cmp(INT64_MAX, n.int_value());
      } else {
        double t = std::trunc(x);
        int64_t ti = static_cast<int64_t>(t);
        r = cmp(ti, n.int_value());
        if (r == 0 && x != t) r = x > t ? 1 : -1;
      }
    } else {
      if (x < 0) {
        r = -1;
      } else if (x > 18446744073709551616.0) {
        r = 1;
      } else if (x == 18446744073709551616.0) {
        r = cmp(UINT64_MAX, n.uint_value());
      } else {
        double t = std::trunc(x);
        uint64_t tu = static_cast<uint64_t>(t);
        r = cmp(tu, n.uint_value());
        if (r == 0 && x != t) r = 1;
      }
    }
    return flip ? -r : r;
  }
  if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return cmp(a.int_value(), b.int_value());
  if (a.kind() == Kind::kUint && b.kind() == Kind::kUint)
    return cmp(a.uint_value(), b.uint_value());
  if (a.kind() == Kind::kInt) {
    if (a.int_value() < 0) return -1;
    return cmp(static_cast<uint64_t>(a.int_value()), b.uint_value());
  }
  if (b.int_value() < 0) return 1;
  return cmp(a.uint_value(), static_cast<uint64_t>(b.int_value()));
}

}  // namespace

int CompareNumeric(const Value& a, const Value& b) { return CompareNumbers(a, b); }

bool Equal(const Value& a, const Value& b) {
  if (a.IsNumeric() && b.IsNumeric()) return CompareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kType:
      return a.str() == b.str();
    case Kind::kTimestamp:
    case Kind::kDuration:
      return a.time_value().seconds == b.time_value().seconds &&
             a.time_value().nanos == b.time_value().nanos;
    case Kind::kList: {
      const auto& x = a.list();
      const auto& y = b.list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Equal(x[i], y[i])) return false;
      return true;
    }
    case Kind::kMap: {
      const auto& x = a.map();
      const auto& y = b.map();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.entries()) {
        const Value* o = y.Find(k);
        if (!o || !Equal(v, *o)) return false;
      }
      return true;
    }
    case Kind::kObject:
      return a.object().TypeName() == b.object().TypeName() && a.object().Equals(b.object());
    default:
      return false;
  }
}

}  // namespace wispen::cel
