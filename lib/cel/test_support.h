// Tests only: a small message type `test.Msg`, an environment that declares
// it, and `matches` backed by RE2 as the oracle engine.
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <optional>

#include "lib/cel/cel.h"
#include "lib/cel/format.h"

namespace wispen::cel::testing {

// A record with members name (string), count (int), flag (bool),
// empty_list / absent_list (list(string)), child (test.Msg) and tags
// (map(string, string)). Absent members read as their zero value; an absent
// child reads as an empty record. A member is set when it is not its zero
// value; a present list is set even when empty.
class TestMsg : public Object {
 public:
  std::map<std::string, Value, std::less<>> members;

  std::string_view TypeName() const override { return "test.Msg"; }

  static const std::map<std::string, Type, std::less<>>& Fields() {
    static const std::map<std::string, Type, std::less<>> kFields = {
        {"name", Type::String()},
        {"count", Type::Int()},
        {"flag", Type::Bool()},
        {"empty_list", Type::List(Type::String())},
        {"absent_list", Type::List(Type::String())},
        {"child", Type::Message("test.Msg")},
        {"tags", Type::Map(Type::String(), Type::String())},
    };
    return kFields;
  }

  Value Get(std::string_view field) const override {
    auto f = Fields().find(field);
    if (f == Fields().end()) return Value::Error(fmt::format("no such field '{}'", field));
    auto it = members.find(field);
    if (it != members.end()) return it->second;
    switch (f->second.kind) {
      case Type::Kind::kString:
        return Value::String("");
      case Type::Kind::kInt:
        return Value::Int(0);
      case Type::Kind::kBool:
        return Value::Bool(false);
      case Type::Kind::kList:
        return Value::List(std::vector<Value>{});
      case Type::Kind::kMap:
        return Value::Map(std::make_shared<MapValue>());
      default:
        return Value::FromObject(std::make_shared<TestMsg>());
    }
  }

  Value Has(std::string_view field) const override {
    if (!Fields().contains(field)) return Value::Error(fmt::format("no such field '{}'", field));
    auto it = members.find(field);
    if (it == members.end()) return Value::Bool(false);
    const Value& v = it->second;
    switch (v.kind()) {
      case Kind::kString:
        return Value::Bool(!v.str().empty());
      case Kind::kInt:
        return Value::Bool(v.int_value() != 0);
      case Kind::kBool:
        return Value::Bool(v.bool_value());
      default:
        return Value::Bool(true);
    }
  }
};

class TestProvider : public TypeProvider {
 public:
  bool HasMessage(std::string_view name) const override { return name == "test.Msg"; }
  std::optional<Type> FieldType(std::string_view message, std::string_view field) const override {
    if (message != "test.Msg") return std::nullopt;
    auto it = TestMsg::Fields().find(field);
    if (it == TestMsg::Fields().end()) return std::nullopt;
    return it->second;
  }
};

inline RegexCompiler Re2Compiler() {
  return [](std::string_view pattern) -> Result<RegexMatcher> {
    auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                    RE2::Quiet);
    if (!re->ok()) return Error(re->error());
    return RegexMatcher([re](std::string_view text) {
      return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
    });
  };
}

// Variables: msg (test.Msg), n (int), t (timestamp), d (duration).
inline Env TestEnv() {
  Env env;
  env.AddVariable("msg", Type::Message("test.Msg"))
      .AddVariable("n", Type::Int())
      .AddVariable("t", Type::Timestamp())
      .AddVariable("d", Type::Duration())
      .SetTypeProvider(std::make_shared<TestProvider>())
      .SetRegexCompiler(Re2Compiler());
  return env;
}

inline MapActivation TestActivation() {
  auto msg = std::make_shared<TestMsg>();
  msg->members["name"] = Value::String("alice");
  msg->members["empty_list"] = Value::List(std::vector<Value>{});
  auto tags = std::make_shared<MapValue>();
  tags->Insert(Value::String("k"), Value::String("v"));
  msg->members["tags"] = Value::Map(tags);
  MapActivation act;
  act.Bind("msg", Value::FromObject(msg));
  act.Bind("n", Value::Int(7));
  act.Bind("t", Value::Timestamp(*ParseTimestamp("2009-02-13T23:31:30.120Z")));
  act.Bind("d", Value::Duration(*ParseDuration("1h2m3.5s")));
  return act;
}

}  // namespace wispen::cel::testing
