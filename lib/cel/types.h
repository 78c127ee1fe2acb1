// Types of the checker: the primitive types, list and map, message types,
// timestamp and duration, type values, dyn, and type parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cel/value.h"

namespace wispen::cel {

struct Type {
  enum class Kind : uint8_t {
    kDyn,
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kList,
    kMap,
    kMessage,
    kParam,
    kType,
    kTimestamp,
    kDuration,
    kError,
  };
  Kind kind = Kind::kDyn;
  // The message type's full name, or the type parameter's name.
  std::string name;
  // list: element; map: key, value; type: the type it denotes (optional).
  std::vector<Type> params;

  static Type Dyn() { return {}; }
  static Type Of(Kind k) { return Type{k, {}, {}}; }
  static Type Null() { return Of(Kind::kNull); }
  static Type Bool() { return Of(Kind::kBool); }
  static Type Int() { return Of(Kind::kInt); }
  static Type Uint() { return Of(Kind::kUint); }
  static Type Double() { return Of(Kind::kDouble); }
  static Type String() { return Of(Kind::kString); }
  static Type Bytes() { return Of(Kind::kBytes); }
  static Type Timestamp() { return Of(Kind::kTimestamp); }
  static Type Duration() { return Of(Kind::kDuration); }
  static Type List(Type elem) { return Type{Kind::kList, {}, {std::move(elem)}}; }
  static Type Map(Type key, Type value) {
    return Type{Kind::kMap, {}, {std::move(key), std::move(value)}};
  }
  static Type Message(std::string name) { return Type{Kind::kMessage, std::move(name), {}}; }
  static Type Param(std::string name) { return Type{Kind::kParam, std::move(name), {}}; }
  static Type TypeOf(Type t) { return Type{Kind::kType, {}, {std::move(t)}}; }
  static Type Error() { return Of(Kind::kError); }

  // The language's spelling: "int", "list(string)", "map(string, dyn)",
  // "type(int)", a message name.
  std::string ToString() const;
  bool operator==(const Type& other) const = default;
};

// Parses the spelling of a type as ToString writes it; single upper-case
// letters are type parameters. Returns nullopt for text it cannot read.
std::optional<Type> ParseType(std::string_view text);

// Describes the message types expressions may use: which exist, and the
// type of each member. Shared by the checker (types) and the evaluator
// (message literals).
class TypeProvider {
 public:
  virtual ~TypeProvider() = default;
  // Whether `name` is a message type.
  virtual bool HasMessage(std::string_view name) const = 0;
  // The type of a member of a message type, or nullopt for an unknown one.
  virtual std::optional<Type> FieldType(std::string_view message, std::string_view field) const = 0;
  // Builds a message from the members written in a literal; the default
  // refuses with an error value.
  virtual Value NewValue(std::string_view message,
                         std::vector<std::pair<std::string, Value>> fields) const;
};

}  // namespace wispen::cel
