// Runtime values of the expression language: null, bool, int, uint, double,
// string, bytes, list, map, type, timestamp, duration, host objects and
// errors. Errors are ordinary values so that `&&`, `||` and the conditional can
// absorb them. Copies are cheap: aggregates are shared and immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wispen::cel {

enum class Kind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kList,
  kMap,
  kType,
  kTimestamp,
  kDuration,
  kObject,
  kError,
};

class Value;
class ListValue;
class MapValue;
class Object;

// A point in time (seconds since the Unix epoch, nanoseconds 0..999999999) or
// a signed span (seconds and nanoseconds with the same sign).
struct TimeParts {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

class Value {
 public:
  Value() : kind_(Kind::kNull) { i_ = 0; }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  static Value Bytes(std::string s);
  // Without a copy: the value shares `s` (which may alias a host record
  // through shared_ptr's aliasing constructor). `s` must not be null.
  static Value String(std::shared_ptr<const std::string> s);
  static Value Bytes(std::shared_ptr<const std::string> s);
  static Value List(std::vector<Value> elements);
  static Value List(std::shared_ptr<const ListValue> list);
  static Value Map(std::shared_ptr<const MapValue> map);
  // A type value, named as the language names types ("int", "list", a
  // message type's full name).
  static Value Type(std::string name);
  static Value Timestamp(TimeParts t);
  static Value Duration(TimeParts d);
  static Value FromObject(std::shared_ptr<const Object> object);
  static Value Error(std::string message);

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::kError; }
  bool IsNumeric() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kDouble;
  }

  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  TimeParts time_value() const { return t_; }
  // The text of a string, bytes, type name or error message.
  const std::string& str() const;
  const ListValue& list() const;
  const MapValue& map() const;
  const Object& object() const;
  std::shared_ptr<const ListValue> list_ptr() const;
  std::shared_ptr<const Object> object_ptr() const;

  // A copy of a string or bytes value that points at this value's text
  // without sharing its ownership, so that taking it touches no reference
  // count (which every thread evaluating one program would contend for);
  // any other value as it is. It must not outlive this value: Borrowed
  // copies of a program's constants live within one evaluation, and
  // Owned turns the evaluation's result back into values that own their
  // text.
  Value Borrowed() const;
  // This value with every borrowed string (within lists and maps too)
  // copied into text of its own.
  Value Owned() const;
  // Whether this value, or a value within its list or map, is Borrowed.
  bool BorrowsText() const;

  // The language's name of this value's type ("int", "map", message name).
  std::string TypeName() const;
  // A short rendering for messages and debugging (strings quoted).
  std::string DebugString() const;

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    TimeParts t_;
  };
  std::shared_ptr<const void> ptr_;
};

class ListValue {
 public:
  explicit ListValue(std::vector<Value> elements) : elements_(std::move(elements)) {}
  size_t size() const { return elements_.size(); }
  const Value& operator[](size_t i) const { return elements_[i]; }
  const std::vector<Value>& elements() const { return elements_; }
  std::vector<Value>& mutable_elements() { return elements_; }

 private:
  std::vector<Value> elements_;
};

// A map with keys of type bool, int, uint or string. Numeric keys are found by
// numeric value (1, 1u and 1.0 name the same key). Entries keep insertion
// order for iteration.
class MapValue {
 public:
  // Adds an entry; false when an equal key is already present.
  bool Insert(Value key, Value value);
  // The value under `key`, or null when absent or `key` is not a key type.
  const Value* Find(const Value& key) const;
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }

  // The lookup form of a key, or nullopt when the value cannot be a key.
  static std::optional<std::string> KeyOf(const Value& key);

 private:
  std::vector<std::pair<Value, Value>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// A host record seen by expressions as a message: named members read through
// this interface. Implementations must be safe to read from several threads
// when the caller shares them.
class Object {
 public:
  virtual ~Object() = default;
  // The full message type name, e.g. "morvellanobserve.Event".
  virtual std::string_view TypeName() const = 0;
  // The member's value, or an error value ("no such field 'x'") for an
  // unknown member.
  virtual Value Get(std::string_view field) const = 0;
  // Whether the member is set (the `has()` test): a bool value, or an error
  // value for an unknown member.
  virtual Value Has(std::string_view field) const = 0;
  // Equality with another object of the same type name; identity by default.
  virtual bool Equals(const Object& other) const { return this == &other; }
};

// Heterogeneous equality: numbers compare by value across int, uint and
// double; values of different kinds are unequal; NaN equals nothing.
bool Equal(const Value& a, const Value& b);

// Orders two numeric values of any numeric kinds exactly: -1, 0 or 1, or 2
// when a NaN makes them unordered.
int CompareNumeric(const Value& a, const Value& b);

}  // namespace wispen::cel
